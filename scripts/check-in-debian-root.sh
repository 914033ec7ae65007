#!/bin/sh
# Runs the README's test command, scripts/check.sh, on another Debian release than the machine's:
# in a fresh minbase root that debootstrap makes from the Debian archive this machine's apt uses,
# with the release's updates and security suites, into which the commit checked out here is cloned
# (changes not committed are not part of the run). The command runs as root with a clean
# environment (PATH, HOME and TERM; CI and FUZZ_SECONDS passed through), with /proc, /sys and /dev
# mounted and the root a mount point of its own, as the tests that make private mounts need. At the
# end, also when the run fails or is interrupted, the root is unmounted and removed.
#
# usage: scripts/check-in-debian-root.sh [RELEASE [ARCHITECTURE]]
#   RELEASE       one of scripts/releases; unless given, its first supported release that is not
#                 the machine's (trixie on a 12, bookworm on a 13)
#   ARCHITECTURE  the machine's own (dpkg --print-architecture) unless given
#
# The archive may hold a dated copy of the early-warning release (testing), whose Release file has
# expired: for that release alone apt in the root accepts it, its signature still checked.
# debootstrap checks the signature and never the date.
#
# As root, on Debian; debootstrap is installed when missing. The root is made in a new folder
# under TMPDIR (/var/tmp unless set) and takes some 2 GB before it is removed.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
source_dir=$(pwd)
host_release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
release=${1:-$(read_releases | awk -v host="$host_release" '$3 == "supported" && $1 != host { print $1; exit }')}
arch=${2:-$(dpkg --print-architecture)}
work_dir=
root=
child=

# Prints the URI of the first deb entry in apt's sources whose suite is $1. apt itself reads
# sources.list and sources.list.d (one-line .list files and deb822 .sources files alike).
archive_of_suite() {
  # shellcheck disable=SC2016 # $(...) is apt's format syntax, not the shell's
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v suite="$1" '$1 == "deb" && $2 == suite { print $3; exit }'
}

# Prints the mount points at or below the root, one a line, the deepest last (findmnt escapes
# blanks in them).
mounts_in_root() {
  findmnt -rn -o TARGET | awk -v root="$root" '$0 == root || index($0, root "/") == 1' | sort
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

# Ends the session that runs, given ten seconds to end after SIGTERM, then anything else whose
# root directory is the root: a process that made a session of its own is not reached through
# the first. (dash's kill takes no "--" before a negative group id.)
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
  for link in /proc/[0-9]*/root; do
    if [ "$(readlink "$link" 2>/dev/null)" = "$root" ]; then
      kill -KILL "$(basename "$(dirname "$link")")" 2>/dev/null || true
    fi
  done
}

# Ends what still runs in the root, unmounts what is mounted there, the deepest first (debootstrap
# mounts some of its own), and removes the root, but only once nothing is mounted below it: rm must
# never reach the machine's own /proc, /sys or /dev through it.
clean_up() {
  status=$?
  trap - EXIT INT TERM
  if [ -n "$root" ]; then
    end_processes
    mounts_in_root | sort -r | while IFS= read -r mount; do
      umount --recursive --lazy "$mount" 2>/dev/null || true
    done
    if [ -n "$(mounts_in_root)" ]; then
      echo "$check_name: still mounted, so $work_dir is left in place:" >&2
      mounts_in_root >&2
      exit 1
    fi
  fi
  [ -z "$work_dir" ] || rm -rf "$work_dir"
  exit "$status"
}

# Writes the root's apt sources: the release, its updates and its security suite, which Debian
# names RELEASE-security since Debian 11.
write_sources() {
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $1 $release main
deb $1 $release-updates main
deb $2 $release-security main
SOURCES
}

# Mounts /proc, /sys and /dev in the root. The root is first bound onto itself, privately, so
# that it is a mount point and the mounts below it are not copied elsewhere; /sys and /dev are
# slaves, so that unmounting them in the root leaves the machine's own mounted.
mount_root() {
  mount --bind "$root" "$root"
  mount --make-private "$root"
  mount -t proc proc "$root/proc"
  for tree in sys dev; do
    mount --rbind "/$tree" "$root/$tree"
    mount --make-rslave "$root/$tree"
  done
}

# Runs check.sh in the root as root with nothing of this environment but what CI decides.
run_check() {
  set -- PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "TERM=${TERM:-dumb}"
  [ -z "${CI+set}" ] || set -- "$@" "CI=$CI"
  [ -z "${FUZZ_SECONDS+set}" ] || set -- "$@" "FUZZ_SECONDS=$FUZZ_SECONDS"
  run_in_session chroot "$root" /usr/bin/env -i "$@" /bin/sh -c 'cd /src && exec scripts/check.sh'
}

# Lets apt in the root accept a Release file whose Valid-Until has passed, as a dated copy of the
# archive has; the signature is still checked.
accept_expired_release() {
  echo "$check_name: $release is $kind in scripts/releases: apt in the root accepts an expired Release file, signature still checked"
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/50accept-expired-release"
}

main() {
  kind=$(read_releases | awk -v release="$release" '$1 == release { print $3 }')
  [ -n "$kind" ] || fail "$release is not in scripts/releases, which lists $(read_releases | awk '{ printf "%s%s", (NR > 1 ? ", " : ""), $1 }')"
  [ "$(id -u)" -eq 0 ] || fail "debootstrap, chroot and mount need root"
  [ "$arch" = "$(dpkg --print-architecture)" ] || fail "no leg for $arch on this machine yet"
  archive=$(archive_of_suite "$host_release")
  security=$(archive_of_suite "$host_release-security")
  if [ -z "$archive" ] || [ -z "$security" ]; then
    fail "apt's sources name no Debian archive for both $host_release and $host_release-security"
  fi
  commit=$(git rev-parse HEAD)
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
  fi

  trap clean_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  work_dir=$(mktemp -d "${TMPDIR:-/var/tmp}/diskmodel-$release.XXXXXX")
  root=$work_dir/root
  echo "$check_name: making a $release root from $archive in $root"
  # debootstrap checks the Release file's signature with the machine's Debian keyring. Its own
  # lines show how the half minute of fetching and unpacking goes.
  run_in_session debootstrap --variant=minbase --include=git "$release" "$root" "$archive"
  write_sources "$archive" "$security"
  [ "$kind" != early-warning ] || accept_expired_release
  git clone -q --no-checkout "$source_dir" "$root/src"
  git -C "$root/src" checkout -q --detach "$commit"
  mount_root
  echo "$check_name: running scripts/check.sh at $commit on $release"
  run_check
}

main "$@"
