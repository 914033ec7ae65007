#!/bin/sh
# Fails when clang-format, with the repository's .clang-format, would change any C or C++ file
# in src/, tests/, bench/ or fuzz/. `clang-format -i FILE` applies the style.
set -eu
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}

folders="src tests bench fuzz"
# Tracked files and new ones not yet added; outside a git checkout, every file in the folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # shellcheck disable=SC2086 # the folder list is meant to split into words
  files=$(git ls-files --cached --others --exclude-standard -- $folders)
else
  existing=""
  for folder in $folders; do
    [ -d "$folder" ] && existing="$existing $folder"
  done
  # shellcheck disable=SC2086
  files=$([ -z "$existing" ] || find $existing -type f)
fi
# A file deleted but not yet staged is still listed by git; it has nothing to check.
files=$(printf '%s\n' "$files" | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$' | sort -u |
  while read -r file; do [ -f "$file" ] && echo "$file"; done) || true
[ -n "$files" ] || { echo "check-format: no C or C++ files found" >&2; exit 1; }

# shellcheck disable=SC2086 # file names come from the folders above and hold no blanks
if ! "$clang_format" --dry-run --Werror $files; then
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check-format: $(printf '%s\n' "$files" | wc -l) files match .clang-format"
