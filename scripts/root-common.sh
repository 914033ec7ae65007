# shellcheck shell=sh disable=SC2154 # release, kind, archive, security, root and cross are the sourcing script's
# What scripts/check-in-debian-root.sh, its foreign legs and scripts/check-debian-maintainer.sh
# share: the archive apt uses, progress lines with a ticker, commands in sessions of their own
# that an interrupt ends, roots made with mmdebstrap, mounted, run in, ended, unmounted and removed.

started=$(date +%s)
child=
ticker=
work_dir=

# Prints a line of progress, with the seconds since the script started.
say() {
  echo "$check_name: [$(($(date +%s) - started)) s] $*"
}

# Runs a command in a session of its own and waits for it in the background, so that an
# interrupt is handled at once and clean_up can end the command with all that it started.
run_in_session() {
  setsid --wait "$@" &
  child=$!
  status=0
  wait "$child" || status=$?
  child=
  return "$status"
}

# Says what step $1 is, runs the rest and says every 20 s that it still runs: a build or apt's
# unpacking under qemu-user can be quiet for minutes. The ticker is a session of its own.
run_with_ticks() {
  say "$1"
  # shellcheck disable=SC2016 # the ticker's own shell expands its arguments
  setsid sh -c 'while sleep 20; do echo "$0: $1: still running"; done' "$check_name" "$1" &
  ticker=$!
  shift
  status=0
  "$@" || status=$?
  stop_ticks
  return "$status"
}

stop_ticks() {
  [ -n "$ticker" ] || return 0
  kill -TERM "-$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  ticker=
}

# Prints the URI of the first deb entry in apt's sources whose suite is $1. apt itself reads
# sources.list and sources.list.d (one-line .list files and deb822 .sources files alike).
archive_of_suite() {
  # shellcheck disable=SC2016 # $(...) is apt's format syntax, not the shell's
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v suite="$1" '$1 == "deb" && $2 == suite { print $3; exit }'
}

# Makes root folder $1 with mmdebstrap for the architectures $2 (the first the root's own, the
# others through multiarch) with the packages $3, which it says in $4. mmdebstrap resolves and
# fetches with this machine's apt, and only dpkg and the packages' scripts run in the root (under
# qemu-user for a foreign one). The roots are thrown away at the end, so their dpkg need not sync
# each file it unpacks, nor unpack manual pages, documents and translations, which leaves man-db
# (which lintian needs) nothing to index; mmdebstrap keeps --dpkgopt in the root. The package
# lists stay for apt in the root and for the machines' and guests' kernels. With a fifth argument,
# "no-security", the root has no security suite: a root of two architectures needs the same
# version of each Multi-Arch: same library (libc6) for both, and the archive may hold a security
# update for one architecture only.
make_root_with_mmdebstrap() {
  dir=$1 architectures=$2 packages=$3 what=$4 suites="deb $security $release-security main"
  [ "${5:-}" != no-security ] || suites=
  set -- --dpkgopt=force-unsafe-io
  for folder in man doc locale; do
    set -- "$@" --dpkgopt="path-exclude=/usr/share/$folder/*"
  done
  # Unlike debootstrap, mmdebstrap's apt checks the Release file's date too.
  [ "$kind" != early-warning ] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
  run_with_ticks "mmdebstrap: $what" \
    run_in_session mmdebstrap --mode=root --variant=minbase --architectures="$architectures" \
    --include="$(echo "$packages" | tr ' ' ,)" --skip=cleanup/apt/lists "$@" "$release" "$dir" \
    "deb $archive $release main" "deb $archive $release-updates main" ${suites:+"$suites"}
}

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

# Runs command line $2 in /src of root folder $1 as root with nothing of this environment but
# what CI decides.
run_in() {
  dir=$1 line=$2
  set -- PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "TERM=${TERM:-dumb}"
  [ -z "${CI+set}" ] || set -- "$@" "CI=$CI"
  [ -z "${FUZZ_SECONDS+set}" ] || set -- "$@" "FUZZ_SECONDS=$FUZZ_SECONDS"
  run_in_session chroot "$dir" /usr/bin/env -i "$@" /bin/sh -c "cd /src && $line"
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
