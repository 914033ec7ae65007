#!/bin/sh
# Reports, as its model line, whether the tool TOOL_PID got the environment of the program
# PROGRAM_PID unchanged, and the value of DISKMODEL_TEST_VARIABLE.
#   report-environment.sh TOOL_PID PROGRAM_PID
set -eu
if cmp -s "/proc/$1/environ" "/proc/$2/environ"; then
  said=unchanged
else
  said=changed
fi
printf 'Device Model: %s %s\n' "$said" "${DISKMODEL_TEST_VARIABLE-unset}"
