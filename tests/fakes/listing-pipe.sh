#!/bin/sh
# Whether the program still holds the listing's pipe, or has left the shell that ran the listing
# unreaped, once its lookup runs. The fake `hwinfo` records both in FOLDER; the fake `smartctl`
# then reports what it finds as its model line.
#   listing-pipe.sh record LISTING_PID FOLDER
#   listing-pipe.sh report PROGRAM_PID FOLDER
set -eu
fakes=$(dirname "$0")

# The pipe on the listing's standard output, and the shell that runs the listing (dash forks it).
record() {
  readlink "/proc/$1/fd/1" >"$2/listing-pipe"
  sh "$fakes/status-field.sh" "$1" PPid >"$2/listing-shell"
}

report() {
  said='closed and ended'
  pipe=$(cat "$2/listing-pipe")
  for fd in "/proc/$1/fd"/*; do
    [ "$(readlink "$fd")" = "$pipe" ] && said='still open'
  done
  [ -e "/proc/$(cat "$2/listing-shell")" ] && said="$said, not reaped"
  printf 'Device Model: %s\n' "$said"
}

main() {
  case $1 in
    record) record "$2" "$3" ;;
    report) report "$2" "$3" ;;
    *) exit 2 ;;
  esac
}

main "$@"
