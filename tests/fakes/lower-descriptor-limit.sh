#!/bin/sh
# Lowers the soft descriptor limit of the program, the nearest ancestor named diskmodel, and of no
# other process, to the descriptors it holds: one above the highest of them, so that the next one
# it opens is refused. Run by a fake tool, which may run under a shell of its own.
#   lower-descriptor-limit.sh
set -eu
fakes=$(dirname "$0")

main() {
  pid=$PPID
  while [ "$pid" -gt 1 ] && [ "$(cat "/proc/$pid/comm")" != diskmodel ]; do
    pid=$(sh "$fakes/status-field.sh" "$pid" PPid)
  done
  [ "$pid" -gt 1 ]
  highest=0
  for fd in "/proc/$pid/fd/"*; do
    fd=${fd##*/}
    [ "$fd" -le "$highest" ] || highest=$fd
  done
  prlimit --pid "$pid" --nofile="$((highest + 1))":
}

main "$@"
