# Every test's TIMEOUT is multiplied by DISKMODEL_TIMEOUT_SCALE, so that on a slow machine (an
# emulated machine of another architecture runs the tests about ten times slower) a test keeps
# its bound, only a longer one. Its first value comes from the environment variable of the same name.
if(DEFINED ENV{DISKMODEL_TIMEOUT_SCALE})
  set(timeout_scale_default "$ENV{DISKMODEL_TIMEOUT_SCALE}")
else()
  set(timeout_scale_default 1)
endif()
set(DISKMODEL_TIMEOUT_SCALE "${timeout_scale_default}" CACHE STRING
  "Factor (a whole number) by which every test's TIMEOUT is multiplied")
if(NOT DISKMODEL_TIMEOUT_SCALE MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "DISKMODEL_TIMEOUT_SCALE must be a whole number above 0, not '${DISKMODEL_TIMEOUT_SCALE}'")
endif()

# Sets OUT to SECONDS scaled, for the tests that CTest itself adds later (gtest_discover_tests).
function(diskmodel_scaled_timeout out seconds)
  math(EXPR scaled "${seconds} * ${DISKMODEL_TIMEOUT_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# Scales the TIMEOUT of every test the current directory has added; each directory that adds
# tests defers a call to its end: cmake_language(DEFER CALL diskmodel_scale_timeouts).
function(diskmodel_scale_timeouts)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT seconds)
    if(seconds)
      diskmodel_scaled_timeout(seconds ${seconds})
      set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
    endif()
  endforeach()
endfunction()
