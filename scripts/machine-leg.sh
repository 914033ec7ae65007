# shellcheck shell=sh disable=SC2154 # arch, host_arch, root, cross, work_dir and the facts are the sourcing script's
# The leg of an architecture that scripts/architectures runs as a whole emulated machine. Its
# programs would run here only under qemu-user, which is no test of them (a failed exec is
# reported as a start that exited 127, RLIMIT_AS is not applied, qemu writes on stderr for a
# child that was killed) and compiles twenty times slower. So an amd64 root of the release, with
# its cross compiler, builds for it: the package, which it checks (scripts/check-deb.sh), and the
# dev and asan builds of the tests. The architecture's root installs the package and runs it and
# the real-tools test under qemu-user; the emulated-disk guests, where the architecture has them,
# run the program the package holds; then the root boots as a whole emulated machine on the
# release's kernel (scripts/run-in-machine.py), which runs the dev tests and the asan fault rows.

# Installs here what the leg needs: mmdebstrap, the architecture's qemu-system, and the test
# command's packages where it has guests, which are configured here.
prepare_machine_leg() {
  needs="mmdebstrap $fact_package arch-test binfmt-support qemu-user-static"
  [ "$fact_guests" = no ] || needs="$needs and the test command's (scripts/install-deps.sh test)"
  say "the $release $arch leg needs on this machine: $needs"
  install_missing mmdebstrap mmdebstrap
  install_missing "$fact_qemu" "$fact_package"
  [ "$fact_guests" = no ] || scripts/install-deps.sh test
  prepare_emulation
}

# Lets mmdebstrap and chroot run the architecture's programs through qemu-user-static's
# binfmt_misc handler, which binfmt-support enables (and mounts binfmt_misc for); arch-test says
# whether the machine runs them. In a container, qemu-user-static's install script imports no
# format into binfmt-support's database, so the handler is imported here where it is missing.
# The handler is Debian's own, enabled at boot on a machine that runs systemd-binfmt, and left
# enabled.
prepare_emulation() {
  install_missing arch-test arch-test
  arch-test "$arch" >/dev/null 2>&1 && return 0
  install_missing update-binfmts binfmt-support
  [ -e "/usr/share/binfmts/$fact_binfmt" ] || install_package qemu-user-static
  if update-binfmts --display "$fact_binfmt" >/dev/null 2>&1; then
    update-binfmts --enable "$fact_binfmt" || true
  else
    say "importing $fact_binfmt into binfmt-support's formats, which qemu-user-static's install did not"
    update-binfmts --import "$fact_binfmt"
  fi
  arch-test "$arch" >/dev/null 2>&1 ||
    fail "this machine runs no $arch programs, even through $fact_binfmt (update-binfmts --display $fact_binfmt says how it stands): binfmt_misc must be mounted at /proc/sys/fs/binfmt_misc, and a container's host must let it register handlers"
  say "$arch programs run through binfmt-support's $fact_binfmt"
}

# Makes the architecture's root and the amd64 root that builds for it. The first runs what is
# built for it: the package's tools, CTest (cmake) and what the test suites run besides the
# shell's tools (valgrind where Debian has it, the asan build's runtime libraries), and
# busybox-static, which the machine and the guests take from the root. The second holds the
# release's cross compiler, the architecture's libraries the builds link, and what the package
# checks need (dpkg-shlibdeps and file for CPack, lintian, hardening-check).
make_foreign_roots() {
  packages="hwinfo smartmontools cmake busybox-static"
  [ "$fact_valgrind" = no ] || packages="$packages valgrind"
  [ "$fact_asan" = no ] || packages="$packages libasan8 libubsan1"
  make_root_with_mmdebstrap "$root" "$arch" "$packages" "a minbase $arch root with $packages"
  packages="git cmake make python3 g++-$fact_gnu libgtest-dev:$arch libstdc++6:$arch dpkg-dev file lintian devscripts"
  make_root_with_mmdebstrap "$cross" "$host_arch,$arch" "$packages" \
    "a minbase $host_arch root that builds for $arch, with $packages" no-security
}

# The amd64 root, with the architecture's root's /src mounted on its own, cross-builds and checks
# the package and builds the dev and asan presets for the machine, with the release's compiler,
# libraries and dpkg-shlibdeps. Then the architecture's root installs the package with apt, runs
# it from PATH and runs the real-tools test on it. (scripts/check-package.sh would build it once
# more, for what is the same on any architecture: the manual page and the removal.)
run_foreign_check() {
  mount_root "$cross"
  mkdir -p "$cross/src"
  mount --bind "$root/src" "$cross/src"
  for_arch="DEB_HOST_ARCH=$arch CMAKE_TOOLCHAIN_FILE=/src/cmake/cross.cmake"
  run_with_ticks "scripts/check-deb.sh: the package built for $arch four times, hardening-check, lintian" \
    run_in "$cross" "$for_arch scripts/check-deb.sh"
  run_with_ticks "the test builds for $arch (scripts/check-on-machine.sh build $fact_valgrind $fact_asan)" \
    run_in "$cross" "$for_arch scripts/check-on-machine.sh build $fact_valgrind $fact_asan"
  # shellcheck disable=SC2016 # the root's shell expands the command line
  run_with_ticks "the package installed with apt and run from PATH, and the real-tools test on it" run_in "$root" \
    'cp build/deb-check/plain-1/src/build/release/diskmodel_*.deb /tmp/ &&
      apt-get install -y -q /tmp/diskmodel_*.deb && (cd / && diskmodel) &&
      bash tests/realtools/run-realtools-test.sh "$(command -v diskmodel)"'
}

# Boots the emulated-disk guests of the architecture here with the root's busybox, hwinfo,
# smartctl and libraries and the installed package's program: a build folder of the commit,
# configured here, runs their tests. This machine's apt fetches the guests' kernel, the
# release's, through the root's sources and package lists.
run_foreign_guests() {
  if [ "$fact_guests" = no ]; then
    say "no emulated-disk guests: scripts/architectures gives $arch none"
    return 0
  fi
  cat >"$work_dir/apt.conf" <<CONF
Dir "$root/";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
CONF
  say "configuring the emulated-disk tests for $arch guests in $work_dir/guests"
  cmake -S "$root/src" -B "$work_dir/guests" --preset ci -DDISKMODEL_GUEST_ARCH="$arch" \
    -DDISKMODEL_GUEST_SYSROOT="$root" -DDISKMODEL_GUEST_PROGRAM="$root/usr/bin/diskmodel" >/dev/null
  run_with_ticks "the emulated-disk tests on $arch guests" run_in_session env APT_CONFIG="$work_dir/apt.conf" \
    ctest --test-dir "$work_dir/guests" -R '^EmulatedDisks[.]' -j 4 --output-on-failure
}

# The roots unmounted, the architecture's root boots as a whole emulated machine that runs the
# dev tests and the asan build's fault rows.
run_on_machine() {
  unmount_under "$work_dir"
  [ -z "$(mounts_under "$work_dir")" ] || fail "the roots are still mounted and $root cannot boot"
  run_with_ticks "the dev tests and the asan fault rows (asan $fact_asan) on an $arch kernel" run_in_session \
    python3 "$root/src/scripts/run-in-machine.py" "$arch" "$root" "cd /src && scripts/check-on-machine.sh test $fact_asan"
}

run_machine_leg() {
  make_foreign_roots
  write_sources
  clone_commit
  mount_root "$root"
  run_foreign_check
  run_foreign_guests
  run_on_machine
}
