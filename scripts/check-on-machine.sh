#!/bin/sh
# The tests that need the architecture's own kernel rather than qemu-user: the dev preset's test
# suites, and the fault rows (label fault) of the asan build. Both are built for the architecture
# first, then tested in the emulated machine, whose root holds the same /src:
#
#   DEB_HOST_ARCH=ARCH CMAKE_TOOLCHAIN_FILE=/src/cmake/cross.cmake scripts/check-on-machine.sh build
#   scripts/run-in-machine.py ARCH ROOT 'cd /src && scripts/check-on-machine.sh'
#
# `build` configures and builds both presets: in an amd64 root of the release with its cross
# compiler, in half a minute on 2 cores, where qemu-user takes twelve minutes and the machine
# longer.
# The tests' TIMEOUTs are multiplied by DISKMODEL_TIMEOUT_SCALE (10 unless set): the machine
# runs them about ten times slower. Without `build` each build is tested as it was built (its
# compiler need not be there), and the two CTest summaries come last.
set -eu
cd "$(dirname "$0")/.."

# Configures and builds the preset PRESET. The tests that need one run only (the checks of the
# sources and scripts, the benchmark), which give the same answer on any architecture and run in
# the amd64 legs, are left out, as the asan preset leaves them out.
build_preset() {
  cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_CHECK_ONCE=OFF \
    -DDISKMODEL_TIMEOUT_SCALE="${DISKMODEL_TIMEOUT_SCALE:-10}" >/dev/null
  cmake --build --preset "$1"
}

# Tests the build of the preset PRESET with CTest's further arguments ARG..., its output shown as
# it comes and kept in $work/PRESET.log; fails when a test does.
check_preset() {
  preset=$1
  shift
  {
    status=0
    ctest --preset "$preset" "$@" || status=$?
    echo "$status" >"$work/$preset.status"
  } 2>&1 | tee "$work/$preset.log"
  [ "$(cat "$work/$preset.status")" = 0 ]
}

# Prints the summary of the preset PRESET's CTest run under the title TITLE.
print_summary() {
  echo "$2:"
  grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - |^Skipped: ' "$work/$1.log" ||
    echo "  no CTest summary: was it built (\`$0 build\`)?"
}

main() {
  if [ "${1:-}" = build ]; then
    build_preset dev
    build_preset asan
    return
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/machine-tests.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  status=0
  check_preset dev || status=1
  check_preset asan -L fault || status=1
  echo
  print_summary dev "dev preset, the test suites"
  print_summary asan "asan preset, the fault rows"
  return "$status"
}

main "$@"
