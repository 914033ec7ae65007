#!/bin/sh
# Runs the README's test command, scripts/check.sh, on another Debian release or architecture than
# the machine's, in fresh minbase roots made from the Debian archive this machine's apt uses, with
# the release's updates and security suites, into which the commit checked out here is cloned
# (changes not committed are not part of the run). Commands run as root with a clean environment
# (PATH, HOME and TERM; CI and FUZZ_SECONDS passed through), with /proc, /sys and /dev mounted and
# the root a mount point of its own, as the tests that make private mounts need. At the end, also
# when the run fails or is interrupted, the roots are unmounted and removed.
#
# usage: scripts/check-in-debian-root.sh [--prepare] [RELEASE [ARCHITECTURE]]
#   --prepare     only installs and sets up on this machine what the leg needs, and says what
#   RELEASE       one of scripts/releases; unless given, its first supported release that is not
#                 the machine's (trixie on a 12, bookworm on a 13)
#   ARCHITECTURE  one of scripts/architectures; the machine's own (dpkg --print-architecture)
#                 unless given
#
# How the leg runs is the architecture's column "runs" in scripts/architectures. "native": one
# root of the architecture, made by debootstrap, runs scripts/check.sh on this machine's kernel.
# "machine": scripts/machine-leg.sh says how; the roots are made by mmdebstrap.
#
# The archive may hold a dated copy of the early-warning release (testing), whose Release file has
# expired: for that release alone apt in the root accepts it, its signature still checked.
# debootstrap checks the signature and never the date.
#
# As root, on Debian; what the leg needs here (debootstrap, or mmdebstrap, arch-test,
# binfmt-support, qemu-user-static and the architecture's qemu-system) is installed when missing,
# and said. The roots are made in a new folder under TMPDIR (/var/tmp unless set) and take some
# 2 GB before it is removed. TMPDIR may be relative, go through links or hold blanks: the folder is
# named by its canonical path before anything is mounted in it, and nothing is removed while a
# file system is mounted below it. An interrupt (SIGINT, SIGTERM, SIGHUP), once or more, ends
# every process of the leg and leaves no mount and no root.
# shellcheck disable=SC2154 # the fact_ variables come from scripts/architectures.py shell
set -eu
top=$(dirname "$0")/..
# shellcheck source=scripts/check-common.sh
. "$top/scripts/check-common.sh"
# shellcheck source=scripts/root-common.sh
. "$top/scripts/root-common.sh"
# shellcheck source=scripts/leg-folder.sh
. "$top/scripts/leg-folder.sh"
# shellcheck source=scripts/machine-leg.sh
. "$top/scripts/machine-leg.sh"
canonical_tmpdir
cd "$top"
source_dir=$(pwd)
prepare_only=
[ "${1:-}" != --prepare ] || { prepare_only=yes; shift; }
host_release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
release=${1:-$(scripts/releases.py default "$host_release")}
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
root=
cross=

# Installs the machine's packages, with apt's own lines.
install_package() {
  say "installing on this machine: $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "$@"
}

# Installs package $2 when command $1 is missing.
install_missing() {
  command -v "$1" >/dev/null || install_package "$2"
}

# Writes the root's apt sources: the release, its updates and its security suite, which Debian
# names RELEASE-security since Debian 11. For the early-warning release, apt in the root accepts
# an expired Release file, its signature still checked.
write_sources() {
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $archive $release main
deb $archive $release-updates main
deb $security $release-security main
SOURCES
  [ "$kind" = early-warning ] || return 0
  echo "$check_name: $release is $kind in scripts/releases: apt in the root accepts an expired Release file, signature still checked"
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/50accept-expired-release"
}

clone_commit() {
  git clone -q --no-checkout "$source_dir" "$root/src"
  git -C "$root/src" checkout -q --detach "$commit"
}

# A root of the architecture, which this machine's kernel runs, runs the test command.
# debootstrap checks the Release file's signature with the machine's Debian keyring. Its own
# lines show how the half minute of fetching and unpacking goes.
run_native_leg() {
  case $root in
    *[[:space:]]*) fail "debootstrap makes no root in a folder whose path holds a blank: set TMPDIR to one without" ;;
  esac
  run_in_session debootstrap --arch="$arch" --variant=minbase --include=git "$release" "$root" "$archive"
  write_sources
  # The services of what the tests install in the root (sshd) stay stopped: the root shares this
  # machine's network, and invoke-rc.d asks policy-rc.d first.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  clone_commit
  mount_root "$root"
  say "running scripts/check.sh at $commit on $release $arch"
  run_in "$root" 'exec scripts/check.sh'
}

main() {
  kind=$(scripts/releases.py get "$release" kind) || fail "no leg for $release"
  facts=$(scripts/architectures.py shell "$arch") || fail "no leg for $arch"
  eval "$facts"
  [ "$(id -u)" -eq 0 ] || fail "debootstrap, mmdebstrap, chroot and mount need root"
  archive=$(archive_of_suite "$host_release")
  security=$(archive_of_suite "$host_release-security")
  if [ -z "$archive" ] || [ -z "$security" ]; then
    fail "apt's sources name no Debian archive for both $host_release and $host_release-security"
  fi
  commit=$(git rev-parse HEAD)
  clean_up_at_exit
  if [ "$fact_runs" = native ]; then
    say "the $release $arch leg needs on this machine: debootstrap"
    install_missing debootstrap debootstrap
  else
    prepare_machine_leg
  fi
  [ -z "$prepare_only" ] || return 0
  make_work_dir "$release-$arch"
  root=$work_dir/root
  cross=$work_dir/cross
  echo "$check_name: making a $release $arch root from $archive in $root"
  case $fact_runs in
    native) run_native_leg ;;
    machine) run_machine_leg ;;
    *) fail "scripts/architectures: $arch runs \"$fact_runs\", neither native nor machine" ;;
  esac
}

main "$@"
