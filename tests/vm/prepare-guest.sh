#!/bin/sh
# Prepares what the emulated-disk guests boot: Debian's kernel with the
# storage modules they load, and an initramfs holding busybox, the real
# hwinfo and smartctl, and the program under test.
#
# Usage: prepare-guest.sh fetch-kernel [--arch ARCH] CACHE_DIR
#        prepare-guest.sh initramfs [--arch ARCH] [--sysroot DIR] CACHE_DIR PROGRAM OUT_DIR
#   fetch-kernel  downloads the kernel package that linux-image-FLAVOUR (the
#                 architecture's kernel in scripts/architectures) depends
#                 on now and keeps its image and the guest's modules in
#                 CACHE_DIR/vm-test/kernel/ARCH/ (the only step that needs
#                 the network; nothing is fetched again while that package
#                 stays the current one)
#   initramfs     writes OUT_DIR/vmlinuz (a link to the fetched kernel),
#                 OUT_DIR/initrd.img and OUT_DIR/arch (OUT_DIR made if
#                 missing), built from busybox-static, hwinfo and smartctl
#                 with their libraries and data as the root DIR holds them
#                 (cached in CACHE_DIR/vm-test/) and PROGRAM, whose
#                 libraries come from DIR too (packed on every call)
#   --arch ARCH   the guest's Debian architecture, one with guests in
#                 scripts/architectures (default:
#                 this machine's); apt must know ARCH's packages, e.g. after
#                 dpkg --add-architecture ARCH and apt-get update, or through
#                 APT_CONFIG with APT::Architectures
#   --sysroot DIR a Debian root of ARCH with busybox-static, hwinfo and
#                 smartmontools installed (default: /); its libraries are
#                 found through its own ld.so.conf, never the host's ldd
#
# Environment:
#   CI          when "true", missing prerequisites fail instead of skip
#   APT_CONFIG  as for apt: another release's kernel comes from an apt setup
#               whose sources name that release
#
# Exit status: 0 done, 1 failed (or a prerequisite is missing under CI=true),
# 2 usage error, 77 skipped (prerequisites missing, or no guests for ARCH).
#
# Paths here hold no blanks: the functions pass lists as words and lines.

set -eu

SELF=$(realpath "$0")
HERE=$(dirname "$SELF")
# fail, require_tools and skip: 77 (CTest's "skipped"), or a failure under
# CI=true. Their messages go to standard error: standard output carries the
# values that functions print for their callers.
# shellcheck source=scripts/check-common.sh
. "$HERE/../../scripts/check-common.sh"

# The storage drivers the guest loads, as a stock system would load them all
# (drivers for absent hardware bind to nothing); their dependencies come
# along. Those a kernel has built in count as present and are not loaded.
# The initramfs carries the rest to the guest as /etc/guest-modules.
# ata_piix is the PC's IDE, only where scripts/architectures says "ide".
guest_modules() {
  piix=ata_piix
  [ "$(arch_fact "$1" guests)" = ide ] || piix=
  echo ahci $piix sd_mod sr_mod sg nvme virtio_pci virtio_blk virtio_scsi \
    megaraid_sas sym53c8xx xhci_pci usb_storage uas sdhci_pci mmc_block
}

# Data files hwinfo (libhd) and smartctl read when present; copied if the
# root has them so the guest tools behave as they do there.
TOOL_DATA="/usr/share/hwinfo /var/lib/hardware /usr/share/smartmontools
  /var/lib/smartmontools/drivedb /etc/smart_drivedb.h"

usage() {
  echo "usage: $0 fetch-kernel [--arch ARCH] CACHE_DIR" >&2
  echo "       $0 initramfs [--arch ARCH] [--sysroot DIR] CACHE_DIR PROGRAM OUT_DIR" >&2
  exit 2
}
log() { echo "vm-test: $*" >&2; }

# Prints the column $2 of the architecture $1's line in scripts/architectures.
arch_fact() { python3 "$HERE/../../scripts/architectures.py" get "$1" "$2"; }

