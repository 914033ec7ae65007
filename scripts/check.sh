#!/bin/sh
# Installs what the tests need, builds diskmodel with warnings as errors and runs every test.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

cmake --preset dev -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build --preset dev
ctest --preset dev
