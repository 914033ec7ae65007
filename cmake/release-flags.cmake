# A release build is what a distribution installs and root runs, so it gets the hardening that
# Debian builds its packages with. Sanitizer and fuzz builds are Debug builds and keep their own
# flags; _FORTIFY_SOURCE needs the optimiser anyway.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(release_build ON)
else()
  set(release_build OFF)
endif()
option(DISKMODEL_HARDENING "Compile and link with Debian's hardening flags and as PIE" ${release_build})

# CMake takes CXXFLAGS and LDFLAGS from the environment at the first configure, but not
# CPPFLAGS, where dpkg-buildflags puts -D_FORTIFY_SOURCE. debhelper appends CPPFLAGS to CXXFLAGS
# itself, so a flag that CXXFLAGS already holds is not added again.
if(NOT DEFINED CACHE{DISKMODEL_CPPFLAGS})
  set(DISKMODEL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags, from CPPFLAGS at the first configure")
endif()
set(builder_flags "${CMAKE_CXX_FLAGS}")
separate_arguments(builder_cxxflags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
separate_arguments(builder_cppflags UNIX_COMMAND "${DISKMODEL_CPPFLAGS}")
foreach(flag IN LISTS builder_cppflags)
  if(NOT flag IN_LIST builder_cxxflags)
    string(APPEND builder_flags " ${flag}")
  endif()
endforeach()
set(own_flags "")
set(own_link_flags "")
if(DISKMODEL_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  list(APPEND own_flags -fstack-protector-strong -Wformat -Werror=format-security)
  # Each exists only for some targets: -fcf-protection is x86's (IBT and shadow stack marks),
  # -mbranch-protection arm64's (BTI and PAC marks), as dpkg-buildflags gives them there.
  # clang takes another target's flag with no more than a warning that it goes unused, which
  # -Werror turns into the error it is for the target.
  set(CMAKE_REQUIRED_FLAGS -Werror)
  foreach(flag IN ITEMS -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "DISKMODEL_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      list(APPEND own_flags ${flag})
    endif()
  endforeach()
  unset(CMAKE_REQUIRED_FLAGS)
  # A builder's own level wins; defining it twice would be a warning.
  if(NOT builder_flags MATCHES "_FORTIFY_SOURCE")
    list(APPEND own_flags -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  list(APPEND own_link_flags -Wl,-z,relro -Wl,-z,now)
endif()
# Where a release was built must not show in what it builds: the same sources give the same
# bytes in any folder (dpkg-buildflags maps the source folder in the same way). Debug builds keep
# their full paths for the debugger.
if(release_build)
  list(APPEND own_flags "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()
# Ours go first, the build type's (-O3 -DNDEBUG) included, so that what a builder passes
# (CXXFLAGS, CPPFLAGS, LDFLAGS) comes later on the command line and wins.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
if(build_type)
  list(APPEND own_flags ${CMAKE_CXX_FLAGS_${build_type}})
  set(CMAKE_CXX_FLAGS_${build_type} "")
endif()
list(JOIN own_flags " " own_flags)
list(JOIN own_link_flags " " own_link_flags)
set(CMAKE_CXX_FLAGS "${own_flags} ${builder_flags}")
set(CMAKE_EXE_LINKER_FLAGS "${own_link_flags} ${CMAKE_EXE_LINKER_FLAGS}")
