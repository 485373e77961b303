# The Debian package: the launcher in /usr/bin, the program it starts in
# /usr/libexec/quorvel-read, its menu entry with the
# desktop actions, the icons in the hicolor theme and the AppStream
# metainfo. `cpack -G DEB` in a configured build folder makes it; the
# dependencies come from dpkg-shlibdeps (Debian package dpkg-dev), but for
# libcurl and OpenSSL, which the updater's fetch process opens at run time.
#
#   quorvel_linux_package(PROGRAM <file or $<TARGET_FILE:...>> LAUNCHER <file or ...>
#                         VERSION <x.y.z>)
#
# The placeholder update key is refused when the package is made (not when
# the build is configured, so test builds and tools/run.sh keep it): the
# staged program is searched for it.
include("${CMAKE_CURRENT_LIST_DIR}/ReleaseKey.cmake")

function(quorvel_linux_package)
  cmake_parse_arguments(arg "" "PROGRAM;LAUNCHER;VERSION" "" ${ARGN})
  foreach(required PROGRAM LAUNCHER VERSION)
    if(NOT arg_${required})
      message(FATAL_ERROR "quorvel_linux_package: ${required} is required")
    endif()
  endforeach()
  set(resources "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../resources")
  cmake_path(NORMAL_PATH resources)

  install(PROGRAMS "${arg_LAUNCHER}" DESTINATION bin RENAME quorvel-read)
  install(PROGRAMS "${arg_PROGRAM}" DESTINATION libexec/quorvel-read RENAME quorvel-read)
  install(FILES "${resources}/linux/app.quorvelread.desktop" DESTINATION share/applications)
  install(FILES "${resources}/linux/app.quorvelread.metainfo.xml" DESTINATION share/metainfo)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES "${resources}/icons/${size}x${size}.png"
      DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quorvel-read.png)
  endforeach()
  install(FILES "${resources}/icons/128x128@2x.png"
    DESTINATION share/icons/hicolor/128x128@2/apps RENAME quorvel-read.png)
  install(FILES "${resources}/icons/icon.svg" DESTINATION share/icons/hicolor/scalable/apps RENAME quorvel-read.svg)

  set(CPACK_GENERATOR DEB PARENT_SCOPE)
  set(CPACK_PACKAGE_NAME quorvel-read PARENT_SCOPE)
  set(CPACK_PACKAGE_VERSION "${arg_VERSION}" PARENT_SCOPE)
  set(CPACK_PACKAGE_VENDOR "Quorvel" PARENT_SCOPE)
  set(CPACK_PACKAGE_CONTACT "Quorvel Read maintainers <maintainers@quorvel.app>" PARENT_SCOPE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reads selected text and the screen aloud" PARENT_SCOPE)
  # The lines after the summary; CPack indents them.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The desktop companion of the Quorvel Read web reader: hotkeys and desktop\nactions that read the selected text or the screen aloud in the hosted reader\npage, a tray icon and start at login."
    PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://read.quorvel.app/" PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils PARENT_SCOPE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  # dpkg-shlibdeps adds what it finds to these. 7.87: the options the
  # updater's client sets.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0), libssl3" PARENT_SCOPE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr PARENT_SCOPE)
  set(CPACK_STRIP_FILES ON PARENT_SCOPE)
  # Only what the rules above install, whatever else the build folder holds.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/" PARENT_SCOPE)
  set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckPackagedUpdateKey.cmake" PARENT_SCOPE)
  set(CPACK_QUORVEL_PLACEHOLDER_UPDATE_PUBKEY "${QUORVEL_PLACEHOLDER_UPDATE_PUBKEY}" PARENT_SCOPE)
  set(CPACK_QUORVEL_PLACEHOLDER_KEY_HELP "${QUORVEL_PLACEHOLDER_KEY_HELP}" PARENT_SCOPE)
endfunction()
