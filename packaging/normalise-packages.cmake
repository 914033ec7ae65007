# Run by cpack after it made a package (CPACK_POST_BUILD_SCRIPTS), to write it again as the same
# bytes come from any machine and any user, whatever their file system, umask or name.

# The source tarball lists its entries in the order the file system returns them, under the name
# of the user who packed them: it is written again sorted by name, owned by 0/0, writable by the
# owner alone, dated SOURCE_DATE_EPOCH, with no time in the gzip header.
function(normalise_tarball tarball)
  set(unpacked "${tarball}.unpacked")
  file(REMOVE_RECURSE "${unpacked}")
  file(MAKE_DIRECTORY "${unpacked}")
  execute_process(COMMAND "${CPACK_DISKMODEL_TAR}" -xpzf "${tarball}" -C "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND "${CPACK_DISKMODEL_TAR}" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=go-w
      "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -cf - -C "${unpacked}" "${CPACK_PACKAGE_FILE_NAME}"
    COMMAND "${CPACK_DISKMODEL_GZIP}" -9n
    OUTPUT_FILE "${tarball}.new"
    COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${tarball}.new" "${tarball}")
  file(REMOVE_RECURSE "${unpacked}")
endfunction()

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
  if(package MATCHES "\\.tar\\.gz$")
    normalise_tarball("${package}")
  elseif(package MATCHES "\\.deb$")
    normalise_deb("${package}")
  endif()
endforeach()
