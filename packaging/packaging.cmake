# The manual page and the package documents, their install rules and the Debian package (CPack).
# Included from the top-level CMakeLists.txt after the program's own install rule.

set(DISKMODEL_MAINTAINER "Seed 4ffced55 maintainers <maintainers@users.noreply.c-seed-4ffced55.example>"
  CACHE STRING "Maintainer field of the Debian package")

# The changelog of a native package and the manual page's heading name the version they ship;
# catch a version bump that missed them here rather than in the package.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_LIST_DIR}/changelog" "${PROJECT_SOURCE_DIR}/diskmodel.1")
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^diskmodel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()
file(STRINGS "${PROJECT_SOURCE_DIR}/diskmodel.1" manpage_heading REGEX "^\\.TH ")
if(NOT manpage_heading MATCHES "\"diskmodel ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "the .TH line of diskmodel.1 does not name diskmodel ${PROJECT_VERSION}")
endif()

# Debian wants documents compressed with `gzip -9n`: best compression, no name or time stamp, so
# the same source gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(diskmodel_compress source result)
  get_filename_component(name "${source}" NAME)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}")
  add_custom_command(OUTPUT "${copy}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${copy}"
    COMMAND "${GZIP_PROGRAM}" -9nf "${copy}"
    DEPENDS "${source}"
    VERBATIM)
  set(${result} "${copy}.gz" PARENT_SCOPE)
endfunction()

diskmodel_compress("${PROJECT_SOURCE_DIR}/diskmodel.1" manpage_gz)
diskmodel_compress("${CMAKE_CURRENT_LIST_DIR}/changelog" changelog_gz)
add_custom_target(diskmodel_documents ALL DEPENDS "${manpage_gz}" "${changelog_gz}")

install(FILES "${manpage_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${changelog_gz}" "${CMAKE_CURRENT_LIST_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME diskmodel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# No quotes in the text: CPack passes them to the control file mangled.
set(CPACK_PACKAGE_DESCRIPTION
  "diskmodel prints a greeting and the model name of the machine's first disk
drive, as the Device Model line of its SMART report gives it, or the word error
when there is none. It lists the disks with hwinfo and reads the first one's
report with smartctl. Reading SMART data usually needs root.")
set(CPACK_PACKAGE_CONTACT "${DISKMODEL_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hwinfo, smartmontools")
# dpkg-shlibdeps adds the libraries the binary links, whichever runtime the link options chose.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

if(BUILD_TESTING AND DISKMODEL_CHECK_ONCE)
  # Installs the package on this machine and removes it again: nothing else may use dpkg or the
  # installed program meanwhile. The label system keeps it out of `ctest --preset dev`.
  add_test(NAME Package.InstallsRunsAndRemoves
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-package.sh" "${CMAKE_BINARY_DIR}/package")
  set_tests_properties(Package.InstallsRunsAndRemoves PROPERTIES
    LABELS system
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK "dpkg;installed_diskmodel")
endif()
