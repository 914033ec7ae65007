#!/bin/sh
# Runs the program on this machine, against the real hwinfo and smartctl found in the ordinary
# PATH, and checks its exact output against what those same tools say here. The expectation is
# computed, never hard-coded: it depends on this machine's disks (on a virtio-only machine it is
# "error"), and the oracles in tests/oracles/ hold the program's rules for the device and the model.
#
# Usage: run-realtools-test.sh PROGRAM
#
# Exit status: 0 pass, 1 fail (or hwinfo/smartctl missing under CI=true), 2 usage error,
# 77 skipped (hwinfo or smartctl not in PATH).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
oracles=$root/tests/oracles
# shellcheck source=scripts/check-common.sh
. "$root/scripts/check-common.sh"

# Prints what the program must print here. The listing goes through /bin/sh, as the program runs
# it; smartctl gets the arguments that the oracle gives for the listed device, as the program's.
expected_output() {
  /bin/sh -c 'hwinfo --short --disk' >"$work/listing" 2>/dev/null || true
  device=$(LC_ALL=C awk -f "$oracles/device-name.awk" "$work/listing")
  echo "$check_name: hwinfo lists device '$device' (from: $(sed -n 2p "$work/listing"))" >&2
  arguments=$(printf '%s' "$device" | LC_ALL=C awk -f "$oracles/lookup-arguments.awk")
  model=$(eval "smartctl $arguments" 2>/dev/null | LC_ALL=C awk -f "$oracles/model-line.awk")
  printf 'Hello World!\nModel: %s\n' "$model"
}

# Prints what went wrong, and both outputs and the program's standard error, and fails.
report_failure() {
  echo "$check_name: FAIL: $1"
  echo "expected stdout (cat -A):"
  cat -A "$work/expected"
  echo "actual stdout (cat -A):"
  cat -A "$work/stdout"
  echo "stderr:"
  cat "$work/stderr"
  exit 1
}

main() {
  if [ $# -ne 1 ]; then
    echo "usage: $0 PROGRAM" >&2
    exit 2
  fi
  program=$1
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then
    echo "not an executable file: $program" >&2
    exit 2
  fi
  # Without the tools there is nothing real to compare with.
  require_tools hwinfo smartctl

  # As the suites do, a TMPDIR that is no folder to write in here (a relative one, meant from
  # the folder that CTest was started in) gives way to /tmp.
  if [ ! -d "${TMPDIR:-}" ] || [ ! -w "${TMPDIR:-}" ]; then
    TMPDIR=/tmp
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  expected_output >"$work/expected"
  echo "$check_name: expecting: $(sed -n 2p "$work/expected")"

  # The program, with the caller's environment and PATH.
  status=0
  "$program" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
  problems=""
  [ "$status" -eq 0 ] || problems="exit status $status, expected 0"
  # Byte comparison: exactly two lines, each ending in a line feed.
  if ! cmp -s "$work/expected" "$work/stdout"; then
    problems="${problems:+$problems; }stdout differs from the expected bytes"
  fi
  [ -z "$problems" ] || report_failure "$problems"
  echo "$check_name: PASS"
}

main "$@"
