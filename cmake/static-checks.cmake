# The checks that read the project's files rather than run the program: the C++ sources, the
# shell scripts and the manual page. One run is enough, so only a build with
# DISKMODEL_CHECK_ONCE includes this file, after the targets whose sources it checks. Each test
# carries the label `static`, so `ctest --preset dev -L static` runs them alone. Each is added
# where its tool is found, or always with DISKMODEL_REQUIRE_ALL_CHECKS (cmake/check-tools.cmake).
set(static_tests "")

# clang-format, with the repository's .clang-format, on every C and C++ file.
diskmodel_check_tool(clang_format clang-format "the clang-format check")
if(clang_format)
  add_test(NAME Style.ClangFormatChangesNothing COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-format.sh")
  set_tests_properties(Style.ClangFormatChangesNothing PROPERTIES ENVIRONMENT "CLANG_FORMAT=${clang_format}")
  list(APPEND static_tests Style.ClangFormatChangesNothing)
endif()

# clang-tidy takes its flags from the compile_commands.json the presets export. One test a source
# file, so that the files are checked side by side and no one test takes long.
diskmodel_check_tool(clang_tidy clang-tidy "the clang-tidy checks")
if(clang_tidy)
  set_target_properties(diskmodel_core diskmodel PROPERTIES EXPORT_COMPILE_COMMANDS ON)
endif()
get_target_property(core_sources diskmodel_core SOURCES)
get_target_property(program_sources diskmodel SOURCES)
foreach(source IN LISTS core_sources program_sources)
  if(NOT clang_tidy)
    break()
  endif()
  get_filename_component(name ${source} NAME)
  add_test(NAME ClangTidy.FindsNothingInTheSources/${name}
    COMMAND ${clang_tidy} -p ${CMAKE_BINARY_DIR} --quiet ${source}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  list(APPEND static_tests ClangTidy.FindsNothingInTheSources/${name})
endforeach()

# cppcheck 2.17 (Debian 13) notes where it limited its analysis of branches and counts the note
# towards --error-exitcode. The note concerns cppcheck's work, not a line of ours, so it is
# suppressed for every file; --check-level=exhaustive, which lifts the limit, is unknown to 2.10.
diskmodel_check_tool(cppcheck cppcheck "the cppcheck check")
if(cppcheck)
  add_test(NAME Cppcheck.FindsNothingInTheSources
    COMMAND ${cppcheck} --enable=warning,style,performance,portability --std=c++17 --language=c++ -I src
      --inline-suppr --suppress=normalCheckLevelMaxBranches --error-exitcode=1 --quiet src
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  list(APPEND static_tests Cppcheck.FindsNothingInTheSources)
endif()

# Every shell script of the project; the script finds them when the test runs, so a new one is
# checked without configuring again.
diskmodel_check_tool(shellcheck shellcheck "the shellcheck check")
if(shellcheck)
  add_test(NAME Shellcheck.FindsNothingInTheScripts COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-shell.sh")
  set_tests_properties(Shellcheck.FindsNothingInTheScripts PROPERTIES ENVIRONMENT "SHELLCHECK=${shellcheck}")
  list(APPEND static_tests Shellcheck.FindsNothingInTheScripts)
endif()

# The table of architectures against the releases' lines and itself; the releases' table and CI's
# plan made from both; the boot tool's pure parts against Debian 12, 13 and 14's kernel packages,
# and its bounds; what docs/fleet.yml's report
# says of each host, from results that each ansible-core gave; CI's leg runner: each leg's closing
# line and the exit status; the closing "Skipped: NAME: REASON" lines, from the JUnit file of this
# CTest. The modules they import write no cache into scripts/ or docs/.
diskmodel_check_tool(python3 python3 "the tests of the tables, the boot tool, the fleet report, CI's legs and the skip lines")
if(python3)
  add_test(NAME Architectures.TableCoversTheReleases
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/architectures_test.py" "${PROJECT_SOURCE_DIR}/scripts")
  add_test(NAME Releases.TableReadsAndPlansEveryLeg
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/releases_test.py" "${PROJECT_SOURCE_DIR}/scripts")
  add_test(NAME Boot.KernelsModulesQemuAndBounds
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/boot_test.py" "${PROJECT_SOURCE_DIR}/scripts")
  add_test(NAME FleetReport.EachResultGivesItsLine
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/fleet/fleet_report_test.py" "${PROJECT_SOURCE_DIR}/docs")
  add_test(NAME CiLegs.CloseWithEachLegsSummaryOrFailure
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/run_legs_test.py" "${PROJECT_SOURCE_DIR}/scripts")
  add_test(NAME SkippedTests.CloseTheRunWithTheirReasons
    COMMAND ${python3} "${PROJECT_SOURCE_DIR}/tests/skipped_tests_test.py" "${PROJECT_SOURCE_DIR}/scripts"
            "${CMAKE_COMMAND}")
  set(python_tests Architectures.TableCoversTheReleases Releases.TableReadsAndPlansEveryLeg
                   Boot.KernelsModulesQemuAndBounds FleetReport.EachResultGivesItsLine
                   CiLegs.CloseWithEachLegsSummaryOrFailure SkippedTests.CloseTheRunWithTheirReasons)
  set_tests_properties(${python_tests} PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  list(APPEND static_tests ${python_tests})
endif()

# groff reports a warning on standard error but still exits 0, so any output is a failure.
diskmodel_check_tool(groff groff "the manual page's check")
if(groff)
  add_test(NAME ManPage.GroffReportsNoWarning COMMAND ${groff} -ww -z -man "${PROJECT_SOURCE_DIR}/diskmodel.1")
  set_tests_properties(ManPage.GroffReportsNoWarning PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  list(APPEND static_tests ManPage.GroffReportsNoWarning)
endif()

if(static_tests)
  set_tests_properties(${static_tests} PROPERTIES LABELS static TIMEOUT 300)
endif()
