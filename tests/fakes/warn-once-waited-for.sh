#!/bin/sh
# Writes a warning on standard error once the process PID waits, as the program does while it
# reads the lookup's output: its state in /proc/PID/stat is then S (sleeping).
#   warn-once-waited-for.sh PID
set -eu

main() {
  until [ "$(cut -d ' ' -f 3 "/proc/$1/stat")" = S ]; do
    :
  done
  echo 'smartctl: warning' >&2
}

main "$@"
