# Faults and bad input run against the built program.

# Stands in for a tool and reports the descriptors it was started with.
add_executable(diskmodel_fd_probe fd_probe.cpp)
target_link_libraries(diskmodel_fd_probe PRIVATE diskmodel_warnings)

add_executable(diskmodel_fault_tests fault_test.cpp fake_tools.cpp)
target_link_libraries(diskmodel_fault_tests PRIVATE diskmodel_warnings GTest::gtest GTest::gtest_main)
target_compile_definitions(diskmodel_fault_tests PRIVATE
  DISKMODEL_PATH="$<TARGET_FILE:diskmodel>"
  FD_PROBE_PATH="$<TARGET_FILE:diskmodel_fd_probe>"
  VALGRIND_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp")
add_dependencies(diskmodel_fault_tests diskmodel diskmodel_fd_probe)
# A fault that makes the program hang must fail its test rather than stall the whole run.
gtest_discover_tests(diskmodel_fault_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
