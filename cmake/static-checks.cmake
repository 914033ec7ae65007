# The checks that read the project's files rather than run the program: the C++ sources, the
# shell scripts and the manual page. One run is enough, so only a build with
# DISKMODEL_CHECK_ONCE includes this file, after the targets whose sources it checks. Each test
# carries the label `static`, so `ctest --preset dev -L static` runs them alone.

# clang-format, with the repository's .clang-format, on every C and C++ file.
add_test(NAME Style.ClangFormatChangesNothing COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-format.sh")

# clang-tidy takes its flags from the compile_commands.json the presets export. One test a source
# file, so that the files are checked side by side and no one test takes long.
get_target_property(core_sources diskmodel_core SOURCES)
get_target_property(program_sources diskmodel SOURCES)
set(tidy_tests "")
foreach(source IN LISTS core_sources program_sources)
  get_filename_component(name ${source} NAME)
  add_test(NAME ClangTidy.FindsNothingInTheSources/${name}
    COMMAND clang-tidy -p ${CMAKE_BINARY_DIR} --quiet ${source}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  list(APPEND tidy_tests ClangTidy.FindsNothingInTheSources/${name})
endforeach()

# cppcheck 2.17 (Debian 13) notes where it limited its analysis of branches and counts the note
# towards --error-exitcode. The note concerns cppcheck's work, not a line of ours, so it is
# suppressed for every file; --check-level=exhaustive, which lifts the limit, is unknown to 2.10.
add_test(NAME Cppcheck.FindsNothingInTheSources
  COMMAND cppcheck --enable=warning,style,performance,portability --std=c++17 --language=c++ -I src
    --inline-suppr --suppress=normalCheckLevelMaxBranches --error-exitcode=1 --quiet src
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

# Every shell script of the project; the script finds them when the test runs, so a new one is
# checked without configuring again.
add_test(NAME Shellcheck.FindsNothingInTheScripts COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-shell.sh")

# The table of architectures against the releases' lines and itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME Architectures.TableCoversTheReleases
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/architectures_test.py" "${PROJECT_SOURCE_DIR}/scripts")
# The releases' table, and CI's plan made from it and the table of architectures.
add_test(NAME Releases.TableReadsAndPlansEveryLeg
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/releases_test.py" "${PROJECT_SOURCE_DIR}/scripts")
# The boot tool's pure parts against Debian 12, 13 and 14's kernel packages, and its bounds.
add_test(NAME Boot.KernelsModulesQemuAndBounds
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/boot_test.py" "${PROJECT_SOURCE_DIR}/scripts")
# CI's leg runner: each leg's closing line and the exit status.
add_test(NAME CiLegs.CloseWithEachLegsSummaryOrFailure
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/run_legs_test.py" "${PROJECT_SOURCE_DIR}/scripts")

# groff reports a warning on standard error but still exits 0, so any output is a failure.
find_program(GROFF_PROGRAM groff)
add_test(NAME ManPage.GroffReportsNoWarning
  COMMAND "${GROFF_PROGRAM}" -ww -z -man "${PROJECT_SOURCE_DIR}/diskmodel.1")
set_tests_properties(ManPage.GroffReportsNoWarning PROPERTIES FAIL_REGULAR_EXPRESSION ".")

set_tests_properties(
  Style.ClangFormatChangesNothing
  ${tidy_tests}
  Cppcheck.FindsNothingInTheSources
  Shellcheck.FindsNothingInTheScripts
  Architectures.TableCoversTheReleases
  Releases.TableReadsAndPlansEveryLeg
  Boot.KernelsModulesQemuAndBounds
  CiLegs.CloseWithEachLegsSummaryOrFailure
  ManPage.GroffReportsNoWarning
  PROPERTIES LABELS static TIMEOUT 300)
