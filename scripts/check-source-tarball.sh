#!/bin/sh
# Makes the source tarball (what `--target package_source` makes) from a configured build folder
# and checks it as someone who downloads it would use it: it holds exactly the files that git
# tracks, under diskmodel-VERSION/, sorted by name and owned by 0/0, so that no machine or user
# shows in it; made again a few seconds later it has the same bytes; and
# unpacked outside any git checkout it configures, builds and runs with the Quick start's
# commands, and makes a tarball of the same files again.
#
# usage: scripts/check-source-tarball.sh BUILD_DIR VERSION [WORK_DIR]
#        (WORK_DIR defaults to BUILD_DIR/source-tarball-check and is emptied first)
#
# Outside a git checkout it skips with status 77 (CTest's SKIP_RETURN_CODE), as there is no
# list of tracked files to compare with; in CI (CI=true) it fails instead.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh
build_dir=$1
version=$2
work_dir=${3:-$build_dir/source-tarball-check}
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
top=diskmodel-$version

# Makes the tarball with the source package settings of build folder $1 into folder $2.
make_tarball() {
  quietly "$cpack" --config "$1/CPackSourceConfig.cmake" -B "$2"
  [ -f "$2/$top.tar.gz" ] || fail "cpack made no $top.tar.gz in $2"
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

  make_tarball "$build_dir" "$work_dir/first"
  tarball=$work_dir/first/$top.tar.gz
  outside=$(tar -tzf "$tarball" | grep -v "^$top/") || true
  [ -z "$outside" ] || fail "entries outside $top/: $outside"
  owners=$(tar -tvzf "$tarball" | awk '{ print $2 }' | sort -u)
  [ "$owners" = 0/0 ] || fail "the tarball's entries are owned by $owners, not 0/0"
  tar -tzf "$tarball" >"$work_dir/order"
  LC_ALL=C sort -c "$work_dir/order" || fail "the tarball's entries are not sorted by name"
  git ls-files | LC_ALL=C sort >"$work_dir/tracked"
  files_of "$tarball" >"$work_dir/packed"
  diff -u "$work_dir/tracked" "$work_dir/packed" >&2 || fail "the tarball's files are not the tracked files (- tracked, + packed)"
  echo "$top.tar.gz: $(wc -l <"$work_dir/packed") files, the tracked ones"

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
    make_tarball build/release "$work_dir/from-tarball"
  )
  files_of "$work_dir/from-tarball/$top.tar.gz" >"$work_dir/repacked"
  diff -u "$work_dir/tracked" "$work_dir/repacked" >&2 || fail "a tarball made in the unpacked tree holds other files (- tracked, + packed)"
  echo "a tarball made in the unpacked tree holds the same files"
  echo "check-source-tarball: ok"
}

main
