#!/bin/sh
# Installs what the tests need, builds diskmodel with warnings as errors and runs every test: the
# README's test command, and what CI runs on each release.
set -eu
cd "$(dirname "$0")/.."

# The test tier: the developer loop's packages and what the ci, asan and fuzz builds add.
scripts/install-deps.sh test

# What the machine's architecture runs is its line in scripts/architectures: the valgrind test
# where its valgrind is yes, the asan build where its asan is. An architecture without a line
# runs the valgrind test where valgrind is installed, and the asan build.
arch=$(dpkg --print-architecture)
case $(python3 scripts/architectures.py get "$arch" valgrind 2>/dev/null) in
  yes) valgrind=ON ;;
  no) valgrind=OFF ;;
  *) valgrind=AUTO ;;
esac
asan=$(python3 scripts/architectures.py get "$arch" asan 2>/dev/null) || asan=yes

# The ci preset is the dev build with the tests that install the package, build the source
# tarball or boot guests on a downloaded kernel.
cmake --preset ci -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_VALGRIND_TEST="$valgrind" >/dev/null
cmake --build --preset ci

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer, leak detection on.
if [ "$asan" = no ]; then
  echo "check: no asan build: scripts/architectures gives $arch no asan"
else
  cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_VALGRIND_TEST="$valgrind" >/dev/null
  cmake --build --preset asan
  ctest --preset asan
fi

# The line handling under libFuzzer, each target for FUZZ_SECONDS (60 unless set), in rounds
# of about 15 s that CTest reports one by one.
cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz

# Last, so that CTest's summary ends the output: every test of the ci build.
ctest --preset ci
