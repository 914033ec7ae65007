#!/bin/sh
# Builds the release Debian package the way a distribution receives it and checks what a
# distribution checks: each build case twice, from its own copy of the tracked sources in folders
# of different names, seconds apart, under different umasks, must give the same .deb bytes; its
# files carry the date of the changelog's top entry; hardening-check finds PIE, a stack protector,
# read-only relocations, immediate binding, and branch protection where scripts/architectures
# names it; Depends names libstdc++6; `lintian --pedantic -I` says nothing. No root, no changes.
#
# usage: scripts/check-deb.sh [WORK_DIR]    (default build/deb-check; emptied first)
#
# Without lintian, hardening-check (devscripts) or dpkg-shlibdeps it skips with status 77
# (CTest's SKIP_RETURN_CODE); in CI (CI=true) it fails instead.
set -eu
cd "$(dirname "$0")/.."
architectures=$(pwd)/scripts/architectures.py
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
source_dir=$(pwd)
work_dir=${1:-build/deb-check}
cmake=${CMAKE:-cmake}

# The build cases: a name and the CXXFLAGS the builder passes. Debug information is where a
# build folder's path would show, since the build ID covers it and outlives the strip.
build_cases='plain -
debug-info -g'

# Copies the files git tracks (or, outside a checkout, the tree but its build folders) to $1.
copy_sources() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 tar -cf -) | tar -xf - -C "$1"
  else
    tar -cf - --exclude=./build . | tar -xf - -C "$1"
  fi
}

# Builds the package from a fresh copy of the sources in $1 with CXXFLAGS $2 and prints its path.
# The builder sets nothing else: no SOURCE_DATE_EPOCH, no other flags.
build_package() {
  copy_sources "$1"
  (
    cd "$1"
    unset SOURCE_DATE_EPOCH CFLAGS CPPFLAGS LDFLAGS
    CXXFLAGS=$2
    export CXXFLAGS
    quietly "$cmake" --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    quietly "$cmake" --build --preset release
    quietly "$cmake" --build --preset release --target package
  )
  set -- "$1"/build/release/diskmodel_*.deb
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    fail "expected one diskmodel_*.deb, found: $*"
  fi
  echo "$1"
}

# Builds case $1 twice, in folders whose paths differ in name and length, the second time with
# another umask, and compares the bytes.
check_reproducible() {
  name=$1 cxxflags=$2
  [ "$cxxflags" = - ] && cxxflags=
  first=$(umask 022 && build_package "$work_dir/$name-1/src" "$cxxflags")
  # Sources copied and packages made in another second: a time that leaks in shows.
  sleep 2
  second=$(umask 002 && build_package "$work_dir/$name-2/another-source-folder" "$cxxflags")
  cmp "$first" "$second" || fail "$name: two builds of the same sources differ"
  echo "$name: two builds give the same bytes: $(sha256sum <"$first" | cut -d' ' -f1)"
}

# Without a SOURCE_DATE_EPOCH every file in the package is dated as the changelog's top entry.
check_dates() {
  entry_date=$(sed -n 's/^ -- .*>  //p' packaging/changelog | head -n 1)
  expected=$(TZ=UTC0 date -d "$entry_date" '+%Y-%m-%d %H:%M:%S')
  dates=$(dpkg-deb --fsys-tarfile "$1" | TZ=UTC0 tar -tv --full-time | awk '{ print $4, $5 }' | sort -u)
  [ "$dates" = "$expected" ] || fail "the package's files are dated $dates, not $expected as the changelog"
  echo "files dated $expected, as the changelog's top entry"
}

check_hardening() {
  tree=$work_dir/unpacked
  rm -rf "$tree"
  dpkg-deb -x "$1" "$tree"
  report=$(hardening-check "$tree/usr/bin/diskmodel") || true
  echo "$report"
  for feature in 'Position Independent Executable' 'Stack protected' 'Read-only relocations' 'Immediate binding'; do
    printf '%s\n' "$report" | grep -qx " $feature: yes" || fail "hardening-check: not '$feature: yes'"
  done
  package_arch=$(dpkg-deb -f "$1" Architecture)
  signs=$("$architectures" get "$package_arch" signs) || fail "no line for $package_arch in scripts/architectures"
  [ "$signs" = - ] || check_branch_protection "$tree/usr/bin/diskmodel" "$report" "$package_arch" "$signs"
  return 0
}

# Where scripts/architectures names an instruction that signs a return address (column "signs"),
# the program is built with -mbranch-protection=standard, as Debian's own programs there are since
# Debian 13, whose hardening-check asks for its marks, BTI and PAC ("Branch Protection"; elsewhere
# it says "no", which has no meaning there). Debian 12's has no such line, and there the program
# cannot carry the marks: the linker keeps them only when every object has them, and Debian 12's
# C start files have none. So there the code is read: functions that sign their return address
# (that instruction, $4 of the architecture $3) are what the flag makes.
check_branch_protection() {
  if printf '%s\n' "$2" | grep -q '^ Branch Protection:'; then
    printf '%s\n' "$2" | grep -qx ' Branch Protection: yes' || fail "hardening-check: not 'Branch Protection: yes'"
  else
    # The architecture's own objdump, also where the package was cross-built.
    objdump=$("$architectures" get "$3" gnu)-objdump
    command -v "$objdump" >/dev/null || fail "no $objdump (package binutils)"
    signed=$("$objdump" -d "$1" | grep -cw "$4") || true
    [ "$signed" -gt 0 ] || fail "$objdump -d: no function signs its return address ($4)"
    echo "$objdump -d: $signed functions sign their return address ($4)"
  fi
}

# The C++ runtime is a shared library of the system, so its security updates reach the program.
check_depends() {
  depends=$(dpkg-deb -f "$1" Depends)
  echo "Depends: $depends"
  printf '%s\n' "$depends" | grep -Eq '(^|, )libstdc\+\+6( |,|$)' || fail "Depends does not name libstdc++6"
}

check_lintian() {
  # lintian reminds a root user that it would rather not run as root; that is no finding.
  findings=$(lintian --pedantic -I "$1" 2>&1 | grep -v 'running with root privileges') || true
  [ -z "$findings" ] || fail "lintian --pedantic -I reports:
$findings"
  echo "lintian --pedantic -I: nothing"
}

main() {
  # scripts/install-deps.sh test brings them all.
  require_tools lintian hardening-check dpkg-shlibdeps dpkg-parsechangelog
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  work_dir=$(cd "$work_dir" && pwd)
  log=$work_dir/check-deb.log
  : >"$log"

  echo "$build_cases" | while read -r name cxxflags; do
    check_reproducible "$name" "$cxxflags"
  done
  deb=$(echo "$work_dir"/plain-1/src/build/release/diskmodel_*.deb)
  dpkg-deb -I "$deb"
  check_dates "$deb"
  check_hardening "$deb"
  check_depends "$deb"
  check_lintian "$deb"
  echo "check-deb: ok"
}

main
