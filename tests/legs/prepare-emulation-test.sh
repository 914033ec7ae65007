#!/bin/sh
# A machine leg's preparation on a fresh machine of CI's kind, a container: qemu-user-static is
# installed, but its install script imported no binfmt format, and the kernel has no handler
# registered. A user and mount namespace of its own gives the preparation an empty binfmt-support
# database and, on Linux 6.7 and later, a binfmt_misc table of its own, empty too; afterwards the
# architecture's programs run there, and the database holds the format. The architecture is
# that of CI's first machine leg.
#
# usage: prepare-emulation-test.sh (in the project's top folder, as root)
set -eu
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
[ "$(id -u)" -eq 0 ] || skip "the preparation installs and registers as root"
read_leg() {
  python3 scripts/releases.py legs | cut -f1 | while read -r release arch _; do
    [ "$(python3 scripts/architectures.py get "$arch" runs)" = machine ] && { echo "$release $arch"; return; }
  done
}
# shellcheck disable=SC2046 # the release and the architecture, two words
set -- $(read_leg)
[ $# -eq 2 ] || skip "scripts/releases has no machine leg"
binfmt=$(scripts/architectures.py get "$2" binfmt)

# shellcheck disable=SC2016 # the namespace's shell expands its arguments
unshare --user --map-root-user --mount sh -c '
  set -u
  if mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
    echo "a binfmt_misc table of this namespace'\''s own, empty"
  else
    echo "this kernel shares its binfmt_misc table: only the database is empty"
  fi
  mount -t tmpfs stand-in /var/lib/binfmts
  scripts/check-in-debian-root.sh --prepare "$1" "$2" </dev/null || { echo "preparation failed: $?"; exit 1; }
  arch-test "$2" || exit 1
  update-binfmts --display "$3" | grep -q "^$3 (enabled)" || { echo "$3 is not enabled in the database"; exit 1; }
' sh "$1" "$2" "$binfmt"
