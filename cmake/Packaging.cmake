# Installation tree, release tarball and Debian package.
#
# An installation keeps every version in a tree of its own and makes one of
# them current through a single symbolic link, so an update can switch all of
# a version's files at once (src/updates/updater_install.hpp):
#   bin/brenvolta                              -> ../lib/brenvolta/current/bin/brenvolta
#   share/applications/brenvolta.desktop       -> …/lib/brenvolta/current/share/…  (declares x-scheme-handler/brenvolta)
#   share/icons/hicolor/<size>/apps/brenvolta.png -> …/lib/brenvolta/current/share/…
#   lib/brenvolta/current                      -> versions/<version>
#   lib/brenvolta/versions/<version>/bin/brenvolta
#   lib/brenvolta/versions/<version>/lib/brenvolta/web-extensions/libbv-navigation.so
#   lib/brenvolta/versions/<version>/share/…
#   lib/brenvolta/installation                 the marker: this installation updates itself
# Nothing else of the program lies outside lib/brenvolta/, so removing that
# folder and the links above removes an installation, whatever versions its
# updates left (README.md, "Removing").
#
# Install components:
#   Unspecified      what every installation holds: the desktop file, the icons,
#                    the web-process extension and the links;
#   self-updating    the program with its updater, the marker, and registering the
#                    scheme handler for the installing user (`cmake --install`);
#   package-managed  only when asked for: the program without an updater and the
#                    package's documents (the Debian package below).
# The release tarball is the first with the self-updating program and the
# marker (cmake/ReleaseTarball.cmake). A DESTDIR install writes no marker and
# registers nothing: the package manager stays the only one that changes a
# packaged installation.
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

# The links into the current version. They are listed in install_manifest.txt
# with the files, so the manifest names everything an install wrote.
install(CODE "set(BV_VERSION \"${PROJECT_VERSION}\")\nset(BV_ICON_SIZES \"${BV_INSTALLED_ICON_SIZES}\")")
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
  set(links "${root}/lib/brenvolta/current" "versions/${BV_VERSION}"
            "${root}/bin/brenvolta" "../lib/brenvolta/current/bin/brenvolta"
            "${root}/share/applications/brenvolta.desktop"
            "../../lib/brenvolta/current/share/applications/brenvolta.desktop")
  foreach(size IN LISTS BV_ICON_SIZES)
    file(MAKE_DIRECTORY "${root}/share/icons/hicolor/${size}/apps")
    list(APPEND links "${root}/share/icons/hicolor/${size}/apps/brenvolta.png"
                      "../../../../../lib/brenvolta/current/share/icons/hicolor/${size}/apps/brenvolta.png")
  endforeach()
  while(links)
    list(POP_FRONT links link target)
    message(STATUS "Linking: ${link} -> ${target}")
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  endwhile()
]])

# The marker of an installation that updates itself.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    file(WRITE "${CMAKE_INSTALL_PREFIX}/lib/brenvolta/installation" "brenvolta installation that updates itself\n")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/lib/brenvolta/installation")
  endif()
]] COMPONENT self-updating)

