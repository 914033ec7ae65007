#!/bin/sh
# Runs docs/fleet.yml with this machine's ansible-core against the machine itself (the local
# connection) and checks the lines it writes and its exit status: with the package given it
# installs it and reports the model that diskmodel prints here, beside a host that cannot be
# reached (status 2), and alone again (status 0); run as a user without sudo it reports "no
# sudo"; with the package removed, "not installed". Any warning, deprecations included, fails
# the run, so that the playbook keeps working on the next ansible-core.
#
# usage: tests/fleet/run-fleet-test.sh [WORK_DIR]    (the build folder, default build/fleet)
#
# It installs the package (with apt-get, as the playbook does) and removes it again. It needs
# root and a machine where diskmodel is not installed yet; elsewhere it skips with status 77
# (CTest's SKIP_RETURN_CODE), and in CI (CI=true) it fails instead.
set -eu
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
source_dir=$(pwd)
work_dir=${1:-build/fleet}
cmake=${CMAKE:-cmake}
unprivileged_dir=

# Takes the package away again when a step fails after it was installed, and the unprivileged
# user's folder with it.
clean_up() {
  remove_package >>"$log" 2>&1 || true
  [ -z "$unprivileged_dir" ] || rm -rf "$unprivileged_dir"
}

# Runs the playbook as the user given (root or nobody) in folder $3 with the inventory there,
# the rest of the arguments passed on; its output goes to $work_dir/NAME.out and is shown. The
# run must exit with status $4 (2 when some host gives no report) and print no warning; deprecation warnings are switched on here whatever an
# ansible.cfg says, since the playbook's point is to run without one.
run_playbook() {
  name=$1 user=$2 folder=$3 expected_status=$4
  shift 4
  echo "== $name: ansible-playbook as $user"
  status=0
  (
    cd "$folder"
    setpriv --reuid="$user" --regid="$(id -gn "$user")" --clear-groups \
      env HOME="$folder" ANSIBLE_CONFIG="$folder/ansible.cfg" ANSIBLE_HOME="$folder/ansible" \
      ANSIBLE_REMOTE_TEMP="$folder/ansible/remote-tmp" ANSIBLE_DEPRECATION_WARNINGS=True \
      ANSIBLE_NOCOLOR=True ansible-playbook -i hosts "$folder/fleet.yml" \
      -e diskmodel_report="$folder/$name.lines" "$@"
  ) >"$work_dir/$name.out" 2>&1 </dev/null || status=$?
  cat "$work_dir/$name.out"
  [ "$status" -eq "$expected_status" ] ||
    fail "$name: ansible-playbook exited with status $status, not $expected_status"
  if grep -n 'DEPRECATION\|\[WARNING\]' "$work_dir/$name.out" >&2; then
    fail "$name: ansible-playbook printed a warning"
  fi
  cp "$folder/$name.lines" "$work_dir/$name.lines"
}

# Compares the lines a run wrote, byte for byte, with those given, one an argument.
expect_lines() {
  name=$1
  shift
  printf '%s\n' "$@" >"$work_dir/$name.expected"
  if ! cmp -s "$work_dir/$name.expected" "$work_dir/$name.lines"; then
    diff -u "$work_dir/$name.expected" "$work_dir/$name.lines" >&2 || true
    fail "$name: the playbook wrote other lines than expected"
  fi
  # The lines are printed too, as the items of the last task's message.
  for line in "$@"; do
    grep -qF "\"$line\"" "$work_dir/$name.out" || fail "$name: the playbook did not print \"$line\""
  done
  echo "$name: ok"
}

# A folder for the playbook, its inventory and ansible's files, owned by $1.
make_folder() {
  folder=$1
  mkdir -p "$folder"
  cp "$source_dir/docs/fleet.yml" "$source_dir/docs/fleet_report.py" "$folder/"
  : >"$folder/ansible.cfg"
  echo 'localhost ansible_connection=local' >"$folder/hosts"
}

main() {
  [ "$(id -u)" -eq 0 ] || skip "apt-get and the user without sudo need root"
  require_tools ansible-playbook setpriv dpkg-query apt-get
  installed && skip "diskmodel is installed already and this check would remove it"

  mkdir -p "$work_dir"
  work_dir=$(cd "$work_dir" && pwd)
  log=$work_dir/run-fleet-test.log
  : >"$log"
  ansible-playbook --version | head -n 1

  build_release_package "$work_dir/release"

  trap clean_up EXIT
  root_dir=$work_dir/root
  rm -rf "$root_dir"
  make_folder "$root_dir"
  # Nothing listens on port 1 of the loopback address: the host is refused at once.
  echo 'gone ansible_host=127.0.0.1 ansible_port=1' >>"$root_dir/hosts"
  # The unprivileged user must reach its folder, which the build folder (under root's home in
  # CI) may not let it.
  unprivileged_dir=$(mktemp -d "${TMPDIR:-/tmp}/fleet-test.XXXXXX")
  make_folder "$unprivileged_dir"
  chown -R nobody "$unprivileged_dir"
  chmod 755 "$unprivileged_dir"

  export DEBIAN_FRONTEND=noninteractive
  run_playbook install root "$root_dir" 2 -e diskmodel_deb="$deb"
  installed || fail "install: the playbook did not install diskmodel"
  model=$(cd / && diskmodel | sed -n 's/^Model: //p')
  [ -n "$model" ] || fail "diskmodel printed no Model line"
  expect_lines install "localhost: $model" "gone: unreachable"
  # Every host of the play reported: status 0, and the version installed already is kept.
  run_playbook report root "$root_dir" 0 --limit localhost -e diskmodel_deb="$deb"
  expect_lines report "localhost: $model"

  run_playbook without-sudo nobody "$unprivileged_dir" 2
  expect_lines without-sudo "localhost: no sudo"

  quietly remove_package
  run_playbook not-installed root "$root_dir" 2
  expect_lines not-installed "localhost: not installed" "gone: unreachable"

  trap - EXIT
  clean_up
  installed && fail "diskmodel is still installed"
  echo "run-fleet-test: ok"
}

main