# Prints the path in the root of the program $1, searched in the folders of
# a Debian PATH with the sbin ones (where hwinfo and smartctl are), or skips
# naming the package $2.
find_in_root() {
  for fr_dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    if [ -f "$SYSROOT$fr_dir/$1" ] && [ -x "$SYSROOT$fr_dir/$1" ]; then
      echo "$fr_dir/$1"
      return 0
    fi
  done
  skip "$1 not found in ${SYSROOT:-/} (install $2 there)"
}

# Prints the busybox the guest runs, a path in the root; the initramfs is
# built around Debian's busybox-static, since a dynamically linked one would
# need its own libraries in the guest.
find_guest_busybox() {
  gb_busybox=$(find_in_root busybox busybox-static)
  if readelf -l "$SYSROOT$gb_busybox" | grep -q 'program interpreter'; then
    skip "$SYSROOT$gb_busybox is not statically linked (install busybox-static)"
  fi
  echo "$gb_busybox"
}

# Prints the busybox this machine runs for depmod and cpio (any build).
find_host_busybox() {
  command -v busybox || skip "busybox not found (package busybox-static)"
}

# Prints the only one of the paths $@ that exists (unmatched patterns stay
# as they are, and do not), or fails.
only_existing() {
  oe_found='' oe_count=0
  for oe_path; do
    [ -e "$oe_path" ] || continue
    oe_found=$oe_path oe_count=$((oe_count + 1))
  done
  [ "$oe_count" = 1 ] && echo "$oe_found"
}

# ---------------------------------------------------------------------------
# The kernel, cached per kernel package and module list. Only the kernel
# image and the modules the guest needs are kept (the unpacked package is
# ~400 MB). kernel/ARCH/current names the one the initramfs step uses.
# ---------------------------------------------------------------------------

# Prints the packages of ARCH that the package $1 of ARCH depends on and
# whose names match the awk pattern $2, without apt's ":ARCH" (it adds one
# for a foreign architecture). Prints nothing when apt-cache does not know
# the package (exit status 100).
depends_matching() {
  { apt-cache depends "$1:$ARCH" 2>/dev/null || true; } |
    awk -v pattern="$2" '$1 == "Depends:" && $2 ~ pattern { sub(/:.*/, "", $2); print $2 }'
}

# Whatever linux-image-FLAVOUR currently depends on, so the test follows
# Debian's updates instead of a version frozen here.
current_kernel_package() { depends_matching "linux-image-$FLAVOUR" '^linux-image-[0-9]' | head -n 1; }

# Prints the module names of the module paths, one a line, on standard input:
# a name is its file's, with "_" for "-" (sdhci-pci.ko is sdhci_pci).
module_names() { sed 's|.*/||; s|\.ko$||; s|-|_|g'; }

# Prints the wanted modules that the kernel of the module tree $1 has built
# in (modules.builtin lists them by path, as if they were files).
builtin_modules() {
  [ -f "$1/modules.builtin" ] || return 0
  bm_names=" $(module_names <"$1/modules.builtin" | tr '\n' ' ')"
  for bm_module in $GUEST_MODULES; do
    case $bm_names in *" $bm_module "*) echo "$bm_module" ;; esac
  done
}

# Prints the modules of the tree $1 that the guest loads: the modules $2...
# (named as module_names names them) and everything modules.dep says they
# need, as paths inside the tree.
module_closure() {
  mc_tree=$1
  shift
  awk -v want="$*" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
    { key = $1; sub(/:$/, "", key); name = key; sub(/.*\//, "", name); sub(/\.ko$/, "", name)
      gsub(/-/, "_", name)
      if (name in wanted) for (i = 1; i <= NF; i++) { f = $i; sub(/:$/, "", f); print f } }
  ' "$mc_tree/modules.dep" | sort -u
}

# Kernels may ship their modules compressed (trixie's as .ko.xz); busybox's
# depmod and modprobe read only plain .ko files, so the ones in the tree $1
# are unpacked here.
decompress_modules() {
  for dm_ext in xz zst gz; do
    [ -n "$(find "$1" -name "*.ko.$dm_ext" -print -quit)" ] || continue
    case $dm_ext in
      xz) dm_tool="xz -d" ;;
      zst) dm_tool="zstd -d -q --rm" ;;
      gz) dm_tool="gzip -d" ;;
    esac
    require_tools "${dm_tool%% *}"
    # shellcheck disable=SC2086  # the tool and its options, split on purpose
    find "$1" -name "*.ko.$dm_ext" -print0 | xargs -0 -r -n 64 -P "$(nproc)" $dm_tool
  done
}

