#!/bin/sh
# The tests that need the architecture's own kernel rather than qemu-user: the dev preset's test
# suites, and the fault rows (label fault) of the asan build. Both are built for the architecture
# first, then tested in the emulated machine, whose root holds the same /src:
#
#   DEB_HOST_ARCH=ARCH CMAKE_TOOLCHAIN_FILE=/src/cmake/cross.cmake scripts/check-on-machine.sh build VALGRIND ASAN
#   scripts/run-in-machine.py ARCH ROOT 'cd /src && scripts/check-on-machine.sh test ASAN'
#
# VALGRIND and ASAN are the architecture's columns valgrind and asan in scripts/architectures,
# yes or no, which scripts/machine-leg.sh passes: the valgrind test is built where valgrind is
# "yes" and left out where "no", whatever the build root's apt offers; the asan build and its
# fault rows are left out where asan is "no". `build` configures and builds the presets: in an
# amd64 root of the release with its cross compiler, in half a minute on 2 cores, where qemu-user
# takes twelve minutes and the machine longer.
# The tests' TIMEOUTs are multiplied by DISKMODEL_TIMEOUT_SCALE (10 unless set): the machine
# runs them about ten times slower. `test` tests each build as it was built (its compiler need not
# be there), and the CTest summaries come last.
set -eu
cd "$(dirname "$0")/.."

# Configures and builds the preset PRESET. The tests that need one run only (the checks of the
# sources and scripts, the benchmark), which give the same answer on any architecture and run in
# the amd64 legs, are left out, as the asan preset leaves them out.
build_preset() {
  cmake --preset "$1" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DDISKMODEL_CHECK_ONCE=OFF \
    -DDISKMODEL_VALGRIND_TEST="$valgrind_test" -DDISKMODEL_TIMEOUT_SCALE="${DISKMODEL_TIMEOUT_SCALE:-10}" >/dev/null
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

# Prints the summary of the preset PRESET's CTest run under the title TITLE, indented, so that
# CI's leg runner counts each run's summary once, as CTest printed it.
print_summary() {
  echo "$2:"
  { grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - |^Skipped: ' "$work/$1.log" ||
    echo "no CTest summary: was it built (\`$0 build\`)?"; } | sed 's/^/  /'
}

# Fails unless $2, the value of the column $1, is yes or no.
yes_or_no() {
  case $2 in
    yes | no) ;;
    *) echo "$0: $1 is \"$2\", neither yes nor no: usage: $0 build VALGRIND ASAN | test ASAN" >&2; exit 2 ;;
  esac
}

main() {
  case ${1:-} in
    build)
      yes_or_no valgrind "${2:-}"
      yes_or_no asan "${3:-}"
      valgrind_test=OFF
      [ "$2" = no ] || valgrind_test=ON
      build_preset dev
      [ "$3" = no ] || build_preset asan
      return ;;
    test) yes_or_no asan "${2:-}" ;;
    *) yes_or_no build-or-test "${1:-}" ;;
  esac
  work=$(mktemp -d "${TMPDIR:-/tmp}/machine-tests.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  status=0
  check_preset dev || status=1
  [ "$2" = no ] || check_preset asan -L fault || status=1
  echo
  print_summary dev "dev preset, the test suites"
  if [ "$2" = no ]; then
    echo "asan preset, the fault rows: left out, as scripts/architectures says (asan no)"
  else
    print_summary asan "asan preset, the fault rows"
  fi
  return "$status"
}

main "$@"
