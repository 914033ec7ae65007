#!/bin/sh
# Builds the release Debian package, installs it with apt-get (which brings in hwinfo and
# smartmontools), runs `diskmodel` from PATH and finds its manual page, then removes the package
# again. What can be checked without installing (lintian, hardening, reproducibility) is
# check-deb.sh's.
#
# usage: scripts/check-package.sh [WORK_DIR]    (the build folder, default build/package)
#
# It needs root and a machine where diskmodel is not installed yet; elsewhere it skips with
# status 77 (CTest's SKIP_RETURN_CODE), and in CI (CI=true) it fails instead.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
source_dir=$(pwd)
work_dir=${1:-build/package}
cmake=${CMAKE:-cmake}

# Takes the package away again when a step fails after it was installed.
remove() {
  remove_package >>"$log" 2>&1 || true
}

main() {
  [ "$(id -u)" -eq 0 ] || skip "apt-get needs root"
  installed && skip "diskmodel is installed already and this check would remove it"

  mkdir -p "$work_dir"
  work_dir=$(cd "$work_dir" && pwd)
  log=$work_dir/check-package.log
  : >"$log"

  build_release_package "$work_dir"
  dpkg-deb -I "$deb"
  dpkg-deb -c "$deb"

  echo "== apt-get install"
  export DEBIAN_FRONTEND=noninteractive
  # Minimal images may keep dpkg from unpacking manual pages (a path-exclude in dpkg.cfg.d); this
  # package's page is let through, as `man diskmodel` is part of what is checked.
  trap remove EXIT
  quietly apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    -o DPkg::Options::=--path-include=/usr/share/man/man1/diskmodel.1.gz "$deb"
  installed || fail "apt-get did not install diskmodel"

  echo "== diskmodel from PATH"
  program=$(command -v diskmodel) || fail "diskmodel is not on PATH"
  [ "$program" = /usr/bin/diskmodel ] || fail "diskmodel on PATH is $program, not the package's /usr/bin/diskmodel"
  status=0
  (cd / && diskmodel) >"$work_dir/output" || status=$?
  cat "$work_dir/output"
  [ "$status" -eq 0 ] || fail "diskmodel exited with status $status"
  [ "$(wc -l <"$work_dir/output")" -eq 2 ] || fail "diskmodel did not write exactly two lines"
  [ "$(tail -c 1 "$work_dir/output" | od -An -c | tr -d ' ')" = '\n' ] || fail "the report line has no line feed"
  [ "$(sed -n 1p "$work_dir/output")" = "Hello World!" ] || fail "line 1 is not the greeting"
  sed -n 2p "$work_dir/output" | grep -q '^Model: ' || fail "line 2 does not start with 'Model: '"

  echo "== man diskmodel"
  page=$(man -w diskmodel) || fail "man -w finds no page for diskmodel"
  [ "$page" = /usr/share/man/man1/diskmodel.1.gz ] || fail "man -w diskmodel gives $page"
  warnings=$(MANWIDTH=80 man --warnings diskmodel 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man diskmodel warns: $warnings"
  MANWIDTH=80 man diskmodel | grep -q 'report the model name of the first disk drive' || fail "man diskmodel shows no NAME line"
  echo "$page"

  echo "== apt-get remove"
  trap - EXIT
  quietly remove_package
  installed && fail "diskmodel is still installed"
  [ ! -e /usr/bin/diskmodel ] || fail "/usr/bin/diskmodel is left behind"
  echo "check-package: ok"
}

main
