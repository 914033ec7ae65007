#!/usr/bin/env bash
# Runs the program on this machine, against the real hwinfo and smartctl
# found in the ordinary PATH, and checks its exact output against what those
# same tools say here. The expectation is computed, never hard-coded: it
# depends on this machine's disks (on a virtio-only machine it is "error").
#
# Usage: run-realtools-test.sh PROGRAM
#
# Exit status: 0 pass, 1 fail (or hwinfo/smartctl missing under CI=true),
# 2 usage error, 77 skipped (hwinfo or smartctl not in PATH).

set -euo pipefail

(( $# == 1 )) || { echo "usage: $0 PROGRAM" >&2; exit 2; }
program=$1
[[ -f $program && -x $program ]] || { echo "not an executable file: $program" >&2; exit 2; }

# Without the tools there is nothing real to compare with: skip on a
# developer's machine, fail in CI where .ci/run installs them.
for tool in hwinfo smartctl; do
    if ! command -v "$tool" >/dev/null; then
        echo "realtools: SKIP: $tool not in PATH ($PATH)"
        [[ ${CI:-} == true ]] && { echo "realtools: CI=true, so this is a failure"; exit 1; }
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- The expectation, from the tools, by the same rules as the program ---
# The listing goes through /bin/sh, as the program runs it.
listing=$(/bin/sh -c 'hwinfo --short --disk' 2>/dev/null || true)
# Second line (the first is a header), characters 3 to 10, blanks trimmed.
line2=$(sed -n 2p <<<"$listing")
device=${line2:2:8}
device=${device#"${device%%[![:blank:]]*}"}
device=${device%"${device##*[![:blank:]]}"}
# An empty name leaves smartctl with "-a" alone.
if [[ -n $device ]]; then
    report=$(smartctl -a "$device" 2>/dev/null || true)
else
    report=$(smartctl -a 2>/dev/null || true)
fi
# The first line holding the label gives the value after the label and the
# spaces that follow it, to the end of the line; no such line gives "error".
model=error
if label_line=$(grep -m1 -F 'Device Model:' <<<"$report"); then
    model=${label_line#*Device Model:}
    model=${model#"${model%%[! ]*}"}
fi
printf 'Hello World!\nModel: %s\n' "$model" >"$work/expected"

echo "realtools: hwinfo lists device '${device}' (from: ${line2:-<no second line>})"
echo "realtools: expecting: Model: $model"

# --- The program, with the caller's environment and PATH ---
rc=0
"$program" >"$work/stdout" 2>"$work/stderr" </dev/null || rc=$?

problems=()
(( rc == 0 )) || problems+=("exit status $rc, expected 0")
# Byte comparison: exactly two lines, each ending in a line feed.
cmp -s "$work/expected" "$work/stdout" || problems+=("stdout differs from the expected bytes")

if (( ${#problems[@]} == 0 )); then
    echo "realtools: PASS"
    exit 0
fi
printf 'realtools: FAIL: %s\n' "${problems[@]}"
echo "expected stdout (cat -A):"; cat -A "$work/expected"
echo "actual stdout (cat -A):"; cat -A "$work/stdout"
echo "stderr:"; cat "$work/stderr"
exit 1
