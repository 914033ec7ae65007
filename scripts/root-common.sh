# shellcheck shell=sh disable=SC2154 # release, kind, archive, security, root and cross are the sourcing script's
# What scripts/check-in-debian-root.sh and its foreign legs share: progress lines with a ticker,
# commands in sessions of their own that an interrupt ends, roots made with mmdebstrap and run in.
# scripts/leg-folder.sh mounts, ends, unmounts and removes them.

started=$(date +%s)
child=
ticker=

# Prints a line of progress, with the seconds since the script started.
say() {
  echo "$check_name: [$(($(date +%s) - started)) s] $*"
}

# Runs a command in a session of its own and waits for it in the background, so that an
# interrupt is handled at once and clean_up can end the command with all that it started.
run_in_session() {
  setsid --wait "$@" &
  child=$!
  status=0
  wait "$child" || status=$?
  child=
  return "$status"
}

# Says what step $1 is, runs the rest and says every 20 s that it still runs: a build or apt's
# unpacking under qemu-user can be quiet for minutes. The ticker is a session of its own.
run_with_ticks() {
  say "$1"
  # shellcheck disable=SC2016 # the ticker's own shell expands its arguments
  setsid sh -c 'while sleep 20; do echo "$0: $1: still running"; done' "$check_name" "$1" &
  ticker=$!
  shift
  status=0
  "$@" || status=$?
  stop_ticks
  return "$status"
}

stop_ticks() {
  [ -n "$ticker" ] || return 0
  kill -TERM "-$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  ticker=
}

# Makes root folder $1 with mmdebstrap for the architectures $2 (the first the root's own, the
# others through multiarch) with the packages $3, which it says in $4. mmdebstrap resolves and
# fetches with this machine's apt, and only dpkg and the packages' scripts run in the root (under
# qemu-user for a foreign one). The roots are thrown away at the end, so their dpkg need not sync
# each file it unpacks, nor unpack manual pages, documents and translations, which leaves man-db
# (which lintian needs) nothing to index; mmdebstrap keeps --dpkgopt in the root. The package
# lists stay for apt in the root and for the machines' and guests' kernels. With a fifth argument,
# "no-security", the root has no security suite: a root of two architectures needs the same
# version of each Multi-Arch: same library (libc6) for both, and the archive may hold a security
# update for one architecture only.
make_root_with_mmdebstrap() {
  dir=$1 architectures=$2 packages=$3 what=$4 suites="deb $security $release-security main"
  [ "${5:-}" != no-security ] || suites=
  set -- --dpkgopt=force-unsafe-io
  for folder in man doc locale; do
    set -- "$@" --dpkgopt="path-exclude=/usr/share/$folder/*"
  done
  # Unlike debootstrap, mmdebstrap's apt checks the Release file's date too.
  [ "$kind" != early-warning ] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
  run_with_ticks "mmdebstrap: $what" \
    run_in_session mmdebstrap --mode=root --variant=minbase --architectures="$architectures" \
    --include="$(echo "$packages" | tr ' ' ,)" --skip=cleanup/apt/lists "$@" "$release" "$dir" \
    "deb $archive $release main" "deb $archive $release-updates main" ${suites:+"$suites"}
}

# Runs command line $2 in /src of root folder $1 as root with nothing of this environment but
# what CI decides.
run_in() {
  dir=$1 line=$2
  set -- PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "TERM=${TERM:-dumb}"
  [ -z "${CI+set}" ] || set -- "$@" "CI=$CI"
  [ -z "${FUZZ_SECONDS+set}" ] || set -- "$@" "FUZZ_SECONDS=$FUZZ_SECONDS"
  run_in_session chroot "$dir" /usr/bin/env -i "$@" /bin/sh -c "cd /src && $line"
}
