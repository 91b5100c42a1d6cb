# The installation folder and the release packages.
#
# The installation is one folder: the desktop program, the updater, the
# application library, the routing data and the build description. The
# Debian package puts it at /opt/quorvel (the folder the package update
# route expects) with a desktop entry and the icons in /usr/share; the
# TAR.GZ holds the same folder's content at its top level, which is what
# the updater unpacks over a folder installation.
#
#   cmake --build build --target package     both packages in the build folder
#   cmake --install build --component runtime --prefix <folder>
#                                            a folder installation
if(NOT TARGET Quorvel OR NOT TARGET quorvel-updater OR NOT TARGET app)
  return()
endif()

install(TARGETS Quorvel quorvel-updater RUNTIME DESTINATION . COMPONENT runtime)
# The root helper beside the core it runs; root owns both once installed.
if(TARGET quorvel-helper)
  install(TARGETS quorvel-helper RUNTIME DESTINATION . COMPONENT runtime)
endif()
install(TARGETS app LIBRARY DESTINATION . COMPONENT runtime NAMELINK_SKIP)
install(FILES $<TARGET_FILE_DIR:Quorvel>/update-build.json DESTINATION . COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
# The proxy core travels beside the program, where the core search looks
# first, with its licence notice and where its source is.
if(EXISTS "${QUORVEL_REAL_CORE}")
  get_filename_component(_quorvel_core_folder "${QUORVEL_REAL_CORE}" DIRECTORY)
  install(PROGRAMS "${QUORVEL_REAL_CORE}" DESTINATION . COMPONENT runtime)
  install(FILES "${_quorvel_core_folder}/LICENSE" DESTINATION . RENAME LICENSE.sing-box COMPONENT runtime)
  install(FILES "${_quorvel_core_folder}/SOURCE" DESTINATION . RENAME SOURCE.sing-box COMPONENT runtime)
else()
  message(WARNING "The packages will carry no proxy core: ${QUORVEL_REAL_CORE} is missing (run scripts/build-core.sh)")
endif()
if(QUORVEL_ROUTING_FOLDER)
  install(DIRECTORY ${QUORVEL_ROUTING_FOLDER}/ DESTINATION data/routing COMPONENT runtime)
endif()

if(UNIX AND NOT APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/quorvel.desktop DESTINATION /usr/share/applications COMPONENT desktop)
  # The prompt of the helper's elevation names Quorvel (pkexec finds the
  # action by the helper's path in the installation).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/app.quorvel.helper.policy DESTINATION /usr/share/polkit-1/actions
          COMPONENT desktop)
  if(TARGET quorvel_icons)
    install(DIRECTORY ${QUORVEL_ICON_FOLDER}/hicolor DESTINATION /usr/share/icons COMPONENT desktop)
  endif()
endif()

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvel VPN client")
set(CPACK_PACKAGE_FILE_NAME "Quorvel-${PROJECT_VERSION}-linux-x64")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel <support@quorvel.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /opt/quorvel)
# The QML modules and the platform plugins are loaded at run time, so the
# library scan does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-shapes, qt6-qpa-plugins, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "policykit-1")
# Generator-specific choices (install prefix, which parts) are made when
# CPack runs.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/QuorvelCPackOptions.cmake)
# What QuorvelCPackOptions.cmake checks before packaging.
set(CPACK_QUORVEL_TEST_SETTINGS ${QUORVEL_ALLOW_TEST_SETTINGS})
set(CPACK_QUORVEL_RELEASE_KEY "${QUORVEL_UPDATE_KEY_DESKTOP_2026}")
set(CPACK_QUORVEL_DEVELOPMENT_PACKAGES ${QUORVEL_DEVELOPMENT_PACKAGES})
if(NOT QUORVEL_DEVELOPMENT_PACKAGES AND (QUORVEL_ALLOW_TEST_SETTINGS OR QUORVEL_UPDATE_KEY_DESKTOP_2026 STREQUAL ""))
  message(STATUS "Packages cannot be built from this configuration: it has test settings or no release key "
                 "(-DQUORVEL_ALLOW_TEST_SETTINGS=OFF -DQUORVEL_UPDATE_KEY_DESKTOP_2026=<key> for a release).")
endif()
include(CPack)
