#!/bin/sh
# Makes the source tarball (target source_tarball, `git archive` of the commit checked out) in a
# configured build folder and checks it as someone who downloads it would use it: it holds
# exactly the files of that commit, under diskmodel-VERSION/, sorted by name, owned by 0/0, with
# modes 644 or 755 (folders 755) whatever the umask, so that no machine or user shows in it; made
# again a few seconds later it has the same bytes; and unpacked outside any git checkout it
# configures, builds and runs with the Quick start's commands, and refuses to make a tarball of
# itself, since it has no git to make one with.
#
# usage: scripts/check-source-tarball.sh BUILD_DIR VERSION [WORK_DIR]
#        (WORK_DIR defaults to BUILD_DIR/source-tarball-check and is emptied first)
#
# Outside a git checkout it skips with status 77 (CTest's SKIP_RETURN_CODE), as there is no
# commit to make the tarball of; in CI (CI=true) it fails instead.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
build_dir=$1
version=$2
work_dir=${3:-$build_dir/source-tarball-check}
cmake=${CMAKE:-cmake}
top=diskmodel-$version

# Makes the tarball in build folder $1 and moves it into folder $2.
make_tarball() {
  quietly "$cmake" --build "$1" --target source_tarball
  [ -f "$1/$top.tar.gz" ] || fail "the source_tarball target made no $top.tar.gz in $1"
  mkdir -p "$2"
  mv "$1/$top.tar.gz" "$2/"
}

# The files (not folders) of tarball $1, with the top folder taken off, sorted.
files_of() {
  tar -tzf "$1" | sed -n "s|^$top/||p" | grep -v -e '^$' -e '/$' | LC_ALL=C sort
}

main() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout"
  rm -rf "$work_dir"
  mkdir -p "$work_dir"
  work_dir=$(cd "$work_dir" && pwd)
  log=$work_dir/check-source-tarball.log
  : >"$log"

  # Another umask than git's default (002), which would give 664 and 775 if the target's did not win.
  (umask 002 && make_tarball "$build_dir" "$work_dir/first")
  tarball=$work_dir/first/$top.tar.gz
  outside=$(tar -tzf "$tarball" | grep -v "^$top/") || true
  [ -z "$outside" ] || fail "entries outside $top/: $outside"
  owners=$(tar --numeric-owner -tvzf "$tarball" | awk '{ print $2 }' | sort -u)
  [ "$owners" = 0/0 ] || fail "the tarball's entries are owned by $owners, not 0/0"
  modes=$(tar -tvzf "$tarball" | awk '{ print $1 }' | sort -u | tr '\n' ' ')
  [ "$modes" = "-rw-r--r-- -rwxr-xr-x drwxr-xr-x " ] || fail "the tarball's entries have the modes $modes"
  tar -tzf "$tarball" >"$work_dir/order"
  LC_ALL=C sort -c "$work_dir/order" || fail "the tarball's entries are not sorted by name"
  git ls-tree -r --name-only HEAD | LC_ALL=C sort >"$work_dir/tracked"
  files_of "$tarball" >"$work_dir/packed"
  diff -u "$work_dir/tracked" "$work_dir/packed" >&2 || fail "the tarball's files are not the commit's (- commit, + packed)"
  echo "$top.tar.gz: $(wc -l <"$work_dir/packed") files, those of the commit checked out"

  sleep 2
  make_tarball "$build_dir" "$work_dir/again"
  cmp "$tarball" "$work_dir/again/$top.tar.gz" || fail "made again, the tarball has other bytes"
  echo "made again, the same bytes: $(sha256sum <"$tarball" | cut -d' ' -f1)"

  # Unpacked where no git checkout encloses it, so that nothing can lean on git.
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  tar -xzf "$tarball" -C "$unpacked"
  (
    cd "$unpacked/$top"
    export GIT_CEILING_DIRECTORIES="$unpacked"
    git rev-parse --git-dir >/dev/null 2>&1 && fail "$unpacked/$top is inside a git checkout"
    quietly "$cmake" --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
    quietly "$cmake" --build --preset release
    first_line=$(build/release/diskmodel 2>/dev/null | head -n 1)
    [ "$first_line" = "Hello World!" ] || fail "the program built from the tarball printed '$first_line' first"
    echo "built from the tarball, the program prints: $first_line"
    if "$cmake" --build build/release --target source_tarball >"$work_dir/from-tarball.log" 2>&1; then
      fail "the unpacked tree, which has no git, made a source tarball"
    fi
    grep -q 'made by git archive, in a git checkout' "$work_dir/from-tarball.log" ||
      fail "the unpacked tree's source_tarball target failed without saying why: $(cat "$work_dir/from-tarball.log")"
    echo "in the unpacked tree, source_tarball says it needs a git checkout"
  )
  echo "check-source-tarball: ok"
}

main
