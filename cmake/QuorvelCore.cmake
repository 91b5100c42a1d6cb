# The real proxy core. scripts/build-core.sh builds sing-box from its Go module
# into a cache folder outside the source tree, keyed by the version pinned in
# scripts/core-version; the same folder is the default here, so the tests, the
# demo and the packages find it. Point QUORVEL_REAL_CORE at another build to
# use that one instead.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/core-version QUORVEL_CORE_VERSION LIMIT_COUNT 1)
string(STRIP "${QUORVEL_CORE_VERSION}" QUORVEL_CORE_VERSION)
if(DEFINED ENV{QUORVEL_CORE_CACHE} AND NOT "$ENV{QUORVEL_CORE_CACHE}" STREQUAL "")
  set(_quorvel_core_cache "$ENV{QUORVEL_CORE_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_quorvel_core_cache "$ENV{XDG_CACHE_HOME}/quorvel-core")
else()
  set(_quorvel_core_cache "$ENV{HOME}/.cache/quorvel-core")
endif()
set(QUORVEL_REAL_CORE "${_quorvel_core_cache}/${QUORVEL_CORE_VERSION}/sing-box"
  CACHE FILEPATH "The real proxy core (sing-box ${QUORVEL_CORE_VERSION}), built by scripts/build-core.sh")
if(EXISTS "${QUORVEL_REAL_CORE}")
  message(STATUS "Proxy core: ${QUORVEL_REAL_CORE}")
else()
  message(STATUS "Proxy core not found at ${QUORVEL_REAL_CORE}: run scripts/build-core.sh; the real-core tests skip and the packages carry no core")
endif()

# The Python tools of the checks (scripts/python-tools.sh installs them into
# a virtual environment beside the core's cache): the PowerShell grammar.
if(DEFINED ENV{QUORVEL_TOOLS_CACHE} AND NOT "$ENV{QUORVEL_TOOLS_CACHE}" STREQUAL "")
  set(_quorvel_tools_cache "$ENV{QUORVEL_TOOLS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_quorvel_tools_cache "$ENV{XDG_CACHE_HOME}/quorvel-tools")
else()
  set(_quorvel_tools_cache "$ENV{HOME}/.cache/quorvel-tools")
endif()
set(QUORVEL_TOOLS_PYTHON "${_quorvel_tools_cache}/python/bin/python3"
  CACHE FILEPATH "Python of the checks' tools (scripts/python-tools.sh)")
