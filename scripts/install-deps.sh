#!/bin/sh
# Installs the Debian packages that building (`run`) or testing (`test`) diskmodel needs.
# Packages already present are not asked for again, so a second run is quick and quiet; a first
# one shows apt's progress.
set -eu

run_packages="g++ make cmake hwinfo smartmontools"
test_packages="$run_packages libgtest-dev qemu-system-x86 busybox-static groff-base dpkg-dev file lintian devscripts man-db
  clang-format clang libclang-rt-dev clang-tidy cppcheck valgrind shellcheck ansible-core"

case "${1:-}" in
  run) wanted=$run_packages ;;
  test) wanted=$test_packages ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=""
for package in $wanted; do
  if ! dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# apt's own lines show how the download and the unpacking go; a fresh machine takes a minute.
apt-get update -q
# shellcheck disable=SC2086 # the list is meant to split into words
apt-get install -y -q --no-install-recommends $missing
