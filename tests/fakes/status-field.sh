#!/bin/sh
# Prints the value of one field of /proc/PID/status, without its unit: a size in KiB (VmRSS), a
# signal set in hex (SigIgn) or a process id (PPid).
#   status-field.sh PID FIELD
set -eu
sed -n "s/^$2:[[:space:]]*\([^[:space:]]*\).*/\1/p" "/proc/$1/status"