# Registers the installed .desktop file as the installing user's handler of
# brenvolta:// links. Without it a desktop (GIO) refuses such links with
# "Operation not supported", so whatever stands in the way is said, with the
# commands that finish the job.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    set(apps "${CMAKE_INSTALL_PREFIX}/share/applications")
    set(problems "")
    # Runs a desktop tool with the arguments after its Debian package's name;
    # what fails or is missing goes on the list of problems.
    function(bv_run_desktop_tool tool package)
      find_program(BV_TOOL_${tool} ${tool})
      if(NOT BV_TOOL_${tool})
        list(APPEND problems "${tool} is missing (Debian package ${package})")
      else()
        execute_process(COMMAND "${BV_TOOL_${tool}}" ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
          string(STRIP "${err}" err)
          list(APPEND problems "${tool} failed (${rc}): ${err}")
        endif()
      endif()
      set(problems "${problems}" PARENT_SCOPE)
    endfunction()
    bv_run_desktop_tool(update-desktop-database desktop-file-utils "${apps}")
    bv_run_desktop_tool(xdg-mime xdg-utils default brenvolta.desktop x-scheme-handler/brenvolta)
    # Desktops look for .desktop files only in the XDG data folders.
    set(data_dirs "$ENV{XDG_DATA_DIRS}")
    if(data_dirs STREQUAL "")
      set(data_dirs "/usr/local/share:/usr/share")
    endif()
    set(data_home "$ENV{XDG_DATA_HOME}")
    if(data_home STREQUAL "")
      set(data_home "$ENV{HOME}/.local/share")
    endif()
    string(REPLACE ":" ";" data_dirs "${data_home}:${data_dirs}")
    set(searched FALSE)
    file(REAL_PATH "${apps}" real_apps)
    foreach(dir IN LISTS data_dirs)
      if(NOT dir STREQUAL "")
        file(REAL_PATH "${dir}/applications" real_dir)
        if(real_dir STREQUAL real_apps)
          set(searched TRUE)
        endif()
      endif()
    endforeach()
    if(NOT searched)
      list(APPEND problems "${CMAKE_INSTALL_PREFIX}/share is none of the XDG data folders (${data_home}, \$XDG_DATA_DIRS)")
    endif()
    if(problems)
      list(JOIN problems "\n  " problems)
      message(WARNING "brenvolta:// links cannot be registered for this program:\n  ${problems}\n"
                      "Until that is mended, such links do not open it. Then run:\n"
                      "  update-desktop-database ${apps}\n"
                      "  xdg-mime default brenvolta.desktop x-scheme-handler/brenvolta")
    endif()
  endif()
]] COMPONENT self-updating)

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
# The package holds what every installation holds and the program without an
# updater: the package manager updates it, and it never asks the release host.
set(BV_DEB_NAME "brenvolta-desktop")
set(BV_DEB_MAINTAINER "brenvolta <${BV_SUPPORT_ADDRESS}>")
set(BV_DEB_DOCS "${CMAKE_BINARY_DIR}/package-docs")
# Debian's documents of the package: the licences, the changelog of a native
# package (dated by SOURCE_DATE_EPOCH when it is set) and the manual page,
# the last two compressed as Debian wants them (gzip -9n).
string(TIMESTAMP BV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in" "${BV_DEB_DOCS}/changelog" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/debian/brenvolta.1")
foreach(pair "${BV_DEB_DOCS}/changelog;changelog.gz" "${CMAKE_SOURCE_DIR}/packaging/debian/brenvolta.1;brenvolta.1.gz")
  list(GET pair 0 in)
  list(GET pair 1 out)
  execute_process(COMMAND gzip -9nc INPUT_FILE "${in}" OUTPUT_FILE "${BV_DEB_DOCS}/${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${in}")
  endif()
endforeach()
install(FILES "${BV_DEB_DOCS}/brenvolta.1.gz" DESTINATION share/man/man1 COMPONENT package-managed EXCLUDE_FROM_ALL)
# The Unicode licence is taken whole from the data's own LICENSE file, as a
# copyright-format paragraph (every line indented, empty lines as " .").
file(READ "${CMAKE_SOURCE_DIR}/src/url/data/LICENSE" text)
string(FIND "${text}" "SPDX-License-Identifier:" cut)
string(SUBSTRING "${text}" 0 ${cut} text)
string(STRIP "${text}" text)
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
set(BV_DEB_UNICODE_LICENSE " ${text}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in" "${BV_DEB_DOCS}/copyright" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/url/data/LICENSE")
install(FILES "${BV_DEB_DOCS}/copyright" "${BV_DEB_DOCS}/changelog.gz"
        DESTINATION share/doc/${BV_DEB_NAME} COMPONENT package-managed EXCLUDE_FROM_ALL)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides" RENAME ${BV_DEB_NAME}
        DESTINATION share/lintian/overrides COMPONENT package-managed EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${BV_DEB_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "brenvolta")
set(CPACK_PACKAGE_CONTACT "${BV_SUPPORT_ADDRESS}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${BV_PUBLIC_WEBSITE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop program for the brenvolta time-tracking web application")
set(CPACK_PACKAGE_DESCRIPTION [[
brenvolta desktop shows the hosted brenvolta time-tracking web application
in a window of its own and adds what a browser tab cannot: downloads and
report exports saved through the desktop's save dialog, external links
handed to the default browser, brenvolta:// links that open the matching
page in the one running window, and a remembered window size and position.

This package is updated by the package manager; the program in it does not
look for updates of its own.]])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# Dependencies as dpkg-shlibdeps finds them in the binaries, with versions,
# and GLib's network modules, which no binary names: the program's own
# requests (report exports) take their TLS backend and the desktop's proxy
# settings from them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking")
set(CPACK_STRIP_FILES ON)
# One package of exactly these components: never the self-updating program.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package-managed)
include(CPack)
