# Installation tree, release tarball and Debian package.
#
# The installation tree is what an update package holds:
#   bin/brenvolta
#   lib/brenvolta/web-extensions/libbv-navigation.so
#   share/applications/brenvolta.desktop   (declares x-scheme-handler/brenvolta)
#   share/icons/hicolor/<size>/apps/brenvolta.png
include(GNUInstallDirs)

install(FILES "${CMAKE_SOURCE_DIR}/packaging/brenvolta.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET pair 0 size)
  list(GET pair 1 file)
  if(EXISTS "${CMAKE_SOURCE_DIR}/icons/${file}")
    install(FILES "${CMAKE_SOURCE_DIR}/icons/${file}" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
            RENAME brenvolta.png)
  endif()
endforeach()

# Registers the installed .desktop file as the handler of brenvolta:// links
# for the installing user (skipped for package builds, which use DESTDIR).
install(CODE [[
  if(NOT "$ENV{DESTDIR}" AND NOT CPACK_TEMPORARY_DIRECTORY)
    find_program(XDG_MIME xdg-mime)
    find_program(UPDATE_DDB update-desktop-database)
    if(UPDATE_DDB)
      execute_process(COMMAND "${UPDATE_DDB}" "${CMAKE_INSTALL_PREFIX}/share/applications" OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(XDG_MIME)
      execute_process(COMMAND "${XDG_MIME}" default brenvolta.desktop x-scheme-handler/brenvolta OUTPUT_QUIET ERROR_QUIET)
    endif()
  endif()
]])

# cmake --build build --target release-tarball
#   -> build/brenvolta-<version>-linux-<arch>.tar.gz (an update package)
set(BV_RELEASE_TARBALL "${CMAKE_BINARY_DIR}/brenvolta-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
add_custom_target(release-tarball
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_BINARY_DIR}/release-tree"
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${CMAKE_BINARY_DIR}/release-tree
          ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --prefix / --component Unspecified
  COMMAND ${CMAKE_COMMAND} -E chdir "${CMAKE_BINARY_DIR}/release-tree"
          tar --owner=0 --group=0 --numeric-owner -czf "${BV_RELEASE_TARBALL}" bin lib share
  DEPENDS brenvolta bv_navigation_extension
  COMMENT "Packing ${BV_RELEASE_TARBALL}"
  VERBATIM)

# cmake --build build --target package   (Debian package through CPack)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brenvolta-desktop")
set(CPACK_PACKAGE_VENDOR "brenvolta")
set(CPACK_PACKAGE_CONTACT "${BV_SUPPORT_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop program for the brenvolta time-tracking web application")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libcurl4, libsodium23, libbrotli1, libpng16-16, zlib1g")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
include(CPack)
