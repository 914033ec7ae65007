# shellcheck shell=sh disable=SC2154 # log, cmake and source_dir are the sourcing script's
# What the check scripts share: messages under the script's name, a skip that CI turns into a
# failure, a skip for missing commands, steps whose output is shown only when they fail, and the
# package built, found installed and removed. The script sets `log` before its first `quietly`.

check_name=$(basename "$0" .sh)

fail() {
  echo "$check_name: $*" >&2
  exit 1
}

# Exit status 77 is CTest's SKIP_RETURN_CODE; in CI (CI=true) a check that cannot run fails.
# The message goes to standard error, as fail's does, since a script's standard output may carry
# values for its caller.
skip() {
  [ "${CI:-}" = true ] && fail "$*"
  echo "$check_name: skipped: $*" >&2
  exit 77
}

# Skips unless every command named is found on PATH. (No loop variable: a caller's own would be
# overwritten, as sh has no local.)
require_tools() {
  while [ $# -gt 0 ]; do
    command -v "$1" >/dev/null || skip "$1 not found"
    shift
  done
}

# Runs a step with its output kept in the log, shown only when the step fails.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    fail "failed: $*"
  fi
}

# Succeeds when the diskmodel package is installed on this machine.
installed() {
  dpkg-query -W -f='${db:Status-Status}\n' diskmodel 2>/dev/null | grep -qx installed
}

# Builds the release preset of the sources in $source_dir in folder $1 with the CMake $cmake and
# makes its Debian package, whose path it leaves in `deb`.
build_release_package() {
  echo "== release build and package in $1"
  quietly "$cmake" -S "$source_dir" -B "$1" --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  quietly "$cmake" --build "$1" --parallel "$(nproc)"
  rm -f "$1"/diskmodel_*.deb
  quietly "$cmake" --build "$1" --target package
  set -- "$1"/diskmodel_*.deb
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    fail "expected one diskmodel_*.deb, found: $*"
  fi
  # shellcheck disable=SC2034 # the sourcing script reads it
  deb=$1
}

# Removes the diskmodel package from this machine.
remove_package() {
  apt-get remove -y -qq -o DPkg::Lock::Timeout=300 diskmodel
}
