# The tools of the checks beyond the compiler, CMake and GoogleTest (formatters, linters,
# shellcheck, valgrind, python3, groff). A plain build, as a distribution makes it, adds each such
# check where its tool is found and says which it leaves out. The presets that scripts/check.sh
# and CI run ask for every one: there a missing tool is a failed test, never a check left out.
option(DISKMODEL_REQUIRE_ALL_CHECKS
  "Add every check whatever tools are found, so that a missing one fails (the dev, ci and asan presets)" OFF)

# Sets OUT to the path of PROGRAM for the checks WHAT: found with find_program; where it is not
# found, the bare name with DISKMODEL_REQUIRE_ALL_CHECKS, whose test then fails on it, and
# otherwise empty, the checks left out, which configure says.
function(diskmodel_check_tool out program what)
  string(MAKE_C_IDENTIFIER "DISKMODEL_${program}_PROGRAM" variable)
  string(TOUPPER "${variable}" variable)
  find_program(${variable} ${program})
  if(${variable})
    set(${out} "${${variable}}" PARENT_SCOPE)
  elseif(DISKMODEL_REQUIRE_ALL_CHECKS)
    message(WARNING "${program} not found: ${what} will fail (DISKMODEL_REQUIRE_ALL_CHECKS is ON)")
    set(${out} "${program}" PARENT_SCOPE)
  else()
    message(STATUS "${program} not found: ${what} left out")
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
