#!/bin/sh
# Packages diskmodel as a Debian maintainer does, with the few lines of debian/ that
# packaging/debian-example/ keeps (debhelper compat 13, `dh $@ --buildsystem=cmake`, no override;
# debian/copyright is packaging/copyright), and checks it as Debian's archive would:
#
# - the project's source tarball (target source_tarball) is the .orig.tar.gz;
# - a fresh minbase root of this machine's release and architecture holds only build-essential,
#   debhelper, cmake and libgtest-dev; dpkg-buildpackage runs there as an ordinary user without a
#   home, a terminal or the network, and its tests pass; the sources outside debian/ and the build
#   folder are left as they were, and the compile lines carry Debian's CPPFLAGS once;
# - built again in a folder of another name (nocheck), the .deb has the same bytes;
# - lintian (pedantic; this machine's, which is the root's release's) finds no error and no
#   warning but the first upload's;
# - autopkgtest (its null backend, in the root, with the network) runs the suite of the source
#   package against the installed /usr/bin/diskmodel.
#
# usage: scripts/check-debian-maintainer.sh [--prepare] BUILD_DIR VERSION
#   --prepare   only installs what it needs on this machine (mmdebstrap, lintian), and says so
#   BUILD_DIR   a configured build folder (from the project's top), whose source_tarball target
#               makes the tarball; the logs are left in BUILD_DIR/debian-maintainer
#
# The root is made in a new folder under TMPDIR (/var/tmp unless set), some 900 MB, and removed
# at the end, also when the check fails or is interrupted.
#
# As root (mmdebstrap, chroot, mount, unshare), in a git checkout; elsewhere it skips with
# status 77 (CTest's SKIP_RETURN_CODE), and in CI (CI=true) it fails instead.
set -eu
top=$(dirname "$0")/..
# shellcheck source=scripts/check-common.sh
. "$top/scripts/check-common.sh"
# shellcheck source=scripts/root-common.sh
. "$top/scripts/root-common.sh"
# shellcheck source=scripts/leg-folder.sh
. "$top/scripts/leg-folder.sh"
# shellcheck source=scripts/maintainer-steps.sh
. "$top/scripts/maintainer-steps.sh"
canonical_tmpdir
cd "$top"
prepare_only=
[ "${1:-}" != --prepare ] || { prepare_only=yes; shift; }
build_dir=${1:-build/ci}
version=${2:-}
cmake=${CMAKE:-cmake}
arch=$(dpkg --print-architecture)
# The build user's ids in the root, which has no other user but root.
builder=1000
root=

main() {
  [ "$(id -u)" -eq 0 ] || skip "mmdebstrap, chroot, mount and unshare need root"
  if [ -n "$prepare_only" ]; then
    command -v mmdebstrap >/dev/null && command -v lintian >/dev/null && return 0
    say "installing on this machine: mmdebstrap lintian"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      -o DPkg::Lock::Timeout=900 mmdebstrap lintian
    return 0
  fi
  [ -n "$version" ] || fail "usage: $0 [--prepare] BUILD_DIR VERSION"
  require_tools mmdebstrap unshare chroot lintian
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout: no source tarball to make"
  release=$(machine_release)
  [ -n "$release" ] || fail "apt's sources name no release"
  kind=$(python3 scripts/releases.py get "$release" kind)
  archive=$(archive_of_suite "$release")
  security=$(archive_of_suite "$release-security")
  debian_version=$(sed -n '1s/^diskmodel (\([^)]*\)).*/\1/p' packaging/debian-example/debian/changelog)
  [ "${debian_version%-*}" = "$version" ] ||
    fail "packaging/debian-example/debian/changelog is at $debian_version, not at upstream $version"

  build_dir=$(cd "$build_dir" && pwd)
  logs=$build_dir/debian-maintainer
  rm -rf --one-file-system "$logs"
  mkdir -p "$logs"
  log=$logs/steps.log
  : >"$log"
  clean_up_at_exit
  make_work_dir maintainer
  # apt fetches as its user _apt, who must reach the root.
  chmod 755 "$work_dir"
  root=$work_dir/root

  quietly "$cmake" --build "$build_dir" --target source_tarball
  tarball=$build_dir/diskmodel-$version.tar.gz
  packages="build-essential debhelper cmake libgtest-dev"
  set --
  [ -n "$security" ] || set -- no-security
  make_root_with_mmdebstrap "$root" "$arch" "$packages" "a minbase $release $arch root with $packages" "$@"
  printf 'builder:x:%s:%s::/nonexistent:/bin/sh\n' "$builder" "$builder" >>"$root/etc/passwd"
  printf 'builder:x:%s:\n' "$builder" >>"$root/etc/group"
  unpack_source first
  unpack_source "second/elsewhere"
  chown -R "$builder:$builder" "$root/build"
  mount_root "$root"

  upstream_files "$root/build/first/diskmodel-$version" >"$logs/before"
  build_package first "parallel=$(nproc)" first-build
  grep -E '^[0-9]+% tests passed' "$logs/first-build.log" || fail "no CTest summary in $logs/first-build.log"
  tail -n 1 "$logs/first-build.log"
  upstream_files "$root/build/first/diskmodel-$version" >"$logs/after"
  diff -u "$logs/before" "$logs/after" >&2 ||
    fail "the build changed the sources outside debian/ and its build folder (- before, + after)"
  echo "the sources outside debian/ and the build folder are as they were"
  check_flags_once "$logs/first-build.log"

  build_package second/elsewhere "nocheck parallel=$(nproc)" second-build
  for deb in "$root/build/first/"*.deb; do
    name=$(basename "$deb")
    cmp "$deb" "$root/build/second/elsewhere/$name" || fail "$name has other bytes when built in another folder"
    echo "built twice, in /build/first and /build/second/elsewhere: $name $(sha256sum <"$deb" | cut -d' ' -f1)"
  done

  # This machine's lintian is the root's release's. It reminds a root user that it would rather
  # not run as root; that is no finding.
  lintian --pedantic -I --fail-on none "$root/build/first/diskmodel_${debian_version}_$arch.changes" \
    >"$logs/lintian.log" 2>&1 || fail "lintian failed: $(cat "$logs/lintian.log")"
  # The one warning that every package's first upload gets: its changelog closes no bug (an ITP).
  findings=$(grep -E '^[EW]: ' "$logs/lintian.log" |
    grep -v -e ' initial-upload-closes-no-bugs' -e 'running with root privileges') || true
  [ -z "$findings" ] || fail "lintian --pedantic -I reports errors or warnings: $findings"
  echo "lintian --pedantic -I: the warning initial-upload-closes-no-bugs and" \
    "$(grep -c -E '^[IP]: ' "$logs/lintian.log") information or pedantic tags"

  run_with_ticks "installing autopkgtest in the root" \
    quietly as_root "apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=900 autopkgtest"
  status=0
  run_with_ticks "autopkgtest (null backend) of the installed package" logged "$logs/autopkgtest.log" \
    as_root "autopkgtest --output-dir /build/autopkgtest /build/first/diskmodel_$debian_version.dsc \
      /build/first/diskmodel_${debian_version}_$arch.deb -- null" || status=$?
  if [ "$status" != 0 ]; then
    tail -n 60 "$logs/autopkgtest.log" >&2
    fail "autopkgtest exited with $status (the whole output: $logs/autopkgtest.log)"
  fi
  grep -E '^[0-9]+% tests passed' "$logs/autopkgtest.log" || true
  cat "$root/build/autopkgtest/summary"
  echo "check-debian-maintainer: ok ($release $arch)"
}

main "$@"
