#!/bin/sh
# The tests that need an arm64 kernel rather than qemu-user: the dev preset's test suites, and
# the fault rows (label fault) of the asan build. In the emulated arm64 machine:
#
#   chroot ROOT sh -c 'cd /src && scripts/check-on-arm64-kernel.sh build'       # under qemu-user
#   scripts/run-in-arm64-machine.sh ROOT 'cd /src && scripts/check-on-arm64-kernel.sh'
#
# `build` configures and builds both presets, which qemu-user does twice as fast as the machine;
# without it each build is configured the same way, built (nothing left to do after `build`)
# and tested, and the two CTest summaries come last. Every TIMEOUT is multiplied by
# DISKMODEL_TIMEOUT_SCALE (1 unless set), which changes no compiled file.
set -eu
cd "$(dirname "$0")/.."

# Configures and builds the preset PRESET. The tests that need one run only (the checks of the
# sources and scripts, the benchmark), which give the same answer on any architecture and run in
# the amd64 legs, are left out, as the asan preset leaves them out: under emulation clang-tidy
# alone takes minutes a file.
build_preset() {
  cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_CHECK_ONCE=OFF \
    -DDISKMODEL_TIMEOUT_SCALE="${DISKMODEL_TIMEOUT_SCALE:-1}" >/dev/null
  cmake --build --preset "$1"
}

# Builds and tests the preset PRESET with CTest's further arguments ARG..., its output shown as
# it comes and kept in $work/PRESET.log; fails when the build or a test does.
check_preset() {
  preset=$1
  shift
  {
    status=0
    (build_preset "$preset") && ctest --preset "$preset" "$@" || status=$?
    echo "$status" >"$work/$preset.status"
  } 2>&1 | tee "$work/$preset.log"
  [ "$(cat "$work/$preset.status")" = 0 ]
}

# Prints the summary of the preset PRESET's CTest run under the title TITLE.
print_summary() {
  echo "$2:"
  grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - ' "$work/$1.log" ||
    echo "  no CTest summary: the build failed"
}

main() {
  if [ "${1:-}" = build ]; then
    build_preset dev
    build_preset asan
    return
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/arm64-kernel.XXXXXX")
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
