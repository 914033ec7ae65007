# Builds for arm64 on an amd64 Debian machine with the release's own cross compiler
# (g++-aarch64-linux-gnu, the same GCC as the release's arm64 g++) and its arm64 libraries
# installed through multiarch (dpkg --add-architecture arm64; libgtest-dev:arm64 for the tests):
#
#   CMAKE_TOOLCHAIN_FILE=$PWD/cmake/cross-arm64.cmake cmake --preset release
#
# For the package, dpkg-shlibdeps must look for arm64's libraries: DEB_HOST_ARCH=arm64 in the
# environment, as dpkg-buildpackage -a arm64 sets it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# cpack would take the machine's own architecture from dpkg --print-architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