# Downloads the package $1 into the folder $2 and unpacks it into $2/x.
unpack_package() {
  # Downloading as root into a private directory: tell apt not to switch
  # to its sandbox user, which could not write there.
  if ! (cd "$2" && apt-get download -q -o APT::Sandbox::User=root "$1:$ARCH" >/dev/null); then
    skip "could not download $1"
  fi
  for up_deb in "$2"/*.deb; do
    dpkg-deb -x "$up_deb" "$2/x"
    rm -f "$up_deb"
  done
}

# Prints the packages of a split kernel that the package $1 depends on: the
# image, the modules and the files that describe them.
kernel_parts() { depends_matching "$1" '^linux-(binary|modules|base)-[0-9]'; }

# Downloads and unpacks the package $2 in the folder $4, and leaves the
# kernel image, the needed modules, the kernel version and the module lists
# in the new folder $3; $1 is the busybox whose depmod runs.
extract_kernel() {
  ek_busybox=$1 ek_package=$2 ek_dest=$3 ek_tmp=$4
  unpack_package "$ek_package" "$ek_tmp"
  # From Debian 14 on, linux-image-VERSION is empty and depends on
  # linux-binary-VERSION (the image), linux-modules-VERSION and
  # linux-base-VERSION (modules.builtin among its files).
  if [ ! -e "$ek_tmp/x/boot" ]; then
    for ek_part in $(kernel_parts "$ek_package"); do unpack_package "$ek_part" "$ek_tmp"; done
  fi
  # Bookworm's package keeps the modules in lib/modules, trixie's in
  # usr/lib/modules (merged /usr); the image is in boot/ up to trixie, and
  # beside the modules from Debian 14 on.
  ek_vmlinuz=$(only_existing "$ek_tmp"/x/boot/vmlinuz-* "$ek_tmp"/x/usr/lib/modules/*/vmlinuz) ||
    fail "unexpected layout of $ek_package"
  ek_moddir=$(only_existing "$ek_tmp"/x/lib/modules/* "$ek_tmp"/x/usr/lib/modules/*) ||
    fail "unexpected layout of $ek_package"
  ek_kver=$(basename "$ek_moddir")
  mv "$ek_vmlinuz" "$ek_tmp/vmlinuz"
  # depmod -b BASE wants the tree in BASE/lib/modules.
  mkdir -p "$ek_tmp/m/lib/modules"
  mv "$ek_moddir" "$ek_tmp/m/lib/modules/"
  ek_tree=$ek_tmp/m/lib/modules/$ek_kver
  decompress_modules "$ek_tree"
  # The package ships no modules.dep (depmod runs at install time).
  "$ek_busybox" depmod -b "$ek_tmp/m" "$ek_kver"

  ek_builtin=" $(builtin_modules "$ek_tree" | tr '\n' ' ')"
  ek_load=
  for ek_module in $GUEST_MODULES; do
    case $ek_builtin in *" $ek_module "*) ;; *) ek_load="$ek_load $ek_module" ;; esac
  done
  # shellcheck disable=SC2086  # one word per module on purpose
  module_closure "$ek_tree" $ek_load >"$ek_tmp/modules"
  module_names <"$ek_tmp/modules" >"$ek_tmp/module-names"
  for ek_module in $ek_load; do
    grep -qx "$ek_module" "$ek_tmp/module-names" ||
      fail "$ek_package has no module $ek_module, neither built in nor as a file"
  done
  mkdir -p "$ek_dest/modules/$ek_kver"
  (cd "$ek_tree" && xargs cp --parents -t "$ek_dest/modules/$ek_kver/" <"$ek_tmp/modules")
  mv "$ek_tmp/vmlinuz" "$ek_dest/vmlinuz"
  echo "$ek_kver" >"$ek_dest/kver"
  # shellcheck disable=SC2086  # one line per module on purpose
  printf '%s\n' $ek_load >"$ek_dest/load-modules"
  echo "$GUEST_MODULES" >"$ek_dest/guest-modules"
  touch "$ek_dest/complete"
}

# Whether the folder $1 holds a complete kernel with the modules of today's
# list.
kernel_is_usable() {
  [ -f "$1/complete" ] && [ -f "$1/load-modules" ] &&
    [ "$(cat "$1/guest-modules" 2>/dev/null)" = "$GUEST_MODULES" ]
}

# Fetches the current kernel into the cache $1 unless it is there already.
fetch_kernel() {
  require_tools apt-get apt-cache dpkg-deb
  fk_busybox=$(find_host_busybox)
  fk_package=$(current_kernel_package)
  [ -n "$fk_package" ] ||
    skip "apt-cache does not know linux-image-$FLAVOUR:$ARCH (run apt-get update; for another architecture, see --arch)"

  fk_kernels=$1/kernel/$ARCH
  mkdir -p "$fk_kernels"
  if kernel_is_usable "$fk_kernels/$fk_package"; then
    log "$fk_package is already fetched"
  else
    log "fetching $fk_package"
    fk_tmp=$(mktemp -d "$1/kernel-tmp.XXXXXX")
    trap 'rm -rf "$fk_tmp"' EXIT
    extract_kernel "$fk_busybox" "$fk_package" "$fk_tmp/k" "$fk_tmp"
    rm -rf "${fk_kernels:?}/$fk_package"
    mv "$fk_tmp/k" "$fk_kernels/$fk_package"
    rm -rf "$fk_tmp"
    trap - EXIT
  fi
  ln -sfn "$fk_package" "$fk_kernels/current.new"
  mv -T "$fk_kernels/current.new" "$fk_kernels/current"
  # Kernels that linux-image-FLAVOUR no longer depends on are of no further use.
  for fk_old in "$fk_kernels"/linux-image-*; do
    [ "$fk_old" = "$fk_kernels/$fk_package" ] || rm -rf "$fk_old"
  done
}

# ---------------------------------------------------------------------------
# Initramfs, in two parts that the kernel unpacks one after the other:
#   base-KEY.cpio.gz  busybox, hwinfo, smartctl, their libraries and data,
#                     the modules, their list and /init; cached, rebuilt when
#                     any input changes
#   the program part  the program and its libraries; packed on every call
# ---------------------------------------------------------------------------

# Prints the folders that the dynamic loader of the root searches, as its
# ld.so.conf file $1 (a path in the root) and the files it includes name
# them.
loader_conf_dirs() {
  [ -f "$SYSROOT$1" ] || return 0
  while read -r lc_line; do
    case $lc_line in
      include\ *)
        # shellcheck disable=SC2086  # the pattern is meant to expand
        for lc_conf in $SYSROOT${lc_line#include }; do
          (loader_conf_dirs "${lc_conf#"$SYSROOT"}")
        done ;;
      /*) echo "$lc_line" ;;
    esac
  done <"$SYSROOT$1"
}

# Prints the shared libraries (and loader) that the executables $@ (paths
# on this machine) need, all the way down, each once, as paths in the root;
# nothing for static ones. The root's own loader paths find them, so a root
# of another architecture serves as well as this machine's.
lib_closure() {
  lib_dirs=$(loader_conf_dirs /etc/ld.so.conf; printf '%s\n' /lib /usr/lib)
  lib_seen=' '
  while [ $# -gt 0 ]; do
    lib_file=$1
    shift
    lib_interp=$(readelf -l "$lib_file" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
    for lib_needed in $lib_interp $(readelf -d "$lib_file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      case $lib_needed in
        /*) lib_found=$lib_needed ;;
        *)
          lib_found=
          for lib_dir in $lib_dirs; do
            [ -e "$SYSROOT$lib_dir/$lib_needed" ] && { lib_found=$lib_dir/$lib_needed; break; }
          done
          [ -n "$lib_found" ] || fail "no $lib_needed for $lib_file in ${SYSROOT:-/}" ;;
      esac
      case $lib_seen in *" $lib_found "*) continue ;; esac
      lib_seen="$lib_seen$lib_found "
      echo "$lib_found"
      set -- "$@" "$SYSROOT$lib_found"
    done
  done
}

# Debian's merged /usr layout (/lib -> usr/lib, ...) in the tree $1, so the
# library paths are valid in the guest. Both initramfs parts need it: the
# kernel would replace the /lib symlink of the first by a directory "lib" of
# the second.
make_skeleton() {
  mkdir -p "$1/usr/bin" "$1/usr/sbin" "$1/usr/lib" "$1/usr/lib64"
  for ms_dir in bin sbin lib lib64; do ln -s "usr/$ms_dir" "$1/$ms_dir"; done
}

# Copies the files of the root listed on standard input (paths in it, one a
# line) into the tree $1 at the same paths, following symlinks so the guest
# gets regular files (its /lib layout may differ from the root's).
install_files() {
  while IFS= read -r if_file; do
    mkdir -p "$1$(dirname "$if_file")"
    cp -L "$SYSROOT$if_file" "$1$if_file"
  done
}

# Packs the tree $2 as a gzip-compressed newc cpio archive $3 with the
# busybox $1.
pack() {
  (cd "$2" && find . -mindepth 1 | LC_ALL=C sort | "$1" cpio -o -H newc 2>/dev/null) |
    gzip -6 >"$3"
}

# Fills the tree $3 with everything of the base part: the kernel in $2, the
# guest's busybox $4 and the files of the root listed in $5; $1 is the
# busybox whose depmod runs.
fill_base() {
  fb_kver=$(cat "$2/kver")
  make_skeleton "$3"
  mkdir -p "$3/usr/local/bin" "$3/proc" "$3/sys" "$3/dev" "$3/etc" "$3/root" "$3/bb"
  mkdir -m 1777 "$3/tmp"
  # Busybox applets live in /bb, not /usr/bin: hwinfo runs /usr/bin/lsscsi
  # and other tools by absolute path, and busybox's look-alikes there would
  # change what it reports compared with a stock Debian system. The guest
  # makes their links itself, as this machine may not run its busybox.
  cp "$SYSROOT$4" "$3/bb/busybox"
  ln -s /bb/busybox "$3/usr/bin/sh"
  install_files "$3" <"$5"
  mkdir -p "$3/lib/modules"
  cp -r "$2/modules/$fb_kver" "$3/lib/modules/"
  "$1" depmod -b "$3" "$fb_kver"
  cp "$2/load-modules" "$3/etc/guest-modules"
  # A plain user for the unprivileged case; the disks stay root's (0600).
  printf 'root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/:/bin/sh\n' >"$3/etc/passwd"
  printf 'root:x:0:\ntester:x:1000:\n' >"$3/etc/group"
  install -m 0755 "$HERE/guest-init.sh" "$3/init"
}

# Prints the path of the base part for the kernel in $2, in the cache $3,
# built if needed with the busybox $1.
base_part() {
  bp_busybox=$(find_guest_busybox)
  bp_hwinfo=$(find_in_root hwinfo hwinfo)
  bp_smartctl=$(find_in_root smartctl smartmontools)
  bp_inputs=$(mktemp "$3/base-inputs.XXXXXX")
  trap 'rm -f "$bp_inputs"' EXIT
  {
    printf '%s\n' "$bp_hwinfo" "$bp_smartctl"
    lib_closure "$SYSROOT$bp_hwinfo" "$SYSROOT$bp_smartctl"
    for bp_data in $TOOL_DATA; do
      [ -e "$SYSROOT$bp_data" ] || continue
      find "$SYSROOT$bp_data" -type f | LC_ALL=C sort | sed "s|^$SYSROOT||"
    done
  } >"$bp_inputs"

  # Everything that goes into the base part, hashed, names the cached file.
  bp_key=$( {
    readlink -f "$2"
    sha256sum "$HERE/guest-init.sh" "$SELF" "$SYSROOT$bp_busybox" | awk '{ print $1 }'
    sed "s|^|$SYSROOT|" "$bp_inputs" | xargs sha256sum | awk '{ print $1 }'
  } | sha256sum | cut -c1-16)
  bp_base=$3/base-$bp_key.cpio.gz
  if [ ! -f "$bp_base" ]; then
    log "building the initramfs base"
    bp_tmp=$(mktemp -d "$3/base-tmp.XXXXXX")
    trap 'rm -f "$bp_inputs"; rm -rf "$bp_tmp"' EXIT
    fill_base "$1" "$2" "$bp_tmp/root" "$bp_busybox" "$bp_inputs"
    pack "$1" "$bp_tmp/root" "$bp_tmp/base.cpio.gz"
    mv "$bp_tmp/base.cpio.gz" "$bp_base"
    rm -rf "$bp_tmp"
    # Bases for older inputs are of no further use.
    for bp_old in "$3"/base-*.cpio.gz; do
      [ "$bp_old" = "$bp_base" ] || rm -f "$bp_old"
    done
  fi
  rm -f "$bp_inputs"
  trap - EXIT
  echo "$bp_base"
}

# Packs the program $2 as /usr/local/bin/diskmodel with its libraries into
# $3/program.cpio.gz with the busybox $1.
program_part() {
  pp_root=$3/program-root
  make_skeleton "$pp_root"
  mkdir -p "$pp_root/usr/local/bin"
  install -m 0755 "$2" "$pp_root/usr/local/bin/diskmodel"
  lib_closure "$2" >"$3/program-libs"
  install_files "$pp_root" <"$3/program-libs"
  pack "$1" "$pp_root" "$3/program.cpio.gz"
  rm -rf "$pp_root" "$3/program-libs"
}

# Builds the guest of the program $2 in the folder $3, its parts cached in
# $1/vm-test.
build_initramfs() {
  bi_cache=$1/vm-test
  bi_kdir=$bi_cache/kernel/$ARCH/current
  # A guest left from an earlier call must not be booted if this one stops.
  rm -f "$3/initrd.img" "$3/vmlinuz" "$3/arch"
  require_tools readelf gzip sha256sum
  bi_fetch="the test EmulatedDisks.FetchGuestKernel fetches it:"
  bi_fetch="$bi_fetch ctest --test-dir $1 -R EmulatedDisks, or $SELF fetch-kernel --arch $ARCH $1"
  [ -f "$bi_kdir/complete" ] || skip "no guest kernel in $bi_cache/kernel/$ARCH ($bi_fetch)"
  kernel_is_usable "$bi_kdir" ||
    skip "the guest kernel in $bi_cache/kernel/$ARCH was fetched for another module list ($bi_fetch)"
  bi_busybox=$(find_host_busybox)
  bi_base=$(base_part "$bi_busybox" "$bi_kdir" "$bi_cache")
  program_part "$bi_busybox" "$2" "$3"
  # Concatenated gzip'd cpio archives form one valid initramfs.
  cat "$bi_base" "$3/program.cpio.gz" >"$3/initrd.img"
  rm -f "$3/program.cpio.gz"
  ln -sfn "$(readlink -f "$bi_kdir/vmlinuz")" "$3/vmlinuz"
  echo "$ARCH" >"$3/arch"
  log "kernel $(cat "$bi_kdir/kver")"
}

main() {
  [ $# -ge 1 ] || usage
  step=$1
  shift
  ARCH=$(dpkg --print-architecture) SYSROOT=
  while [ $# -gt 0 ]; do
    case $1 in
      --arch) [ $# -ge 2 ] || usage; ARCH=$2; shift 2 ;;
      --sysroot)
        [ "$step" = initramfs ] || usage
        [ $# -ge 2 ] || usage
        SYSROOT=$(realpath "$2")
        shift 2 ;;
      *) break ;;
    esac
  done
  [ "$SYSROOT" != / ] || SYSROOT=
  # scripts/architectures says which architectures have guests; on the others there is nothing
  # to prepare.
  guests=$(arch_fact "$ARCH" guests) || exit 2
  [ "$guests" != no ] || skip "no guests for the architecture $ARCH (scripts/architectures)"
  FLAVOUR=$(arch_fact "$ARCH" kernel)
  GUEST_MODULES=$(guest_modules "$ARCH")
  [ $# -ge 1 ] || usage
  mkdir -p "$1/vm-test"
  cache_root=$(realpath "$1")
  case $step in
    fetch-kernel)
      [ $# = 1 ] || usage
      fetch_kernel "$cache_root/vm-test" ;;
    initramfs)
      [ $# = 3 ] || usage
      if [ ! -f "$2" ] || [ ! -x "$2" ]; then
        echo "not an executable file: $2" >&2
        exit 2
      fi
      mkdir -p "$3"
      build_initramfs "$cache_root" "$(realpath "$2")" "$(realpath "$3")" ;;
    *) usage ;;
  esac
}

main "$@"
