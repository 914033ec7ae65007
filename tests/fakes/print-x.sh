#!/bin/sh
# Prints COUNT bytes of x, without a line feed: a line as long as a test needs.
#   print-x.sh COUNT
set -eu
head -c "$1" /dev/zero | tr '\0' x
