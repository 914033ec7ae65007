# What a sanitizer build needs beyond the flags its preset gives, for the compiler it meets.

# GCC before 14 on s390x loads the address of a function's start, which AddressSanitizer puts in
# each frame it describes, from a constant that it writes to .data.rel.ro.local, outside the
# function's COMDAT group. When the linker keeps another object's copy of an inline function, the
# constant points into a discarded section and the link fails (".LASANPC... referenced in section
# `.data.rel.ro.local' ... defined in discarded section"). Taking the address through the GOT
# instead, as -mno-pic-data-is-text-relative does, leaves the reference inside the group, and
# every check that the sanitizers make stays as it was.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^s390")
  add_compile_options(-mno-pic-data-is-text-relative)
endif()
