# Included by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE), so what it does here
# happens when the package is made, not when the tree is configured.

# The same sources give the same package bytes: unless the builder chose a SOURCE_DATE_EPOCH,
# the files in the packages and the archives themselves carry the date of the changelog's top
# entry rather than the time of the build.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_DISKMODEL_CHANGELOG}" -STimestamp
    OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT changelog_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "dpkg-parsechangelog (package dpkg-dev) gave no date for ${CPACK_DISKMODEL_CHANGELOG}: ${status}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${changelog_epoch}")
endif()

# What cpack leaves to the machine and the user who run it (the order of a folder's files, the
# owner's name, the umask) is taken out again once a package is made.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/normalise-packages.cmake")

# The source tarball holds the files that git tracks, as the working tree has them, and nothing
# else: no build folder, no editor's or tool's leftovers. They are copied into a folder of their
# own, which the source package takes whole; the files' modes are git's (644 or 755), whatever
# the checkout's umask or a chmod since.
if(CPACK_DISKMODEL_SOURCE_STAGE AND CPACK_INSTALLED_DIRECTORIES MATCHES "^${CPACK_DISKMODEL_SOURCE_STAGE};")
  set(source_dir "${CPACK_DISKMODEL_SOURCE_DIR}")
  set(stage "${CPACK_DISKMODEL_SOURCE_STAGE}")
  execute_process(
    COMMAND "${CPACK_DISKMODEL_GIT}" -c core.quotePath=off ls-files --stage
    WORKING_DIRECTORY "${source_dir}"
    OUTPUT_VARIABLE tracked
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${stage}")
  string(REPLACE "\n" ";" tracked "${tracked}")
  foreach(entry IN LISTS tracked)
    if(entry STREQUAL "")
      continue()
    endif()
    if(NOT entry MATCHES "^(100644|100755) [0-9a-f]+ 0\t(.+)$")
      message(FATAL_ERROR "cannot put this tracked entry into the source tarball: ${entry}")
    endif()
    set(path "${CMAKE_MATCH_2}")
    if(CMAKE_MATCH_1 STREQUAL "100755")
      set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    get_filename_component(folder "${stage}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${source_dir}/${path}" "${stage}/${path}")
    file(CHMOD "${stage}/${path}" PERMISSIONS ${mode})
  endforeach()
endif()
