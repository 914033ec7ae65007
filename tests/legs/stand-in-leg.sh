#!/bin/sh
# A leg of scripts/check-in-debian-root.sh at its mounted stage, with a stand-in for what it
# mounts: its folder made in TMPDIR as the leg makes it, a root bound onto itself with folder
# $1 bound where its /dev would be, and a session that runs in the root with a process that made
# a session of its own. It prints "mounted" and the processes' ids, then waits for the session,
# which ends at once with "exit" as $2 and otherwise only when the leg is interrupted; whatever
# ends it, the leg's own clean-up runs.
#
# usage: stand-in-leg.sh STAND_IN [exit] (as root; TMPDIR as the test sets it)
set -eu
top=$(dirname "$0")/../..
# shellcheck source=scripts/check-common.sh
. "$top/scripts/check-common.sh"
# shellcheck source=scripts/root-common.sh
. "$top/scripts/root-common.sh"
# shellcheck source=scripts/leg-folder.sh
. "$top/scripts/leg-folder.sh"
canonical_tmpdir
stand_in=$(realpath -e -- "$1")
cd "$top"
clean_up_at_exit
make_work_dir stand-in
root=$work_dir/root
# shellcheck disable=SC2034 # clean_up reads it
cross=$work_dir/cross
mkdir -p "$root/dev" "$root/tmp"
mount --bind "$root" "$root"
mount --bind "$stand_in" "$root/dev"
# The session's shell is slow to end after SIGTERM, so that a second interrupt meets the clean-up.
# shellcheck disable=SC2016 # the session's shell expands its arguments
setsid sh -c 'cd "$1/tmp" && echo "pid $$" && exec sleep 1000 >/dev/null' sh "$root" &
[ "${2:-}" = exit ] && waiting='true' || waiting='trap "sleep 2; exit 1" TERM; sleep 1000 >/dev/null & wait'
run_in_session sh -c "echo pid \$\$; echo mounted; $waiting"
