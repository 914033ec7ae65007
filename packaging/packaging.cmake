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

# A stripped install (the package's, or `cmake --install --strip`) is stripped as dh_strip does
# it: CMake's own strip keeps the compiler's .comment section, which no package needs.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:diskmodel>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME diskmodel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "diskmodel prints a greeting and the model name of the machine's first disk
drive, as the Device Model line of its SMART report gives it, or the word error
when there is none. It lists the disks with hwinfo and reads the first one's
report with smartctl. Reading SMART data usually needs root.")
set(CPACK_PACKAGE_CONTACT "${DISKMODEL_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
# Folders the install makes get 755 whatever the builder's umask, as a package's must.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hwinfo, smartmontools")
# dpkg-shlibdeps adds the libraries the binary links, whichever runtime the link options chose.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The variables reach cpack as they are written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-project-config.cmake")
# The packages' time when the builder sets no SOURCE_DATE_EPOCH: the date of the changelog's top
# entry, which cpack asks dpkg-parsechangelog (dpkg-dev) for as it makes a package, so that
# configuring and building need no dpkg-dev. A tarball has no git history, but it has the changelog.
set(CPACK_DISKMODEL_CHANGELOG "${CMAKE_CURRENT_LIST_DIR}/changelog")

# The source tarball (target package_source): diskmodel-VERSION/ and the tracked files in it. In a
# git checkout it takes what git tracks; in an unpacked tarball, which has no git, it takes the
# tree but the build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
# The tools that write the packages again without what the machine or the user left in them
# (normalise-packages.cmake): GNU tar, gzip and binutils' ar.
find_program(TAR_PROGRAM tar REQUIRED)
set(CPACK_DISKMODEL_TAR "${TAR_PROGRAM}")
set(CPACK_DISKMODEL_GZIP "${GZIP_PROGRAM}")
set(CPACK_DISKMODEL_AR "${CMAKE_AR}")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
endif()
if(GIT_PROGRAM AND git_status EQUAL 0 AND git_top STREQUAL PROJECT_SOURCE_DIR)
  set(CPACK_DISKMODEL_GIT "${GIT_PROGRAM}")
  set(CPACK_DISKMODEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  set(CPACK_DISKMODEL_SOURCE_STAGE "${PROJECT_BINARY_DIR}/source-tarball")
  set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${CPACK_DISKMODEL_SOURCE_STAGE};/")
  set(CPACK_SOURCE_IGNORE_FILES "")
else()
  string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" source_dir_pattern "${PROJECT_SOURCE_DIR}")
  set(CPACK_SOURCE_IGNORE_FILES "^${source_dir_pattern}/build/" "/\\.git/")
endif()
include(CPack)

if(BUILD_TESTING AND DISKMODEL_CHECK_ONCE AND DISKMODEL_SYSTEM_TESTS)
  # Builds the package twice from copies of the sources and checks it as a distribution does:
  # the same bytes, hardening, the shared C++ runtime, lintian. Needs no root; changes nothing.
  add_test(NAME Package.IsReproducibleHardenedAndLintianClean
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-deb.sh" "${CMAKE_BINARY_DIR}/deb-check")
  set_tests_properties(Package.IsReproducibleHardenedAndLintianClean PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
    SKIP_RETURN_CODE 77
    TIMEOUT 600)

  add_test(NAME SourceTarball.HoldsTheTrackedFilesAndBuilds
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-source-tarball.sh" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(SourceTarball.HoldsTheTrackedFilesAndBuilds PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND}"
    SKIP_RETURN_CODE 77
    TIMEOUT 600)

  # Installs the package on this machine and removes it again: nothing else may use dpkg or the
  # installed program meanwhile.
  add_test(NAME Package.InstallsRunsAndRemoves
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-package.sh" "${CMAKE_BINARY_DIR}/package")
  set_tests_properties(Package.InstallsRunsAndRemoves PROPERTIES
    LABELS system
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    RESOURCE_LOCK "dpkg;installed_diskmodel")
endif()
