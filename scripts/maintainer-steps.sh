# shellcheck shell=sh disable=SC2154 # root, builder, tarball, version and logs are the sourcing script's
# The steps of scripts/check-debian-maintainer.sh: the root's release, the build user's and root's
# commands in the root, the source unpacked as a maintainer has it, and the checks of a build.

# The release this machine's apt installs from: its first suite that is no updates or security one.
machine_release() {
  # shellcheck disable=SC2016 # $(...) is apt's format syntax, not the shell's
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE)' |
    awk '$1 == "deb" && $2 !~ /-/ { print $2; exit }'
}

# Runs command line $2 in folder $1 of the root as the build user, with no network, no home, no
# terminal and nothing of this environment but a PATH; further arguments are variables to set.
as_builder() {
  dir=$1 line=$2
  shift 2
  run_in_session unshare --net chroot --userspec="$builder:$builder" "$root" /usr/bin/env -i \
    PATH=/usr/bin:/bin HOME=/nonexistent LOGNAME=builder USER=builder "$@" \
    /bin/sh -c "cd $dir && $line" </dev/null
}

# Runs command line $1 in the root as root, with the network, for apt and autopkgtest.
as_root() {
  run_in_session chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1" </dev/null
}

# Unpacks the tarball in the root's folder /build/$1 as the .orig.tar.gz beside the unpacked
# tree, with the maintainer's debian/ in it and packaging/copyright as its copyright.
unpack_source() {
  dir=$root/build/$1
  mkdir -p "$dir"
  cp "$tarball" "$dir/diskmodel_$version.orig.tar.gz"
  tar -xzf "$tarball" -C "$dir"
  cp -R packaging/debian-example/debian "$dir/diskmodel-$version/"
  cp packaging/copyright "$dir/diskmodel-$version/debian/copyright"
}

# The files of unpacked tree $1 outside debian/ and the build folders, with their checksums.
upstream_files() {
  (cd "$1" && find . -path ./debian -prune -o -path './obj-*' -prune -o -type f -print |
    LC_ALL=C sort | xargs sha256sum)
}

# Runs command $2... with its output in log file $1 alone, for run_with_ticks, whose progress
# lines stay on standard output.
logged() {
  file=$1
  shift
  "$@" >"$file" 2>&1
}

# Builds the source in the root's /build/$1 with dpkg-buildpackage, DEB_BUILD_OPTIONS $2, its
# output in $logs/$3.log.
build_package() {
  run_with_ticks "dpkg-buildpackage in /build/$1 (DEB_BUILD_OPTIONS=$2), as user $builder, no network" \
    logged "$logs/$3.log" as_builder "/build/$1/diskmodel-$version" "dpkg-buildpackage -us -uc" \
    "DEB_BUILD_OPTIONS=$2" || {
    tail -n 60 "$logs/$3.log" >&2
    fail "dpkg-buildpackage failed in /build/$1 (the whole output: $logs/$3.log)"
  }
}

# Fails unless the compile line of src/mainTest.cpp in build log $1 carries each flag once.
check_flags_once() {
  line=$(grep -e '-c [^ ]*src/mainTest.cpp' "$1" | head -n 1)
  [ -n "$line" ] || fail "no compile line of src/mainTest.cpp in $1"
  for flag in -Wdate-time -D_FORTIFY_SOURCE=2; do
    count=$(printf '%s\n' "$line" | tr ' ' '\n' | grep -cx -e "$flag") || true
    [ "$count" = 1 ] || fail "$flag is $count times on the compile line: $line"
  done
  echo "the compile lines carry -Wdate-time and -D_FORTIFY_SOURCE=2 once"
}
