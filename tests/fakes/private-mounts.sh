#!/bin/sh
# Runs a command in a mount namespace of its own, after the mounts before `--`; they end with the
# namespace. Needs root.
#   private-mounts.sh [--bind SOURCE TARGET | --tmpfs TARGET | --overlay LOWER TARGET]... -- COMMAND...
#   --overlay lays LOWER over TARGET's own files, read-only.
set -eu

main() {
  if [ "${1-}" != --inside ]; then
    exec unshare --mount --propagation private sh "$0" --inside "$@"
  fi
  shift
  while [ "$1" != -- ]; do
    case $1 in
      --bind)
        mount --bind "$2" "$3"
        shift 3
        ;;
      --tmpfs)
        mount -t tmpfs tmpfs "$2"
        shift 2
        ;;
      --overlay)
        mount -t overlay overlay -o "lowerdir=$2:$3" "$3"
        shift 3
        ;;
      *) exit 2 ;;
    esac
  done
  shift
  exec "$@"
}

main "$@"
