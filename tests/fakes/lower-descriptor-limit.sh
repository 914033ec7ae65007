#!/bin/sh
# Lowers the soft descriptor limit of the program, the nearest ancestor named diskmodel, and of no
# other process. Run by a fake tool, which may run under a shell of its own.
#   lower-descriptor-limit.sh LIMIT
set -eu
fakes=$(dirname "$0")

main() {
  pid=$PPID
  while [ "$pid" -gt 1 ] && [ "$(cat "/proc/$pid/comm")" != diskmodel ]; do
    pid=$(sh "$fakes/status-field.sh" "$pid" PPid)
  done
  [ "$pid" -gt 1 ]
  prlimit --pid "$pid" --nofile="$1":
}

main "$@"
