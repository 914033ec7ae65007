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
#   ARCHITECTURE  the machine's own (dpkg --print-architecture) unless given; arm64 from amd64
#
# For arm64, ARM64_KERNEL_TESTS=yes also runs the test suites on an arm64 kernel (below).
#
# The archive may hold a dated copy of the early-warning release (testing), whose Release file has
# expired: for that release alone apt in the root accepts it, its signature still checked.
# debootstrap checks the signature and never the date.
#
# Another architecture's root (arm64) runs its programs under qemu-user, which is no test of
# them: a failed exec is reported as a start that exited 127, RLIMIT_AS is not applied, qemu
# writes on stderr for a child that was killed. So there the root builds the package, checks it
# (scripts/check-deb.sh), installs and runs it and runs the real-tools test on it; the
# emulated-disk guests, on arm64 kernels, then run the program the package holds.
#
# As root, on Debian; debootstrap (for another architecture mmdebstrap, arch-test and
# qemu-user-static) is installed when missing. The root is made in a new folder under TMPDIR (/var/tmp unless set) and takes
# some 2 GB before it is removed.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
source_dir=$(pwd)
host_release=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
release=${1:-$(read_releases | awk -v host="$host_release" '$3 == "supported" && $1 != host { print $1; exit }')}
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
work_dir=
root=
child=
ticker=
started=$(date +%s)
binfmt=/proc/sys/fs/binfmt_misc
binfmt_mounted=
binfmt_handler=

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

# Installs the machine's package $1, with apt's own lines.
install_package() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 "$1"
}

# Installs package $2 when command $1 is missing.
install_missing() {
  command -v "$1" >/dev/null || install_package "$2"
}

# Prints a line of progress, with the seconds since the script started.
say() {
  echo "$check_name: [$(($(date +%s) - started)) s] $*"
}

# Says what step $1 is, runs the rest and says every 20 s that it still runs: under qemu-user a
# build or apt's unpacking can be quiet for minutes. The ticker is a session of its own.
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

# The binfmt_misc entry of the architecture's programs, hex, as the kernel prints it, and the
# qemu that runs them.
binfmt_magic=7f454c460201010000000000000000000200b700
binfmt_mask=ffffffffffffff00fffffffffffffffffeffffff
qemu_interpreter=/usr/libexec/qemu-binfmt/aarch64-binfmt-P

# Prints the name of an enabled handler for the architecture's programs whose interpreter the
# kernel opened when it was registered (flag F): only that one runs them in a root without qemu.
usable_handler() {
  for entry in "$binfmt"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    if [ "$(sed -n 1p "$entry")" = enabled ] && grep -qx "magic $binfmt_magic" "$entry" &&
      grep -q '^flags: .*F' "$entry"; then
      echo "${entry##*/}"
      return 0
    fi
  done
}

# Makes the machine run arm64 programs through qemu-user: installs qemu-user-static, mounts
# binfmt_misc and registers a handler where there is none fit for a root. Both are the machine's,
# shared with whatever else uses them, so undo_emulation undoes only what was done here.
prepare_emulation() {
  [ "$arch" = arm64 ] || fail "no leg for $arch: only arm64 runs under qemu-user here"
  # The emulated-disk tests are configured here, with what the test command installs.
  scripts/install-deps.sh test
  [ -x "$qemu_interpreter" ] || install_package qemu-user-static
  if ! mountpoint -q "$binfmt"; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    binfmt_mounted=yes
  fi
  [ "$(cat "$binfmt/status")" = enabled ] || fail "binfmt_misc is disabled on this machine"
  handler=$(usable_handler)
  if [ -z "$handler" ]; then
    handler=diskmodel-qemu-aarch64
    # The kernel reads the \xNN escapes itself.
    printf ':%s:M::%s:%s:%s:PF\n' "$handler" "$(echo "$binfmt_magic" | sed 's/../\\x&/g')" \
      "$(echo "$binfmt_mask" | sed 's/../\\x&/g')" "$qemu_interpreter" >"$binfmt/register"
    binfmt_handler=$handler
  fi
  say "arm64 programs run through binfmt_misc's $handler${binfmt_handler:+ (registered here)}"
}

