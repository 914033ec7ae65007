# Included by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE), so what it does here
# happens when the package is made, not when the tree is configured.

# The same sources give the same package bytes: unless the builder chose a SOURCE_DATE_EPOCH,
# the files in the package carry the date of the changelog's top entry rather than the time of
# the build.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_DISKMODEL_CHANGELOG}" -STimestamp
    OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT changelog_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "dpkg-parsechangelog (package dpkg-dev) gave no date for ${CPACK_DISKMODEL_CHANGELOG}: ${status}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${changelog_epoch}")
endif()

# What cpack leaves to the machine and the user who run it (the umask that gave the .deb's members
# their modes) is taken out again once the package is made.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/normalise-packages.cmake")
