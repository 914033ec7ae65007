#!/bin/sh
# Boots an arm64 Debian root directory as the root filesystem of a whole emulated arm64 machine
# (qemu-system-aarch64 -M virt, software emulation) and runs a shell command there as root.
# qemu-user is no test of arm64: it runs arm64 programs on this machine's kernel, whose process,
# signal and memory-limit behaviour the tests are about, and it has faults of its own. Here the
# kernel is Debian's arm64 one.
#
# Usage: run-in-arm64-machine.sh ROOT COMMAND
#   ROOT     an arm64 Debian root directory (debootstrap) with apt's package lists; nothing may
#            be mounted in it while the machine runs
#   COMMAND  run by /bin/sh -c in the machine, from /, with standard input /dev/null
#
# The command's standard output and error come to standard output as it runs; the kernel's
# messages go to a log that is shown when the machine ends without the command's exit status.
# The exit status is the command's (1 when the machine failed, 130 or 143 when interrupted).
#
# The kernel is Debian's linux-image-arm64 for the root's release, downloaded (not installed) with
# the root's apt and kept, with busybox-static, in ROOT/var/cache/arm64-machine/.
#
# Environment:
#   ARM64_MACHINE_CPUS     virtual CPUs (2)
#   ARM64_MACHINE_MEMORY   memory in MiB (4096: the asan build's links and tests fit)
#   CI, FUZZ_SECONDS       passed on to the command when set
#   DISKMODEL_TIMEOUT_SCALE  passed on to the command, 10 unless set: the tests' TIMEOUTs are
#                          multiplied by it when the command configures a build
set -eu

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/check-common.sh
. "$here/check-common.sh"

# The machine's own modules: the root filesystem over 9p, the consoles, and what the tests
# mount (overlay). Those the kernel has built in are skipped.
machine_modules="virtio_pci virtio_console 9pnet_virtio 9p overlay"

say() {
  echo "arm64-machine: $*" >&2
}

# Downloads the packages PACKAGE... with the root's apt into the root's cache folder and unpacks
# each into a folder of its name there; prints nothing.
fetch_packages() {
  cache=$1
  shift
  mkdir -p "$root$cache"
  # apt's sandbox user could not write to the cache folder.
  if ! chroot "$root" sh -c "cd $cache && apt-get download -q -o APT::Sandbox::User=root $*" >&2; then
    chroot "$root" apt-get update -q >&2 || fail "apt-get update failed in $root"
    chroot "$root" sh -c "cd $cache && apt-get download -q -o APT::Sandbox::User=root $*" >&2 ||
      fail "could not download $* in $root"
  fi
}