# Unregisters the handler registered here and unmounts binfmt_misc if it was mounted here and
# holds no other handler.
undo_emulation() {
  if [ -n "$binfmt_handler" ]; then
    echo -1 >"$binfmt/$binfmt_handler" || true
    binfmt_handler=
  fi
  if [ -n "$binfmt_mounted" ] && [ "$(find "$binfmt" -mindepth 1 -maxdepth 1 | wc -l)" -le 2 ]; then
    umount "$binfmt" || true
    binfmt_mounted=
  fi
}

# Makes the root with mmdebstrap, with git and what the build and the package checks need, in
# half the time of a foreign debootstrap, whose second stage is a shell script that runs each of
# its many commands under qemu-user, and apt-get in the root after it: mmdebstrap resolves and
# fetches with this machine's apt, and only dpkg and the packages' scripts run in the root. The
# root is thrown away at the end, so its dpkg need not sync each file it unpacks, nor unpack
# manual pages, documents and translations, which leaves man-db (which lintian needs) nothing to
# index; mmdebstrap keeps --dpkgopt in the root. The package lists stay for apt in the root and
# for the guests' kernel.
make_foreign_root() {
  install_missing mmdebstrap mmdebstrap
  install_missing arch-test arch-test
  run_packages=$(sed -n 's/^run_packages="\(.*\)"$/\1/p' scripts/install-deps.sh)
  [ -n "$run_packages" ] || fail "scripts/install-deps.sh names no run_packages"
  set -- --dpkgopt=force-unsafe-io
  for folder in man doc locale; do
    set -- "$@" --dpkgopt="path-exclude=/usr/share/$folder/*"
  done
  # Unlike debootstrap, mmdebstrap's apt checks the Release file's date too.
  [ "$kind" != early-warning ] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
  # shellcheck disable=SC2086 # the lists are meant to split into words
  run_with_ticks "mmdebstrap: a minbase $arch root with git, $run_packages and $foreign_packages" \
    run_in_session mmdebstrap --mode=root --variant=minbase --architectures="$arch" \
    --include="$(echo git $run_packages $foreign_packages | tr ' ' ,)" --skip=cleanup/apt/lists "$@" "$release" "$root" \
    "deb $archive $release main" "deb $archive $release-updates main" "deb $security $release-security main"
}

# What the package checks need besides install-deps.sh's run packages (dpkg-shlibdeps and file
# for CPack, lintian, hardening-check), and busybox-static, which the emulated-disk guests take
# from the root.
foreign_packages="dpkg-dev file lintian devscripts busybox-static"

# What a foreign root checks under qemu-user: it builds the package as an arm64 builder of the
# release would (natively, with the release's compiler, libraries and dpkg-shlibdeps), checks it
# (scripts/check-deb.sh), installs it with apt, runs it from PATH and runs the real-tools test on
# it. (scripts/check-package.sh would build it once more, a minute and a half under emulation,
# for what is the same on any architecture: the manual page and the removal.)
run_foreign_check() {
  run_with_ticks "scripts/install-deps.sh run (nothing left to install)" run_in_root 'scripts/install-deps.sh run'
  run_with_ticks "scripts/check-deb.sh: four builds of the package, hardening-check, lintian" run_in_root scripts/check-deb.sh
  # shellcheck disable=SC2016 # the root's shell expands the command line
  run_with_ticks "the package installed with apt and run from PATH, and the real-tools test on it" run_in_root \
    'cp build/deb-check/plain-1/src/build/release/diskmodel_*.deb /tmp/ &&
      apt-get install -y -q /tmp/diskmodel_*.deb && (cd / && diskmodel) &&
      bash tests/realtools/run-realtools-test.sh "$(command -v diskmodel)"'
}

# Boots the emulated-disk guests of the architecture here (qemu-system-aarch64, software
# emulation) with the root's busybox, hwinfo, smartctl and libraries and the installed package's
# program: a build folder of the commit, configured here, runs their tests. This machine's apt
# fetches the guests' kernel, the release's, through the root's sources and package lists.
run_foreign_guests() {
  install_missing qemu-system-aarch64 qemu-system-arm
  cat >"$work_dir/apt.conf" <<CONF
Dir "$root/";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
CONF
  say "configuring the emulated-disk tests for $arch guests in $work_dir/guests"
  cmake -S "$root/src" -B "$work_dir/guests" --preset ci -DDISKMODEL_GUEST_ARCH="$arch" \
    -DDISKMODEL_GUEST_SYSROOT="$root" -DDISKMODEL_GUEST_PROGRAM="$root/usr/bin/diskmodel" >/dev/null
  run_with_ticks "the emulated-disk tests on $arch guests" run_in_session env APT_CONFIG="$work_dir/apt.conf" \
    ctest --test-dir "$work_dir/guests" -R '^EmulatedDisks[.]' -j 4 --output-on-failure
}

