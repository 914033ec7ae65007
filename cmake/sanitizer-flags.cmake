# What a sanitizer build needs beyond the flags its preset gives, for the compiler it meets: the
# column asanflags of the architecture's line in scripts/architectures, which says why, for GCC
# before 14 (on s390x, -mno-pic-data-is-text-relative). The architecture is the cross build's
# (cmake/cross.cmake) or this Debian machine's.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  set(sanitizer_arch ${DISKMODEL_ARCH})
  if(NOT sanitizer_arch)
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE sanitizer_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  if(sanitizer_arch AND Python3_FOUND)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../scripts/architectures.py
                            get ${sanitizer_arch} asanflags
                    OUTPUT_VARIABLE asan_flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(asan_flags AND NOT asan_flags STREQUAL "-")
      separate_arguments(asan_flags UNIX_COMMAND "${asan_flags}")
      add_compile_options(${asan_flags})
    endif()
  endif()
endif()
