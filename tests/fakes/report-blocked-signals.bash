#!/bin/bash
# A `smartctl` that reports the signals it was started with blocked as its model line, then
# writes for a few seconds ignoring every error, and leaves the file WRITER_MARK if it lives to
# the end. bash, because dash clears the blocked signals as it starts; and bash reads its own
# status, for it blocks signals of its own around a command that it runs.
set -u
while read -r key value; do
  [ "$key" = SigBlk: ] && blocked=$value
done </proc/$$/status
printf 'Device Model: %s\n' "$blocked"
end=$((SECONDS + 3))
while ((SECONDS < end)); do
  echo 'Serial Number: S6PU'
done 2>/dev/null
: >"$WRITER_MARK"
