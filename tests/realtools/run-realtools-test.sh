#!/usr/bin/env bash
# Runs the program on this machine, against the real hwinfo and smartctl found in the ordinary
# PATH, and checks its exact output against what those same tools say here. The expectation is
# computed, never hard-coded: it depends on this machine's disks (on a virtio-only machine it is
# "error").
#
# Usage: run-realtools-test.sh PROGRAM
#
# Exit status: 0 pass, 1 fail (or hwinfo/smartctl missing under CI=true), 2 usage error,
# 77 skipped (hwinfo or smartctl not in PATH).

set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/check-common.sh
. "$root/scripts/check-common.sh"

# Prints what the program must print here: the listing goes through /bin/sh, as the program runs
# it; its second line (the first is a header) names the device; the report's first line holding
# the label gives the value after the label and the spaces that follow it, and no such line
# gives "error".
expected_output() {
  local line2 device report label_line model=error
  line2=$(/bin/sh -c 'hwinfo --short --disk' 2>/dev/null | sed -n 2p || true)
  device=$(awk -f "$root/scripts/device-name.awk" <<<"$line2")
  echo "$check_name: hwinfo lists device '$device' (from: ${line2:-<no second line>})" >&2
  # An empty name leaves smartctl with "-a" alone.
  report=$(smartctl -a ${device:+"$device"} 2>/dev/null || true)
  if label_line=$(grep -m1 -F 'Device Model:' <<<"$report"); then
    model=${label_line#*Device Model:}
    model=${model#"${model%%[! ]*}"}
  fi
  printf 'Hello World!\nModel: %s\n' "$model"
}

main() {
  (( $# == 1 )) || { echo "usage: $0 PROGRAM" >&2; exit 2; }
  local program=$1
  [[ -f $program && -x $program ]] || { echo "not an executable file: $program" >&2; exit 2; }

  # Without the tools there is nothing real to compare with.
  local tool
  for tool in hwinfo smartctl; do
    command -v "$tool" >/dev/null || skip "$tool not in PATH ($PATH)"
  done

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  expected_output >"$work/expected"
  echo "$check_name: expecting: $(sed -n 2p "$work/expected")"

  # The program, with the caller's environment and PATH.
  local rc=0 problems=()
  "$program" >"$work/stdout" 2>"$work/stderr" </dev/null || rc=$?
  (( rc == 0 )) || problems+=("exit status $rc, expected 0")
  # Byte comparison: exactly two lines, each ending in a line feed.
  cmp -s "$work/expected" "$work/stdout" || problems+=("stdout differs from the expected bytes")

  if (( ${#problems[@]} == 0 )); then
    echo "$check_name: PASS"
    return 0
  fi
  local problem
  for problem in "${problems[@]}"; do echo "$check_name: FAIL: $problem"; done
  echo "expected stdout (cat -A):"; cat -A "$work/expected"
  echo "actual stdout (cat -A):"; cat -A "$work/stdout"
  echo "stderr:"; cat "$work/stderr"
  exit 1
}

main "$@"
