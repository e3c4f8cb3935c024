# Installation tree, release tarball and Debian package.
#
# An installation keeps every version in a tree of its own and makes one of
# them current through a single symbolic link, so an update can switch all of
# a version's files at once (src/shell/facilities/updater_install.hpp):
#   bin/brenvolta                              -> ../lib/brenvolta/current/bin/brenvolta
#   share/applications/brenvolta.desktop       -> …/lib/brenvolta/current/share/…  (declares x-scheme-handler/brenvolta)
#   share/icons/hicolor/<size>/apps/brenvolta.png -> …/lib/brenvolta/current/share/…
#   lib/brenvolta/current                      -> versions/<version>
#   lib/brenvolta/versions/<version>/bin/brenvolta
#   lib/brenvolta/versions/<version>/lib/brenvolta/web-extensions/libbv-navigation.so
#   lib/brenvolta/versions/<version>/share/…
#   lib/brenvolta/installation                 the marker: this installation updates itself
# `cmake --install` and the release tarball write the marker; a DESTDIR
# install (a distribution package, the Debian package) does not, so the
# package manager stays the only one that changes such an installation.
include(GNUInstallDirs)

install(FILES "${CMAKE_SOURCE_DIR}/packaging/brenvolta.desktop" DESTINATION ${BV_INSTALL_TREE}/share/applications)
set(BV_INSTALLED_ICON_SIZES "")
foreach(pair "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET pair 0 size)
  list(GET pair 1 file)
  if(EXISTS "${CMAKE_SOURCE_DIR}/icons/${file}")
    install(FILES "${CMAKE_SOURCE_DIR}/icons/${file}" DESTINATION ${BV_INSTALL_TREE}/share/icons/hicolor/${size}/apps
            RENAME brenvolta.png)
    list(APPEND BV_INSTALLED_ICON_SIZES ${size})
  endif()
endforeach()

# The links into the current version, and the marker.
install(CODE "set(BV_VERSION \"${PROJECT_VERSION}\")\nset(BV_ICON_SIZES \"${BV_INSTALLED_ICON_SIZES}\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
  file(CREATE_LINK "versions/${BV_VERSION}" "${root}/lib/brenvolta/current" SYMBOLIC)
  file(CREATE_LINK "../lib/brenvolta/current/bin/brenvolta" "${root}/bin/brenvolta" SYMBOLIC)
  file(CREATE_LINK "../../lib/brenvolta/current/share/applications/brenvolta.desktop"
       "${root}/share/applications/brenvolta.desktop" SYMBOLIC)
  foreach(size IN LISTS BV_ICON_SIZES)
    file(MAKE_DIRECTORY "${root}/share/icons/hicolor/${size}/apps")
    file(CREATE_LINK "../../../../../lib/brenvolta/current/share/icons/hicolor/${size}/apps/brenvolta.png"
         "${root}/share/icons/hicolor/${size}/apps/brenvolta.png" SYMBOLIC)
  endforeach()
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT CPACK_TEMPORARY_DIRECTORY)
    file(WRITE "${root}/lib/brenvolta/installation" "brenvolta installation that updates itself\n")
  endif()
]])

# Registers the installed .desktop file as the handler of brenvolta:// links
# for the installing user (skipped for package builds, which use DESTDIR).
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT CPACK_TEMPORARY_DIRECTORY)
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

# bv_release_tarball(TARGET t OUTPUT file EXECUTABLE exe-target VERSION v [ALL])
# Packs an installation tree whose program is `exe-target` and which reports
# version `v`: the install rules into a staging folder, the marker, then a
# check that the packed program reports `v` (`--version`) before it is packed.
# The tarball is both what a user unpacks into a prefix and the update package.
function(bv_release_tarball)
  cmake_parse_arguments(R "ALL" "TARGET;OUTPUT;EXECUTABLE;VERSION" "" ${ARGN})
  set(tree "${CMAKE_BINARY_DIR}/release-trees/${R_TARGET}")
  set(args -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTREE=${tree} -DOUTPUT=${R_OUTPUT}
           -DPROJECT_VERSION=${PROJECT_VERSION} -DVERSION=${R_VERSION}
           -DEXECUTABLE=$<TARGET_FILE:${R_EXECUTABLE}>)
  set(deps brenvolta ${R_EXECUTABLE} bv_navigation_extension "${CMAKE_SOURCE_DIR}/cmake/ReleaseTarball.cmake")
  if(R_ALL)
    # Built with everything else, and again only when its parts change.
    add_custom_command(OUTPUT "${R_OUTPUT}"
      COMMAND ${CMAKE_COMMAND} ${args} -P "${CMAKE_SOURCE_DIR}/cmake/ReleaseTarball.cmake"
      DEPENDS ${deps} $<TARGET_FILE:${R_EXECUTABLE}> $<TARGET_FILE:bv_navigation_extension>
      COMMENT "Packing ${R_OUTPUT}" VERBATIM)
    add_custom_target(${R_TARGET} ALL DEPENDS "${R_OUTPUT}")
  else()
    add_custom_target(${R_TARGET}
      COMMAND ${CMAKE_COMMAND} ${args} -P "${CMAKE_SOURCE_DIR}/cmake/ReleaseTarball.cmake"
      DEPENDS ${deps} COMMENT "Packing ${R_OUTPUT}" VERBATIM)
  endif()
endfunction()

# cmake --build build --target release-tarball
#   -> build/brenvolta-<version>-linux-<arch>.tar.gz
set(BV_RELEASE_TARBALL "${CMAKE_BINARY_DIR}/brenvolta-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
bv_release_tarball(TARGET release-tarball OUTPUT "${BV_RELEASE_TARBALL}" EXECUTABLE brenvolta
                   VERSION "${PROJECT_VERSION}")

# cmake --build build --target package   (Debian package through CPack)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brenvolta-desktop")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "brenvolta")
set(CPACK_PACKAGE_CONTACT "${BV_SUPPORT_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop program for the brenvolta time-tracking web application")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libcurl4, libsodium23, libbrotli1, libpng16-16, libarchive13")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
include(CPack)
