# The rule-set library, the rule-set build tool and the generated routing
# folder. Included from tools/rulesets and from src/routing/assets (whichever
# comes first defines everything once), so the routing assets build even when
# only their own folders are configured.
include_guard(GLOBAL)

find_package(ZLIB REQUIRED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_GLOBAL TRUE)
set(_rulesets_dir ${CMAKE_CURRENT_LIST_DIR})

# quorvel_srs: reader and writer of the core's binary rule-set files.
add_library(quorvel_srs STATIC
  ${_rulesets_dir}/srs.h ${_rulesets_dir}/srs.cpp
  ${_rulesets_dir}/ip_set.h ${_rulesets_dir}/ip_set.cpp)
target_include_directories(quorvel_srs PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(quorvel_srs PUBLIC Qt6::Core Qt6::Network PRIVATE ZLIB::ZLIB)

# quorvel_rulesets_sources: the pinned inputs under data/ and the writing of
# the routing folder.
add_library(quorvel_rulesets_sources STATIC
  ${_rulesets_dir}/asset_sources.h ${_rulesets_dir}/asset_sources.cpp)
target_link_libraries(quorvel_rulesets_sources PUBLIC quorvel_srs quorvel_common PRIVATE LibArchive::LibArchive)

add_executable(quorvel_rulesets_tool ${_rulesets_dir}/main.cpp)
set_target_properties(quorvel_rulesets_tool PROPERTIES OUTPUT_NAME quorvel-rulesets)
target_link_libraries(quorvel_rulesets_tool PRIVATE quorvel_rulesets_sources)

# The generated routing folder and the header with its manifest pin. Files
# are listed here so that the packaged bundle can name each one.
set(QUORVEL_ROUTING_FOLDER ${CMAKE_BINARY_DIR}/routing-assets/routing CACHE INTERNAL "")
set(QUORVEL_ROUTING_PIN_INCLUDE ${CMAKE_BINARY_DIR}/routing-assets/generated CACHE INTERNAL "")
set(_pin_header ${QUORVEL_ROUTING_PIN_INCLUDE}/quorvel/routing_manifest_pin.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/data/countries.txt _codes REGEX "^[A-Z][A-Z]$")
set(_relative manifest.json)
foreach(code IN LISTS _codes)
  string(TOLOWER ${code} lower)
  list(APPEND _relative geoip/${lower}.srs)
endforeach()
foreach(lower ru ir pt tm cn)
  list(APPEND _relative geosite/${lower}.srs)
endforeach()
set(QUORVEL_ROUTING_FILES ${_relative} CACHE INTERNAL "Relative names of the routing files")
list(TRANSFORM _relative PREPEND ${QUORVEL_ROUTING_FOLDER}/ OUTPUT_VARIABLE _outputs)
file(GLOB _inputs ${PROJECT_SOURCE_DIR}/data/countries.txt ${PROJECT_SOURCE_DIR}/data/geoip/*
     ${PROJECT_SOURCE_DIR}/data/geosite/*.txt)
add_custom_command(
  OUTPUT ${_outputs} ${_pin_header}
  COMMAND quorvel_rulesets_tool build --data ${PROJECT_SOURCE_DIR}/data --out ${QUORVEL_ROUTING_FOLDER}
          --pin-header ${_pin_header}
  DEPENDS quorvel_rulesets_tool ${_inputs}
  COMMENT "Building the routing rule sets, manifest and manifest pin"
  VERBATIM)
add_custom_target(quorvel_routing_folder DEPENDS ${_outputs} ${_pin_header})
set_source_files_properties(${_outputs} ${_pin_header} PROPERTIES GENERATED TRUE)

# Copies the routing folder beside an executable as data/routing, where the
# installed application looks for it first.
function(quorvel_deploy_routing_folder target)
  add_dependencies(${target} quorvel_routing_folder)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUORVEL_ROUTING_FOLDER} $<TARGET_FILE_DIR:${target}>/data/routing
    VERBATIM)
endfunction()
