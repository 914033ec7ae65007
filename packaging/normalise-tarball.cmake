# Run by cpack after it made the source tarball (CPACK_POST_BUILD_SCRIPTS): writes it again with
# its entries sorted by name, owned by 0/0, writable by the owner alone whatever the umask, dated
# SOURCE_DATE_EPOCH, and with no time in the gzip header, so that the same files give the same
# bytes on any machine, for any user.
foreach(tarball IN LISTS CPACK_PACKAGE_FILES)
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
endforeach()
