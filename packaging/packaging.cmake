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
# binutils' ar, with which normalise-packages.cmake writes the .deb again.
set(CPACK_DISKMODEL_AR "${CMAKE_AR}")
# The packages' time when the builder sets no SOURCE_DATE_EPOCH: the date of the changelog's top
# entry, which cpack asks dpkg-parsechangelog (dpkg-dev) for as it makes a package, so that
# configuring and building need no dpkg-dev. A build from the source tarball has no git history,
# but it has the changelog.
set(CPACK_DISKMODEL_CHANGELOG "${CMAKE_CURRENT_LIST_DIR}/changelog")

# The source tarball (target source_tarball): the commit checked out, under diskmodel-VERSION/, as
# `git archive` writes it: the files git tracks, in name order, with git's modes (644 or 755,
# whatever the checkout's umask), owned by 0/0 and dated the commit's time, gzip'ed with no name
# or time stamp, so that one commit gives the same bytes on any machine. An unpacked tarball has
# no git, and so no tarball to make. CPack's own package_source target would pack the whole tree,
# build folders included: its configuration is written where CMake does not look for it.
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-source-unused/CPackSourceConfig.cmake")
set(source_tarball "${PROJECT_BINARY_DIR}/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}.tar.gz")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_status ERROR_QUIET)
endif()
if(GIT_PROGRAM AND git_status EQUAL 0 AND git_top STREQUAL PROJECT_SOURCE_DIR)
  add_custom_target(source_tarball
    COMMAND "${GIT_PROGRAM}" -c tar.umask=022 -c "tar.tar.gz.command=${GZIP_PROGRAM} -9n" archive
      --format=tar.gz "--prefix=${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}/" "--output=${source_tarball}" HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    BYPRODUCTS "${source_tarball}"
    COMMENT "Writing ${source_tarball} from the commit checked out"
    VERBATIM)
else()
  add_custom_target(source_tarball
    COMMAND "${CMAKE_COMMAND}" -E echo "the source tarball is made by git archive, in a git checkout; ${PROJECT_SOURCE_DIR} is none"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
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

  # It and the maintainer's check below make the tarball in the build folder, and this one moves
  # it away: the two never run at once.
  add_test(NAME SourceTarball.HoldsTheTrackedFilesAndBuilds
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-source-tarball.sh" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(SourceTarball.HoldsTheTrackedFilesAndBuilds PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    RESOURCE_LOCK source_tarball)

  # The source tarball packaged as a Debian maintainer does, with packaging/debian-example/, in a
  # clean root of this machine's release: built twice, lintian, autopkgtest. It fetches the
  # root's packages from the archive; it changes nothing on this machine.
  add_test(NAME DebianMaintainer.BuildsInACleanRootAndTheInstalledPackagePassesTheSuite
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-debian-maintainer.sh" "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(DebianMaintainer.BuildsInACleanRootAndTheInstalledPackagePassesTheSuite PROPERTIES
    LABELS "system;maintainer"
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
    SKIP_RETURN_CODE 77
    TIMEOUT 1200
    RESOURCE_LOCK source_tarball)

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
