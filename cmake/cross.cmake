# Builds for another Debian architecture on an amd64 Debian machine with the release's own cross
# compiler (g++-GNU, the same GCC as the release's native g++ there) and the architecture's
# libraries installed through multiarch (dpkg --add-architecture ARCH; libgtest-dev:ARCH for the
# tests). The architecture is DEB_HOST_ARCH's, as dpkg-buildpackage -a ARCH sets it, which
# dpkg-shlibdeps needs too, to look at that architecture's libraries; scripts/architectures gives
# its GNU triplet and processor name:
#
#   DEB_HOST_ARCH=ARCH CMAKE_TOOLCHAIN_FILE=$PWD/cmake/cross.cmake cmake --preset release
if(NOT DEFINED ENV{DEB_HOST_ARCH})
  message(FATAL_ERROR "cmake/cross.cmake builds for the architecture in DEB_HOST_ARCH, which is not set")
endif()
set(DISKMODEL_ARCH $ENV{DEB_HOST_ARCH})
execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/../scripts/architectures.py get ${DISKMODEL_ARCH} gnu uname
                OUTPUT_VARIABLE facts OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" facts "${facts}")
list(GET facts 0 gnu)
list(GET facts 1 uname)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${uname})
set(CMAKE_CXX_COMPILER ${gnu}-g++)
# cpack would take the machine's own architecture from dpkg --print-architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DISKMODEL_ARCH})
