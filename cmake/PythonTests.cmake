# bv_python_test_methods(<script> <out-var>)
# The test methods of a Python unittest file, as "<Class>.<method>" in the
# order they stand, so that each can be registered as a test of its own. The
# file is read again when it changes.
function(bv_python_test_methods script out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${script}")
  file(STRINGS "${script}" lines REGEX "^(class [A-Za-z_0-9]+|    def test_[A-Za-z_0-9]+)")
  set(class "")
  set(methods "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^class ([A-Za-z_0-9]+)")
      set(class "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(REGEX REPLACE "^    def (test_[A-Za-z_0-9]+).*" "\\1" method "${line}")
    list(APPEND methods "${class}.${method}")
  endforeach()
  set(${out} "${methods}" PARENT_SCOPE)
endfunction()
