#!/bin/sh
# Installs the Debian packages that diskmodel needs: `run` to build and run it, `dev` for the
# developer loop (`cmake --preset dev && cmake --build --preset dev && ctest --preset dev`), `test`
# for every test (scripts/check.sh). Packages already present are not asked for again, so a second
# run is quick and quiet; a first one shows apt's progress. With --dry-run after the tier, apt
# prints what it would install (the packages, the download and the disk space) and installs
# nothing.
#
# usage: scripts/install-deps.sh run|dev|test [--dry-run]
set -eu

run_packages="g++ make cmake hwinfo smartmontools"
# The suites (GoogleTest, valgrind), the static checks (groff for the manual page, and
# clang-format, clang-tidy, cppcheck and shellcheck, and python3 for the tests of the scripts' tables)
# and the benchmark's smoke test, which needs nothing more than the build does.
dev_packages="$run_packages libgtest-dev valgrind clang-format clang-tidy cppcheck shellcheck groff-base python3"
# And the ci preset's tests (the package, the source tarball, the qemu guests, the fleet playbook
# and its sshd hosts), the asan build's and the fuzz build's (clang and its sanitizer runtime); git
# for the source tarball, which is `git archive` of the commit checked out.
test_packages="$dev_packages qemu-system-x86 busybox-static dpkg-dev file lintian devscripts man-db
  ansible-core openssh-server openssh-client sudo iproute2 procps clang libclang-rt-dev git"

case "${1:-}" in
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

missing=""
for package in $wanted; do
  if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed; then
    missing="$missing $package"
  fi
done
if [ -z "$missing" ]; then
  [ -z "$dry_run" ] || echo "install-deps: nothing to install"
  exit 0
fi

if [ -n "$dry_run" ]; then echo "install-deps: would install:$missing"; else echo "install-deps: installing:$missing"; fi
export DEBIAN_FRONTEND=noninteractive
# apt's own lines show how the download and the unpacking go; a fresh machine takes a minute.
apt-get update -q
if [ -n "$dry_run" ]; then
  # apt answers "no" to its own question after its summary of sizes, which a simulation (-s)
  # leaves out; its "Abort." and status 1 are that answer, any other status a failure.
  # shellcheck disable=SC2086 # the list is meant to split into words
  apt-get install --assume-no -q --no-install-recommends $missing || [ $? -eq 1 ]
  exit 0
fi
# shellcheck disable=SC2086 # the list is meant to split into words
apt-get install -y -q --no-install-recommends $missing
