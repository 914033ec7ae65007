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
# The archive may hold a dated copy of the early-warning release (testing), whose Release file has
# expired: for that release alone apt in the root accepts it, its signature still checked.
# debootstrap checks the signature and never the date.
#
# Another architecture's root (arm64) runs its programs under qemu-user, which is no test of
# them: a failed exec is reported as a start that exited 127, RLIMIT_AS is not applied, qemu
# writes on stderr for a child that was killed. And it compiles twenty times slower. So an amd64
# root of the release, with its cross compiler, builds for arm64: the package, which it checks
# (scripts/check-deb.sh), and the dev and asan builds of the tests. The arm64 root installs the
# package and runs it and the real-tools test under qemu-user; the emulated-disk guests, on
# arm64 kernels, run the program the package holds; then the arm64 root boots as a whole
# emulated arm64 machine, which runs the dev tests and the asan fault rows on an arm64 kernel.
#
# As root, on Debian; debootstrap (for another architecture mmdebstrap, arch-test,
# qemu-user-static and qemu-system-arm) is installed when missing. The roots are made in a new
# folder under TMPDIR (/var/tmp unless set) and take some 2 GB before it is removed.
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
cross=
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

# Prints the mount points at or below folder $1, one a line, the deepest last (findmnt escapes
# blanks in them).
mounts_under() {
  findmnt -rn -o TARGET | awk -v dir="$1" '$0 == dir || index($0, dir "/") == 1' | sort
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

# Makes root folder $1 with mmdebstrap for the architectures $2 (the first the root's own, the
# others through multiarch) with the packages $3, which it says in $4. For a foreign root that
# takes half the time of a foreign debootstrap, whose second stage is a shell script that runs
# each of its many commands under qemu-user, and apt-get in the root after it: mmdebstrap
# resolves and fetches with this machine's apt, and only dpkg and the packages' scripts run in the
# root. The roots are thrown away at the end, so their dpkg need not sync each file it unpacks,
# nor unpack manual pages, documents and translations, which leaves man-db (which lintian needs)
# nothing to index; mmdebstrap keeps --dpkgopt in the root. The package lists stay for apt in the
# root and for the guests' kernel.
make_root_with_mmdebstrap() {
  dir=$1 architectures=$2 packages=$3 what=$4
  set -- --dpkgopt=force-unsafe-io
  for folder in man doc locale; do
    set -- "$@" --dpkgopt="path-exclude=/usr/share/$folder/*"
  done
  # Unlike debootstrap, mmdebstrap's apt checks the Release file's date too.
  [ "$kind" != early-warning ] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
  run_with_ticks "mmdebstrap: $what" \
    run_in_session mmdebstrap --mode=root --variant=minbase --architectures="$architectures" \
    --include="$(echo "$packages" | tr ' ' ,)" --skip=cleanup/apt/lists "$@" "$release" "$dir" \
    "deb $archive $release main" "deb $archive $release-updates main" "deb $security $release-security main"
}

# Makes the arm64 root and the amd64 root that builds for it.
make_foreign_roots() {
  install_missing mmdebstrap mmdebstrap
  install_missing arch-test arch-test
  gnu_type=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  [ -n "$gnu_type" ] || fail "dpkg-architecture knows no GNU type for $arch"
  make_root_with_mmdebstrap "$root" "$arch" "$target_packages" "a minbase $arch root with $target_packages"
  cross_list=$(echo "$cross_packages" | sed "s/@gnu@/$gnu_type/g; s/@arch@/$arch/g")
  make_root_with_mmdebstrap "$cross" "$host_arch,$arch" "$cross_list" \
    "a minbase $host_arch root that builds for $arch, with $cross_list"
}

# The arm64 root runs what is built for it: the package's tools, CTest (cmake) and what the test
# suites run besides the shell's tools (valgrind, the asan build's runtime libraries), and
# busybox-static, which the emulated-disk guests take from the root.
target_packages="hwinfo smartmontools cmake valgrind libasan8 libubsan1 busybox-static"
# The amd64 root that builds for it: the release's cross compiler, the same GCC as its arm64 g++
# (@gnu@ is the GNU type, aarch64-linux-gnu), the arm64 libraries the builds link (@arch@), and
# what the package checks need (dpkg-shlibdeps and file for CPack, lintian, hardening-check).
cross_packages="git cmake make g++-@gnu@ libgtest-dev:@arch@ libstdc++6:@arch@ dpkg-dev file lintian devscripts"

# What a foreign root checks. The amd64 root, with the arm64 root's /src mounted on its own,
# cross-builds and checks the package (scripts/check-deb.sh) and builds the dev and asan presets
# for the arm64 machine, with the release's compiler and libraries and dpkg-shlibdeps. Then the
# arm64 root installs the package with apt, runs it from PATH and runs the real-tools test on it.
# (scripts/check-package.sh would build it once more, for what is the same on any architecture:
# the manual page and the removal.)
run_foreign_check() {
  mount_root "$cross"
  mkdir -p "$cross/src"
  mount --bind "$root/src" "$cross/src"
  for_arch="DEB_HOST_ARCH=$arch CMAKE_TOOLCHAIN_FILE=/src/cmake/cross-$arch.cmake"
  run_with_ticks "scripts/check-deb.sh: the package built for $arch four times, hardening-check, lintian" \
    run_in "$cross" "$for_arch scripts/check-deb.sh"
  run_with_ticks "the dev and asan builds for $arch (scripts/check-on-arm64-kernel.sh build)" \
    run_in "$cross" "$for_arch scripts/check-on-arm64-kernel.sh build"
  # shellcheck disable=SC2016 # the root's shell expands the command line
  run_with_ticks "the package installed with apt and run from PATH, and the real-tools test on it" run_in "$root" \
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

# The test suites on an arm64 kernel rather than qemu-user's (see the top): the roots unmounted,
# the arm64 root boots as a whole emulated arm64 machine that runs the dev tests and the asan
# build's fault rows (scripts/run-in-arm64-machine.sh and scripts/check-on-arm64-kernel.sh).
run_on_arm64_kernel() {
  unmount_under "$work_dir"
  [ -z "$(mounts_under "$work_dir")" ] || fail "the roots are still mounted and $root cannot boot"
  install_missing xz xz-utils
  run_with_ticks "the dev tests and the asan fault rows on an arm64 kernel" run_in_session \
    "$root/src/scripts/run-in-arm64-machine.sh" "$root" 'cd /src && scripts/check-on-arm64-kernel.sh'
}

# Ends the session that runs, given ten seconds to end after SIGTERM, then anything else whose
# root directory is one of the roots: a process that made a session of its own is not reached through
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
    case $(readlink "$link" 2>/dev/null) in
      "$root" | "$cross") kill -KILL "$(basename "$(dirname "$link")")" 2>/dev/null || true ;;
    esac
  done
}

