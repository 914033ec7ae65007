#!/bin/sh
# Runs a command with its standard output on a FIFO whose reader reads one line (the greeting),
# closes its end and then leaves the file MARK, and prints the line it read and the command's
# exit status once both have ended.
#   gone-reader.sh MARK COMMAND [ARGUMENT...]
set -eu

main() {
  mark=$1
  shift
  fifo=$mark.fifo
  mkfifo "$fifo"
  # The reader alone opens the reading end, so once it has closed it no reader is left. In a
  # pipeline the shell would hold a copy of its own for a moment after starting the reader, and a
  # write in that moment would still be taken.
  {
    exec <"$fifo"
    IFS= read -r line || line="(none)"
    exec 0<&-
    printf '%s\n' "$line" >"$mark.line"
    : >"$mark"
  } &
  status=0
  "$@" >"$fifo" || status=$?
  wait
  cat "$mark.line"
  echo "$status"
}

main "$@"
