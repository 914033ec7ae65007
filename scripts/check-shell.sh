#!/bin/sh
# Fails when shellcheck finds anything in the project's shell scripts: every *.sh file, and
# every other file whose first line starts sh, bash or dash (.ci/run). In a git checkout these
# are the tracked files and new ones not yet added; outside one, every file but those in build/.
set -eu
cd "$(dirname "$0")/.."
shellcheck=${SHELLCHECK:-shellcheck}
# shellcheck source=scripts/check-common.sh
. scripts/check-common.sh

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'
  fi
}

# Keeps the names, one a line on standard input, of the files that are shell scripts. A file
# deleted but not yet staged is still listed by git; it has nothing to check.
keep_scripts() {
  while IFS= read -r file; do
    [ -f "$file" ] || continue
    case $file in
      *.sh) echo "$file" ;;
      *) head -n 1 -- "$file" |
        grep -Eq '^#![[:space:]]*[^[:space:]]*/(env[[:space:]]+)?(sh|bash|dash)([[:space:]]|$)' &&
        echo "$file" ;;
    esac
  done
}

main() {
  scripts=$(list_files | keep_scripts | sort -u) || true
  [ -n "$scripts" ] || fail "no shell scripts found"

  # One argument a name, so that a name with a blank stays whole.
  set --
  while IFS= read -r script; do
    set -- "$@" "$script"
  done <<EOF
$scripts
EOF

  if ! "$shellcheck" --external-sources -- "$@"; then
    fail "shellcheck finds the problems above (a finding that is no problem gets an inline
    '# shellcheck disable=SCxxxx # reason' on the line before)"
  fi
  echo "$check_name: $# scripts pass shellcheck"
}

main "$@"