# Unmounts what is mounted at or below folder $1, the deepest first.
unmount_under() {
  mounts_under "$1" | sort -r | while IFS= read -r mount; do
    umount --recursive --lazy "$mount" 2>/dev/null || true
  done
}

# Ends what still runs in the roots, unmounts what is mounted there, the deepest first (debootstrap
# mounts some of its own), and removes the roots, but only once nothing is mounted below them: rm
# must never reach the machine's own /proc, /sys or /dev through them.
clean_up() {
  status=$?
  trap - EXIT INT TERM
  stop_ticks
  if [ -n "$work_dir" ]; then
    end_processes
    unmount_under "$work_dir"
    if [ -n "$(mounts_under "$work_dir")" ]; then
      echo "$check_name: still mounted, so $work_dir is left in place:" >&2
      mounts_under "$work_dir" >&2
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

run_check() {
  run_in "$root" 'exec scripts/check.sh'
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
  cross=$work_dir/cross
  echo "$check_name: making a $release $arch root from $archive in $root"
  # debootstrap checks the Release file's signature with the machine's Debian keyring. Its own
  # lines show how the half minute of fetching and unpacking goes.
  if [ "$arch" = "$host_arch" ]; then
    run_in_session debootstrap --variant=minbase --include=git "$release" "$root" "$archive"
  else
    make_foreign_roots
  fi
  write_sources "$archive" "$security"
  [ "$kind" != early-warning ] || accept_expired_release
  git clone -q --no-checkout "$source_dir" "$root/src"
  git -C "$root/src" checkout -q --detach "$commit"
  mount_root "$root"
  if [ "$arch" != "$host_arch" ]; then
    run_foreign_check
    run_foreign_guests
    run_on_arm64_kernel
    return
  fi
  echo "$check_name: running scripts/check.sh at $commit on $release"
  run_check
}

main "$@"
