# Run by cpack after it made a package (CPACK_POST_BUILD_SCRIPTS), to write it again as the same
# bytes come from any machine and any user, whatever their umask.

# The .deb's ar headers give each member the mode that the umask gave its temporary file: ar's
# deterministic mode writes the same members again, in the same order, as 0644, 0/0, time 0.
function(normalise_deb deb)
  set(members "${deb}.members")
  file(REMOVE_RECURSE "${members}")
  file(MAKE_DIRECTORY "${members}")
  execute_process(COMMAND "${CPACK_DISKMODEL_AR}" t "${deb}"
    OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" names "${names}")
  execute_process(COMMAND "${CPACK_DISKMODEL_AR}" x "${deb}" WORKING_DIRECTORY "${members}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND "${CPACK_DISKMODEL_AR}" rcD "${deb}" ${names} WORKING_DIRECTORY "${members}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${members}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    normalise_deb("${package}")
  endif()
endforeach()
