# cmake -DBUILD_DIR=… -DTREE=… -DOUTPUT=… -DPROJECT_VERSION=… -DVERSION=… -DEXECUTABLE=… -P ReleaseTarball.cmake
# Lays out one installation in TREE with the install rules, puts EXECUTABLE in
# as the program of version VERSION, writes the marker, checks that the
# program reports VERSION, and packs the tree into OUTPUT.
cmake_minimum_required(VERSION 3.25)  # GLOB_RECURSE lists links to folders without following them

foreach(var BUILD_DIR TREE OUTPUT PROJECT_VERSION VERSION EXECUTABLE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "ReleaseTarball.cmake needs -D${var}=…")
  endif()
endforeach()

file(REMOVE_RECURSE "${TREE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${TREE}
          ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix / --component Unspecified
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing into ${TREE} failed")
endif()

set(versions "${TREE}/lib/brenvolta/versions")
file(MAKE_DIRECTORY "${versions}/${PROJECT_VERSION}/bin")
file(COPY_FILE "${EXECUTABLE}" "${versions}/${PROJECT_VERSION}/bin/brenvolta")
if(NOT VERSION STREQUAL PROJECT_VERSION)
  file(RENAME "${versions}/${PROJECT_VERSION}" "${versions}/${VERSION}")
  file(CREATE_LINK "versions/${VERSION}" "${TREE}/lib/brenvolta/current" SYMBOLIC)
endif()
file(WRITE "${TREE}/lib/brenvolta/installation" "brenvolta installation that updates itself\n")

# The program must report the version the tarball is named for, or every
# installation of it would find the release again and update forever.
execute_process(COMMAND "${TREE}/bin/brenvolta" --version OUTPUT_VARIABLE reported
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT reported STREQUAL "brenvolta ${VERSION}")
  message(FATAL_ERROR "the packed program reports \"${reported}\" (status ${rc}), not \"brenvolta ${VERSION}\"")
endif()

# Files and links only, no folders: unpacked into a prefix that exists (a
# user's ~/.local), tar creates the folders that are missing and leaves the
# mode and time of every folder already there as they are.
file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${TREE}" "${TREE}/*")
list(SORT members)
list(JOIN members "\n" member_list)
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(WRITE "${OUTPUT}.members" "${member_list}\n")
execute_process(COMMAND tar --owner=0 --group=0 --numeric-owner --no-recursion -C "${TREE}"
                        -czf "${OUTPUT}.part" --verbatim-files-from -T "${OUTPUT}.members"
                RESULT_VARIABLE rc)
file(REMOVE "${OUTPUT}.members")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${OUTPUT} failed")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
