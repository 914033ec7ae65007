# Faults and bad input run against the built program.

# Stands in for a tool and reports the descriptors it was started with. Uninstrumented, as a tool
# is: it looks at them before any constructor runs, the sanitizers' set-up among them.
add_executable(diskmodel_fd_probe fd_probe.cpp)
target_link_libraries(diskmodel_fd_probe PRIVATE diskmodel_warnings)
target_compile_options(diskmodel_fd_probe PRIVATE -fno-sanitize=all)
target_link_options(diskmodel_fd_probe PRIVATE -fno-sanitize=all)

# Preloaded into the program for faults that no fake tool can cause; uninstrumented, so that it
# needs no sanitizer runtime of its own. It is linked without one too: the asan preset's linker
# flags would make libasan and libubsan its dependencies, and the preloaded program then jumped
# to address 0 on arm64 (on amd64 it ran by chance).
add_library(diskmodel_preload_shim MODULE preload_shim.cpp)
target_link_libraries(diskmodel_preload_shim PRIVATE diskmodel_warnings ${CMAKE_DL_LIBS})
target_compile_options(diskmodel_preload_shim PRIVATE -fno-sanitize=all)
target_link_options(diskmodel_preload_shim PRIVATE -fno-sanitize=all)

add_executable(diskmodel_fault_tests fault_test.cpp fake_tools.cpp)
target_link_libraries(diskmodel_fault_tests PRIVATE diskmodel_warnings GTest::gtest GTest::gtest_main)
target_compile_definitions(diskmodel_fault_tests PRIVATE
  DISKMODEL_PATH="$<TARGET_FILE:diskmodel>"
  FD_PROBE_PATH="$<TARGET_FILE:diskmodel_fd_probe>"
  FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes"
  PRELOAD_SHIM_PATH="$<TARGET_FILE:diskmodel_preload_shim>"
  VALGRIND_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp")
add_dependencies(diskmodel_fault_tests diskmodel diskmodel_fd_probe diskmodel_preload_shim)

# valgrind exists for most of Debian's architectures, not all. Where it is not installed and apt's
# package lists offer none for the architecture either, the valgrind test cannot exist and is
# disabled; where they offer one, the test stays, and fails until valgrind is installed.
set(DISKMODEL_VALGRIND_TEST AUTO CACHE STRING
    "Run the program under valgrind in the fault tests: ON, OFF or AUTO (where valgrind is installed or apt offers it)")
set_property(CACHE DISKMODEL_VALGRIND_TEST PROPERTY STRINGS AUTO ON OFF)
set(valgrind_test ${DISKMODEL_VALGRIND_TEST})
set(no_valgrind_reason "DISKMODEL_VALGRIND_TEST is ${DISKMODEL_VALGRIND_TEST}")
if(valgrind_test STREQUAL "AUTO")
  find_program(valgrind_program valgrind NO_CACHE)
  find_program(apt_cache_program apt-cache NO_CACHE)
  set(valgrind_test ON)
  if(NOT valgrind_program AND apt_cache_program)
    # The versions that the package lists offer, none where the architecture has no valgrind.
    execute_process(COMMAND ${apt_cache_program} madison valgrind OUTPUT_VARIABLE valgrind_versions
                    ERROR_QUIET)
    if(valgrind_versions STREQUAL "")
      set(valgrind_test OFF)
      set(no_valgrind_reason "valgrind is not installed, and apt's lists offer none for the architecture")
    endif()
  endif()
endif()
if(NOT valgrind_test)
  message(STATUS "The Valgrind test is disabled: ${no_valgrind_reason}")
endif()
target_compile_definitions(diskmodel_fault_tests PRIVATE DISKMODEL_VALGRIND_TEST=$<BOOL:${valgrind_test}>)
# A fault that makes the program hang must fail its test rather than stall the whole run. The
# label names the rows that need a real kernel of each architecture (ctest -L fault), not qemu-user.
diskmodel_scaled_timeout(timeout 120)
gtest_discover_tests(diskmodel_fault_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                     DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES TIMEOUT ${timeout} LABELS fault)