# The test suites on an arm64 kernel rather than qemu-user's (see the top): what the test command
# installs and the dev and asan builds, made under qemu-user, then the root, unmounted, boots as
# a whole emulated arm64 machine that runs the dev tests and the asan build's fault rows
# (scripts/run-in-arm64-machine.sh and scripts/check-on-arm64-kernel.sh). Some 30 minutes more on
# 2 cores, so only with ARM64_KERNEL_TESTS=yes.
run_on_arm64_kernel() {
  run_with_ticks "installing what the tests need (scripts/install-deps.sh test)" run_in_root 'scripts/install-deps.sh test'
  run_with_ticks "the dev and asan builds, under qemu-user" run_in_root 'scripts/check-on-arm64-kernel.sh build'
  unmount_root
  [ -z "$(mounts_in_root)" ] || fail "the root is still mounted and cannot boot"
  install_missing xz xz-utils
  run_with_ticks "the dev tests and the asan fault rows on an arm64 kernel" run_in_session \
    "$root/src/scripts/run-in-arm64-machine.sh" "$root" 'cd /src && scripts/check-on-arm64-kernel.sh'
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

# Unmounts what is mounted at or below the root, the deepest first.
unmount_root() {
  mounts_in_root | sort -r | while IFS= read -r mount; do
    umount --recursive --lazy "$mount" 2>/dev/null || true
  done
}

# Ends what still runs in the root, unmounts what is mounted there, the deepest first (debootstrap
# mounts some of its own), and removes the root, but only once nothing is mounted below it: rm must
# never reach the machine's own /proc, /sys or /dev through it.
clean_up() {
  status=$?
  trap - EXIT INT TERM
  stop_ticks
  if [ -n "$root" ]; then
    end_processes
    unmount_root
    if [ -n "$(mounts_in_root)" ]; then
      echo "$check_name: still mounted, so $work_dir is left in place:" >&2
      mounts_in_root >&2
      undo_emulation
      exit 1
    fi
  fi
  if [ -n "$work_dir" ]; then
    # Some 2 GB of small files: seconds, on a busy disk half a minute.
    echo "$check_name: removing $work_dir"
    rm -rf "$work_dir"
  fi
  undo_emulation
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

# Runs a command line in the root's /src as root with nothing of this environment but what CI
# decides.
run_in_root() {
  line=$1
  set -- PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "TERM=${TERM:-dumb}"
  [ -z "${CI+set}" ] || set -- "$@" "CI=$CI"
  [ -z "${FUZZ_SECONDS+set}" ] || set -- "$@" "FUZZ_SECONDS=$FUZZ_SECONDS"
  run_in_session chroot "$root" /usr/bin/env -i "$@" /bin/sh -c "cd /src && $line"
}

run_check() {
  run_in_root 'exec scripts/check.sh'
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
  [ "$arch" = "$host_arch" ] || prepare_emulation
  work_dir=$(mktemp -d "${TMPDIR:-/var/tmp}/diskmodel-$release-$arch.XXXXXX")
  root=$work_dir/root
  echo "$check_name: making a $release $arch root from $archive in $root"
  # debootstrap checks the Release file's signature with the machine's Debian keyring. Its own
  # lines show how the half minute of fetching and unpacking goes.
  if [ "$arch" = "$host_arch" ]; then
    run_in_session debootstrap --variant=minbase --include=git "$release" "$root" "$archive"
  else
    make_foreign_root
  fi
  write_sources "$archive" "$security"
  [ "$kind" != early-warning ] || accept_expired_release
  git clone -q --no-checkout "$source_dir" "$root/src"
  git -C "$root/src" checkout -q --detach "$commit"
  mount_root
  if [ "$arch" != "$host_arch" ]; then
    run_foreign_check
    run_foreign_guests
    [ "${ARM64_KERNEL_TESTS:-}" != yes ] || run_on_arm64_kernel
    return
  fi
  echo "$check_name: running scripts/check.sh at $commit on $release"
  run_check
}

main "$@"
