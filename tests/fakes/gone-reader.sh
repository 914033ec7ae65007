#!/bin/sh
# Runs a command with its standard output on a pipe whose reader closes its end at once and then
# leaves the file MARK, and prints the command's exit status once both have ended.
#   gone-reader.sh MARK COMMAND [ARGUMENT...]
set -eu

main() {
  mark=$1
  shift
  {
    status=0
    "$@" || status=$?
    echo "$status" >"$mark.status"
  } | {
    exec 0<&-
    : >"$mark"
  }
  cat "$mark.status"
}

main "$@"