# Prints the kernel package linux-image-arm64 depends on in the root's release. This machine's
# apt-cache reads the root's package lists in a second; the root's own takes ten under qemu-user.
kernel_package() {
  apt-cache -o Dir="$root/" -o APT::Architecture=arm64 -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    depends linux-image-arm64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

# Leaves in $kernel_dir the kernel image (vmlinuz), the modules the machine loads and their
# modules.dep (lib/modules/VERSION), and busybox, fetched once for each kernel package.
prepare_kernel() {
  package=$(kernel_package)
  [ -n "$package" ] || { chroot "$root" apt-get update -q >&2; package=$(kernel_package); }
  [ -n "$package" ] || fail "the root's apt knows no linux-image-arm64"
  kernel_dir=$root/var/cache/arm64-machine/$package
  [ -f "$kernel_dir/complete" ] && return 0
  say "fetching $package and busybox-static"
  rm -rf "$kernel_dir"
  fetch_packages "/var/cache/arm64-machine/$package.tmp" "$package" busybox-static
  tmp_debs=$root/var/cache/arm64-machine/$package.tmp
  mkdir -p "$kernel_dir/x"
  for deb in "$tmp_debs"/*.deb; do
    dpkg-deb -x "$deb" "$kernel_dir/x"
  done
  rm -rf "$tmp_debs"
  x=$kernel_dir/x
  mv "$x"/boot/vmlinuz-* "$kernel_dir/vmlinuz"
  mv "$x/bin/busybox" "$kernel_dir/busybox" 2>/dev/null || mv "$x/usr/bin/busybox" "$kernel_dir/busybox"
  modules=$(find "$x/lib/modules" "$x/usr/lib/modules" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | head -n 1)
  [ -n "$modules" ] || fail "$package holds no modules"
  version=$(basename "$modules")
  mkdir -p "$kernel_dir/lib/modules"
  mv "$modules" "$kernel_dir/lib/modules/$version"
  rm -rf "$x"
  tree=$kernel_dir/lib/modules/$version
  keep_needed_modules "$tree"
  # The package leaves modules.dep to depmod at installation; busybox's runs here under qemu-user.
  "$kernel_dir/busybox" depmod -b "$kernel_dir" "$version"
  touch "$kernel_dir/complete"
}

# Leaves in the module tree TREE the modules the machine loads and those they need, unpacked
# (busybox's modprobe reads plain .ko files only; trixie's are .ko.xz), and removes the rest.
# Modules the kernel has built in are not looked for.
keep_needed_modules() {
  find "$1" -name '*.ko*' | sort >"$work/all-modules"
  : >"$work/kept-modules"
  wanted=$machine_modules
  while [ -n "$wanted" ]; do
    next=""
    for name in $wanted; do
      pattern=$(echo "$name" | sed 's/[-_]/[-_]/g')
      grep -q "/$pattern\.ko\$" "$1/modules.builtin" && continue
      file=$(grep "/$pattern\.ko[.a-z]*\$" "$work/all-modules" | head -n 1)
      [ -n "$file" ] || fail "the kernel has no module $name, neither built in nor as a file"
      grep -qxF "$file" "$work/kept-modules" && continue
      echo "$file" >>"$work/kept-modules"
      case $file in
        *.ko.xz) xz -dc "$file" >"${file%.xz}" ;;
        *.ko) ;;
        *) fail "cannot unpack the module $file" ;;
      esac
      # A module's dependencies are in its .modinfo, "depends=A,B" among strings ending in NUL.
      next="$next $(tr '\0' '\n' <"${file%.xz}" | sed -n 's/^depends=//p' | tr ',' ' ')"
    done
    wanted=$next
  done
  sort "$work/kept-modules" | comm -23 "$work/all-modules" - | xargs -r rm -f
  grep '\.xz$' "$work/kept-modules" | xargs -r rm -f
}

# Writes the initramfs $work/initrd: busybox, the modules, an init that mounts the root and hands
# over to the runner, and the runner with the command.
make_initramfs() {
  fs=$work/initramfs
  mkdir -p "$fs/bin" "$fs/proc" "$fs/sys" "$fs/dev" "$fs/newroot" "$fs/machine"
  cp "$kernel_dir/busybox" "$fs/bin/busybox"
  cp -R "$kernel_dir/lib" "$fs/lib"
  printf '%s\n' "$command" >"$fs/machine/command"
  : >"$fs/machine/environment"
  for name in CI FUZZ_SECONDS DISKMODEL_TIMEOUT_SCALE; do
    eval "value=\${$name-}"
    # shellcheck disable=SC2154 # value is set by the eval
    [ -n "$value" ] && printf '%s=%s\n' "$name" "$value" >>"$fs/machine/environment"
  done
  echo "$machine_modules" >"$fs/machine/modules"
  cat >"$fs/init" <<'EOF'
#!/bin/busybox sh
# Mounts the root directory over 9p and hands over to the runner, which the root keeps in /run.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /machine/modules); do
  grep -q "/$module.ko\$" "/lib/modules/$(uname -r)/modules.builtin" ||
    modprobe "$module" || echo "init: no module $module" >/dev/ttyAMA0
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose root /newroot ||
  { echo "init: cannot mount the root" >/dev/ttyAMA0; poweroff -f; }
mount -t tmpfs -o mode=0755 run /newroot/run
cp -R /machine /newroot/run/machine
cp /bin/busybox /newroot/run/machine/busybox
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /run/machine/busybox sh /run/machine/run
EOF
  cat >"$fs/machine/run" <<'EOF'
# The runner, process 1 of the booted root: runs the command, writes its exit status on the
# second console and powers the machine off.
bb=/run/machine/busybox
$bb mkdir -p /dev/pts /dev/shm
$bb mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
$bb ln -sf pts/ptmx /dev/ptmx
$bb mount -t tmpfs tmpfs /dev/shm
$bb mount -t tmpfs tmpfs /tmp
$bb hostname arm64-machine
$bb ip link set lo up
set --
while read -r assignment; do
  set -- "$@" "$assignment"
done </run/machine/environment
cd /
echo "arm64-machine: the command starts" >/dev/kmsg
# The output goes through a pipe, as in CI, so that no tool takes the console for a terminal.
$bb mkfifo /run/machine/output
$bb cat /run/machine/output >/dev/hvc0 &
copier=$!
$bb env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  LANG=C.UTF-8 "$@" /bin/sh -c "$($bb cat /run/machine/command)" </dev/null >/run/machine/output 2>&1
status=$?
# A process the command left behind may hold the pipe open: its output is not waited for long.
($bb sleep 10 && kill "$copier") 2>/dev/null &
wait "$copier"
echo "$status" >/dev/hvc1
$bb sync
$bb poweroff -f
EOF
  chmod +x "$fs/init"
  # busybox's cpio, run here under qemu-user: the host may have no cpio.
  (cd "$fs" && find . | "$kernel_dir/busybox" cpio -o -H newc >"$work/initrd" 2>/dev/null)
}

# Prints a line whenever the command has written nothing for 20 s, so that a caller watching for
# silence sees that the machine is still at work.
heartbeat() {
  started=$(date +%s)
  last_size=0
  last_change=$started
  while sleep 5; do
    now=$(date +%s)
    size=$(wc -c <"$work/output.log")
    if [ "$size" != "$last_size" ]; then
      last_size=$size
      last_change=$now
    elif [ $((now - last_change)) -ge 20 ]; then
      say "still running ($((now - started)) s)"
      last_change=$now
    fi
  done
}

# Ends qemu (its machine with it) and the helpers, and removes the work folder.
clean_up() {
  status=$?
  trap - EXIT INT TERM
  for pid in "$qemu" "$beater" "$reader"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}

run_machine() {
  mkfifo "$work/output"
  : >"$work/output.log"
  : >"$work/status"
  # qemu's pipe character device opens PATH.in and PATH.out when both exist.
  mkfifo "$work/output.in"
  mv "$work/output" "$work/output.out"
  tee -a "$work/output.log" <"$work/output.out" &
  reader=$!
  heartbeat &
  beater=$!
  qemu-system-aarch64 -M virt -accel tcg,thread=multi -cpu max,pauth-impdef=on \
    -smp "${ARM64_MACHINE_CPUS:-2}" -m "${ARM64_MACHINE_MEMORY:-4096}" \
    -nodefaults -display none -monitor none -no-reboot \
    -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd" \
    -append "console=ttyAMA0 panic=-1 rdinit=/init" \
    -serial "file:$work/console.log" \
    -fsdev "local,id=root,path=$root,security_model=passthrough,multidevs=remap" \
    -device virtio-9p-pci,fsdev=root,mount_tag=root \
    -device virtio-serial-pci \
    -chardev "pipe,id=output,path=$work/output" -device virtconsole,chardev=output \
    -chardev "file,id=status,path=$work/status" -device virtconsole,chardev=status \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu=$!
  wait "$qemu" || qemu_status=$?
  qemu=""
  # The reader ends when qemu closes its end of the pipe.
  exec 3<>"$work/output.out"
  exec 3>&-
  wait "$reader" || true
  kill "$beater" 2>/dev/null || true
  beater=""
  status=$(tr -d '\r\n' <"$work/status")
  case $status in
    '' | *[!0-9]*)
      say "the machine ended without the command's exit status (qemu: ${qemu_status:-0}); its console:"
      tail -n 60 "$work/console.log" >&2
      cat "$work/qemu.log" >&2
      exit 1
      ;;
    0) ;;
    *)
      # An out-of-memory kill or a kernel fault shows here; a test's own failure leaves nothing.
      sed -n '/arm64-machine: the command starts/,$p' "$work/console.log" |
        sed '1d; /reboot: Power down/d' >"$work/kernel.log"
      if [ -s "$work/kernel.log" ]; then
        say "the command failed ($status); what the kernel said meanwhile:"
        cat "$work/kernel.log" >&2
      fi
      ;;
  esac
  return "$status"
}

main() {
  [ $# -eq 2 ] || { echo "usage: $0 ROOT COMMAND" >&2; exit 2; }
  root=$(cd "$1" && pwd) || fail "no root folder $1"
  command=$2
  [ "$(id -u)" = 0 ] || skip "needs root (chroot, and 9p passing the root's owners through)"
  require_tools qemu-system-aarch64 chroot apt-cache dpkg-deb xz
  [ -x "$root/bin/sh" ] || fail "$root is no root directory"
  : "${DISKMODEL_TIMEOUT_SCALE:=10}"
  export DISKMODEL_TIMEOUT_SCALE
  work=$(mktemp -d "${TMPDIR:-/tmp}/arm64-machine.XXXXXX")
  qemu=""
  beater=""
  reader=""
  trap clean_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  prepare_kernel
  make_initramfs
  say "booting $(basename "$kernel_dir") with $root as its root"
  run_machine
}

main "$@"
