#!/bin/sh
# Installs what the tests need, builds diskmodel with warnings as errors and runs every test: the
# README's test command, and what CI runs on each release.
set -eu
cd "$(dirname "$0")/.."

# The test tier: the developer loop's packages and what the ci, asan and fuzz builds add.
scripts/install-deps.sh test

# The ci preset is the dev build with the tests that install the package, build the source
# tarball or boot guests on a downloaded kernel.
cmake --preset ci -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset ci

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer, leak detection on.
cmake --preset asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset asan
ctest --preset asan

# The line handling under libFuzzer, each target for FUZZ_SECONDS (60 unless set), in rounds
# of about 15 s that CTest reports one by one.
cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz

# Last, so that CTest's summary ends the output: every test of the ci build.
ctest --preset ci
