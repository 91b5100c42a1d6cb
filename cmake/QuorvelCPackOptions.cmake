# Read by CPack for each generator.

# A package made for publishing carries the release key and honours no test
# settings; anything else is built only when explicitly marked for development.
if(NOT CPACK_QUORVEL_DEVELOPMENT_PACKAGES)
  if(CPACK_QUORVEL_TEST_SETTINGS)
    message(FATAL_ERROR "Quorvel packages refuse a build with test settings: configure with "
                        "-DQUORVEL_ALLOW_TEST_SETTINGS=OFF -DQUORVEL_BUILD_TESTS=OFF, or mark a development package "
                        "with -DQUORVEL_DEVELOPMENT_PACKAGES=ON (never to be published).")
  endif()
  if("${CPACK_QUORVEL_RELEASE_KEY}" STREQUAL "")
    message(FATAL_ERROR "Quorvel packages need the release key: configure with -DQUORVEL_UPDATE_KEY_DESKTOP_2026=<Base64 "
                        "public key>, or mark a development package with -DQUORVEL_DEVELOPMENT_PACKAGES=ON (never to be "
                        "published).")
  endif()
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/quorvel)
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /opt/quorvel)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  # Only the installation folder, its content at the top of the archive.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
