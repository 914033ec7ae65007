#!/bin/sh
# Installs the Debian packages that diskmodel needs: `run` to build and run it, `dev` for the
# developer loop (`cmake --preset dev && cmake --build --preset dev && ctest --preset dev`), `test`
# for every test (scripts/check.sh). Packages already present are not asked for again, so a second
# run is quick and quiet; a first one shows apt's progress. With --dry-run after the tier, apt
# prints what it would install (the packages, the download and the disk space) and installs
# nothing. What depends on the machine's architecture comes from its line in
# scripts/architectures: valgrind where its column valgrind says Debian has it, and the
# emulated-disk guests' qemu-system package (its column package) where it has guests.
#
# usage: scripts/install-deps.sh run|dev|test [--dry-run]
set -eu
table="$(dirname "$0")/architectures.py"

run_packages="g++ make cmake hwinfo smartmontools"
# The suites (GoogleTest, valgrind), the static checks (groff for the manual page, and
# clang-format, clang-tidy, cppcheck and shellcheck, and python3 for the tests of the scripts' tables,
# which reads the table of architectures here too) and the benchmark's smoke test, which needs
# nothing more than the build does.
dev_packages="$run_packages libgtest-dev clang-format clang-tidy cppcheck shellcheck groff-base python3"
# And the ci preset's tests (the package, the source tarball, the maintainer's build in a root of
# its own, the qemu guests, the fleet playbook and its sshd hosts), the asan build's and the fuzz
# build's (clang and its sanitizer runtime); git for the source tarball, which is `git archive` of
# the commit checked out.
test_packages="$dev_packages busybox-static dpkg-dev file lintian devscripts man-db mmdebstrap
  ansible-core openssh-server openssh-client sudo iproute2 procps clang libclang-rt-dev git"

# Installs those of the packages named that are not installed yet, or with --dry-run says what
# installing them would take.
install_missing() {
  missing=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed; then
      missing="$missing $package"
    fi
  done
  [ -n "$missing" ] || return 0
  [ -n "$dry_run" ] && echo "install-deps: would install:$missing" || echo "install-deps: installing:$missing"
  # apt's own lines show how the download and the unpacking go; a fresh machine takes a minute.
  [ -n "${updated:-}" ] || DEBIAN_FRONTEND=noninteractive apt-get update -q
  updated=yes
  if [ -n "$dry_run" ]; then
    # apt answers "no" to its own question after its summary of sizes, which a simulation (-s)
    # leaves out; its "Abort." and status 1 are that answer, any other status a failure.
    # shellcheck disable=SC2086 # the list is meant to split into words
    apt-get install --assume-no -q --no-install-recommends $missing || [ $? -eq 1 ]
    return 0
  fi
  # shellcheck disable=SC2086 # the list is meant to split into words
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=900 $missing
}

# Prints the packages of the machine's architecture that tier $1 adds, from its line in the table.
architecture_packages() {
  if ! command -v python3 >/dev/null; then
    echo "install-deps: without python3, which the tier brings, this leaves out valgrind and the guests' qemu" >&2
    return 0
  fi
  arch=$(dpkg --print-architecture)
  if ! facts=$(python3 "$table" get "$arch" valgrind guests package 2>/dev/null); then
    echo "install-deps: scripts/architectures has no line for $arch: no valgrind, no guests" >&2
    return 0
  fi
  # shellcheck disable=SC2086 # one word a column
  set -- $facts
  [ "$1" = no ] || echo valgrind
  [ "$tier" != test ] || [ "$2" = no ] || echo "$3"
}

tier=${1:-}
case $tier in
  run) wanted=$run_packages ;;
  dev) wanted=$dev_packages ;;
  test) wanted=$test_packages ;;
  *) echo "usage: $0 run|dev|test [--dry-run]" >&2; exit 2 ;;
esac
dry_run=
case "${2:-}" in
  "") ;;
  --dry-run) dry_run=yes ;;
  *) echo "usage: $0 run|dev|test [--dry-run]" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086 # the list is meant to split into words
install_missing $wanted
[ "$tier" = run ] && exit 0
# shellcheck disable=SC2046 # one package a word
install_missing $(architecture_packages)
