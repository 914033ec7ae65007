# shellcheck shell=sh disable=SC2154 # check_name, child, root and cross are the sourcing script's
# A leg's folder: made under TMPDIR by its canonical path, its roots mounted in it, and at the end
# of the leg or at an interrupt, every process in it ended, every mount in it unmounted and the
# folder removed. scripts/root-common.sh, sourced first, gives say, stop_ticks and child.

work_dir=
# Prints the mount points at or below folder $1, one a line, the deepest last. The mount table
# writes a blank, tab, line feed or backslash of a path as an octal escape (\040), which this
# undoes: a folder whose path holds one is matched too. ENVIRON, unlike awk -v, keeps the
# folder's backslashes as they are.
mounts_under() {
  under=$1 awk '
    function unescape(s, out, i) {
      while ((i = index(s, "\\")) > 0) {
        out = out substr(s, 1, i - 1) sprintf("%c", substr(s, i + 1, 1) * 64 + substr(s, i + 2, 1) * 8 + substr(s, i + 3, 1))
        s = substr(s, i + 4)
      }
      return out s
    }
    { mount = unescape($5) }
    mount == ENVIRON["under"] || index(mount, ENVIRON["under"] "/") == 1 { print mount }' /proc/self/mountinfo | sort
}

# Unmounts what is mounted at or below folder $1, the deepest first.
unmount_under() {
  mounts_under "$1" | sort -r | while IFS= read -r mount; do
    umount --recursive --lazy "$mount" 2>/dev/null || true
  done
}

# Makes the leg's folder, work_dir, in TMPDIR, which the script made absolute and free of links
# (canonical_tmpdir) before anything is mounted: the mount table names a mount point by that
# path, and clean_up finds what is mounted under the folder by it.
make_work_dir() {
  work_dir=$(mktemp -d "$TMPDIR/diskmodel-$1.XXXXXX")
}

# Sets TMPDIR (/var/tmp unless set) to its canonical path, as the caller means it: run before
# the script changes folder, since a relative TMPDIR names a folder under the caller's.
canonical_tmpdir() {
  given=${TMPDIR:-/var/tmp}
  TMPDIR=$(realpath -e -- "$given" 2>/dev/null) || TMPDIR=
  [ -d "$TMPDIR" ] || fail "TMPDIR=$given: no such folder"
  case $TMPDIR in
    *"
"*) fail "TMPDIR holds a line feed, which no line of the mount table can name" ;;
  esac
  export TMPDIR
}

# From here on an interrupt or the end of the script runs clean_up; the exit status says which
# signal ended it (128 + its number).
clean_up_at_exit() {
  trap clean_up EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Mounts /proc, /sys and /dev in root folder $1. The root is first bound onto itself, privately,
# so that it is a mount point and the mounts below it are not copied elsewhere; /sys and /dev are
# slaves, so that unmounting them in the root leaves the machine's own mounted.
mount_root() {
  mount --bind "$1" "$1"
  mount --make-private "$1"
  mount -t proc proc "$1/proc"
  for tree in sys dev; do
    mount --rbind "/$tree" "$1/$tree"
    mount --make-rslave "$1/$tree"
  done
}

# Ends the session that runs, given ten seconds to end after SIGTERM, then anything else whose
# root directory or working folder is in the leg's folder: a process that made a session of its
# own is not reached through the first. (dash's kill takes no "--" before a negative group id.)
end_processes() {
  if [ -n "$child" ]; then
    kill -TERM "-$child" 2>/dev/null || true
    seconds=0
    while kill -0 "-$child" 2>/dev/null && [ "$seconds" -lt 10 ]; do
      sleep 1
      seconds=$((seconds + 1))
    done
    kill -KILL "-$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  for link in /proc/[0-9]*/root /proc/[0-9]*/cwd; do
    case $(readlink "$link" 2>/dev/null) in
      "$work_dir" | "$work_dir"/*) kill -KILL "$(basename "$(dirname "$link")")" 2>/dev/null || true ;;
    esac
  done
}

# Ends what still runs in the roots, unmounts what is mounted there, the deepest first, and
# removes the roots, but only once nothing is mounted below them: rm must never reach the
# machine's own /proc, /sys or /dev through them (nor, with --one-file-system, another file
# system mounted after the check).
clean_up() {
  status=$?
  # Cut short, the clean-up would leave mounts, processes and roots: a second interrupt waits.
  trap '' HUP INT TERM
  trap - EXIT
  stop_ticks
  [ -n "$work_dir" ] || exit "$status"
  end_processes
  unmount_under "$work_dir"
  if [ -n "$(mounts_under "$work_dir")" ]; then
    echo "$check_name: still mounted, so $work_dir is left in place:" >&2
    mounts_under "$work_dir" >&2
    exit 1
  fi
  # Some 2 GB of small files: seconds, on a busy disk half a minute.
  echo "$check_name: removing $work_dir"
  rm -rf --one-file-system "$work_dir"
  exit "$status"
}
