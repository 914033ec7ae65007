#!/usr/bin/env bash
# Prepares what the emulated-disk guests boot: Debian's kernel with the
# storage modules they load, and an initramfs holding busybox, the real
# hwinfo and smartctl, and the program under test.
#
# Usage: prepare-guest.sh fetch-kernel [--arch ARCH] CACHE_DIR
#        prepare-guest.sh initramfs [--arch ARCH] [--sysroot DIR] CACHE_DIR PROGRAM OUT_DIR
#   fetch-kernel  downloads the kernel package that linux-image-ARCH depends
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
#   --arch ARCH   the guest's Debian architecture, amd64 or arm64 (default:
#                 this machine's); apt must know ARCH's packages, e.g. after
#                 dpkg --add-architecture arm64 and apt-get update, or through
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
# 2 usage error, 77 skipped (prerequisites missing).

set -euo pipefail
shopt -s nullglob

SELF=$(realpath "${BASH_SOURCE[0]}")
HERE=$(dirname "$SELF")
readonly SELF HERE
# fail, require_tools and skip: 77 (CTest's "skipped"), or a failure under
# CI=true. Their messages go to standard error: standard output carries the
# values that functions print for their callers.
# shellcheck source=scripts/check-common.sh
. "$HERE/../../scripts/check-common.sh"

# The storage drivers the guest loads, as a stock system would load them all
# (drivers for absent hardware bind to nothing); their dependencies come
# along. Those a kernel has built in count as present and are not loaded.
# The initramfs carries the rest to the guest as /etc/guest-modules.
# ata_piix is the PC's IDE: no arm64 board has one.
guest_modules() {
    local piix=ata_piix
    [[ $1 == amd64 ]] || piix=
    echo ahci $piix sd_mod sr_mod sg nvme virtio_pci virtio_blk virtio_scsi \
        megaraid_sas sym53c8xx xhci_pci usb_storage uas sdhci_pci mmc_block
}

# Data files hwinfo (libhd) and smartctl read when present; copied if the
# root has them so the guest tools behave as they do there.
readonly TOOL_DATA=(/usr/share/hwinfo /var/lib/hardware /usr/share/smartmontools
                    /var/lib/smartmontools/drivedb /etc/smart_drivedb.h)

usage() {
    echo "usage: $0 fetch-kernel [--arch ARCH] CACHE_DIR" >&2
    echo "       $0 initramfs [--arch ARCH] [--sysroot DIR] CACHE_DIR PROGRAM OUT_DIR" >&2
    exit 2
}
log() { echo "vm-test: $*" >&2; }

# Prints the path in the root SYSROOT of the program NAME, searched in the
# folders of a Debian PATH with the sbin ones (where hwinfo and smartctl
# are), or fails.
find_in_root() {
    local d
    for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
        [[ -f $SYSROOT$d/$1 && -x $SYSROOT$d/$1 ]] && { echo "$d/$1"; return; }
    done
    skip "$1 not found in ${SYSROOT:-/} (install $2 there)"
}

# Prints the busybox the guest runs, a path in the root; the initramfs is
# built around Debian's busybox-static, since a dynamically linked one would
# need its own libraries in the guest.
find_guest_busybox() {
    local busybox
    busybox=$(find_in_root busybox busybox-static)
    if readelf -l "$SYSROOT$busybox" | grep -q 'program interpreter'; then
        skip "$SYSROOT$busybox is not statically linked (install busybox-static)"
    fi
    echo "$busybox"
}

# Prints the busybox this machine runs for depmod and cpio (any build).
find_host_busybox() {
    command -v busybox || skip "busybox not found (package busybox-static)"
}

# ---------------------------------------------------------------------------
# The kernel, cached per kernel package and module list. Only the kernel
# image and the modules the guest needs are kept (the unpacked package is
# ~400 MB). kernel/ARCH/current names the one the initramfs step uses.
# ---------------------------------------------------------------------------

# Prints the packages of ARCH that PACKAGE:ARCH depends on and whose names
# match the awk pattern PATTERN, without apt's ":ARCH" (it adds one for a
# foreign architecture). Prints nothing when apt-cache does not know the
# package (exit status 100).
depends_matching() {
    { apt-cache depends "$1:$ARCH" 2>/dev/null || true; } |
        awk -v pattern="$2" '$1 == "Depends:" && $2 ~ pattern { sub(/:.*/, "", $2); print $2 }'
}

# Whatever linux-image-ARCH currently depends on, so the test follows
# Debian's updates instead of a version frozen here.
current_kernel_package() { depends_matching "linux-image-$ARCH" '^linux-image-[0-9]' | head -n 1; }

# Prints the module names of the module paths, one a line, on standard input:
# a name is its file's, with "_" for "-" (sdhci-pci.ko is sdhci_pci).
module_names() { sed 's|.*/||; s|\.ko$||; s|-|_|g'; }

# Prints the wanted modules that the kernel of the module tree TREE has built
# in (modules.builtin lists them by path, as if they were files).
builtin_modules() {
    local names m
    [[ -f $1/modules.builtin ]] || return 0
    names=" $(module_names <"$1/modules.builtin" | tr '\n' ' ')"
    for m in "${GUEST_MODULES[@]}"; do
        [[ $names != *" $m "* ]] || echo "$m"
    done
}

# Prints the modules of the tree TREE that the guest loads: the modules
# MODULE... (named as module_names names them) and everything modules.dep
# says they need, as paths inside the tree.
module_closure() {
    local tree=$1
    shift
    awk -v want="$*" '
        BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i]] = 1 }
        { key = $1; sub(/:$/, "", key); name = key; sub(/.*\//, "", name); sub(/\.ko$/, "", name)
          gsub(/-/, "_", name)
          if (name in wanted) for (i = 1; i <= NF; i++) { f = $i; sub(/:$/, "", f); print f } }
    ' "$tree/modules.dep" | sort -u
}

# Kernels may ship their modules compressed (trixie's as .ko.xz); busybox's
# depmod and modprobe read only plain .ko files, so they are unpacked here.
decompress_modules() {
    local tree=$1 ext
    local -a tool
    for ext in xz zst gz; do
        [[ -n $(find "$tree" -name "*.ko.$ext" -print -quit) ]] || continue
        case $ext in
            xz) tool=(xz -d) ;;
            zst) tool=(zstd -d -q --rm) ;;
            gz) tool=(gzip -d) ;;
        esac
        require_tools "${tool[0]}"
        find "$tree" -name "*.ko.$ext" -print0 | xargs -0 -r -n 64 -P "$(nproc)" "${tool[@]}"
    done
}

# Downloads PACKAGE and unpacks it into TMP/x.
unpack_package() {
    local package=$1 tmp=$2 deb
    # Downloading as root into a private directory: tell apt not to switch
    # to its sandbox user, which could not write there.
    if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$package:$ARCH" >/dev/null); then
        skip "could not download $package"
    fi
    deb=("$tmp"/*.deb)
    dpkg-deb -x "${deb[0]}" "$tmp/x"
    rm -f "${deb[0]}"
}

# Prints the packages of a split kernel that PACKAGE depends on: the image,
# the modules and the files that describe them.
kernel_parts() { depends_matching "$1" '^linux-(binary|modules|base)-[0-9]'; }

# Downloads and unpacks PACKAGE, and leaves the kernel image, the needed
# modules, the kernel version and the module lists in the new directory DEST.
extract_kernel() {
    local busybox=$1 package=$2 dest=$3 tmp=$4 part
    unpack_package "$package" "$tmp"
    # From Debian 14 on, linux-image-VERSION is empty and depends on
    # linux-binary-VERSION (the image), linux-modules-VERSION and
    # linux-base-VERSION (modules.builtin among its files).
    if [[ ! -e $tmp/x/boot ]]; then
        for part in $(kernel_parts "$package"); do unpack_package "$part" "$tmp"; done
    fi
    # Bookworm's package keeps the modules in lib/modules, trixie's in
    # usr/lib/modules (merged /usr); the image is in boot/ up to trixie, and
    # beside the modules from Debian 14 on.
    local vmlinuz=("$tmp"/x/boot/vmlinuz-* "$tmp"/x/usr/lib/modules/*/vmlinuz)
    local moddirs=("$tmp"/x/lib/modules/* "$tmp"/x/usr/lib/modules/*)
    (( ${#vmlinuz[@]} == 1 && ${#moddirs[@]} == 1 )) || fail "unexpected layout of $package"
    local kver tree
    kver=$(basename "${moddirs[0]}")
    mv "${vmlinuz[0]}" "$tmp/vmlinuz"
    # depmod -b BASE wants the tree in BASE/lib/modules.
    mkdir -p "$tmp/m/lib/modules"
    mv "${moddirs[0]}" "$tmp/m/lib/modules/"
    tree=$tmp/m/lib/modules/$kver
    decompress_modules "$tree"
    # The package ships no modules.dep (depmod runs at install time).
    "$busybox" depmod -b "$tmp/m" "$kver"

    local builtin load=() mods m
    builtin=" $(builtin_modules "$tree" | tr '\n' ' ')"
    for m in "${GUEST_MODULES[@]}"; do
        [[ $builtin == *" $m "* ]] || load+=("$m")
    done
    mapfile -t mods < <(module_closure "$tree" "${load[@]}")
    for m in "${load[@]}"; do
        printf '%s\n' "${mods[@]}" | module_names | grep -qx "$m" ||
            fail "$package has no module $m, neither built in nor as a file"
    done
    mkdir -p "$dest/modules/$kver"
    (cd "$tree" && cp --parents "${mods[@]}" "$dest/modules/$kver/")
    mv "$tmp/vmlinuz" "$dest/vmlinuz"
    echo "$kver" >"$dest/kver"
    printf '%s\n' "${load[@]}" >"$dest/load-modules"
    echo "${GUEST_MODULES[*]}" >"$dest/guest-modules"
    touch "$dest/complete"
}

# Whether DIR holds a complete kernel with the modules of today's list.
kernel_is_usable() {
    [[ -f $1/complete && -f $1/load-modules &&
       $(cat "$1/guest-modules" 2>/dev/null) == "${GUEST_MODULES[*]}" ]]
}

fetch_kernel() {
    local cache=$1 busybox package
    require_tools apt-get apt-cache dpkg-deb
    busybox=$(find_host_busybox)
    package=$(current_kernel_package)
    [[ -n $package ]] ||
        skip "apt-cache does not know linux-image-$ARCH:$ARCH (run apt-get update; for another architecture, see --arch)"

    local kernels=$cache/kernel/$ARCH
    mkdir -p "$kernels"
    if kernel_is_usable "$kernels/$package"; then
        log "$package is already fetched"
    else
        log "fetching $package"
        local tmp
        tmp=$(mktemp -d "$cache/kernel-tmp.XXXXXX")
        # shellcheck disable=SC2064  # the directory is known now
        trap "rm -rf '$tmp'" EXIT
        extract_kernel "$busybox" "$package" "$tmp/k" "$tmp"
        rm -rf "${kernels:?}/$package"
        mv "$tmp/k" "$kernels/$package"
        rm -rf "$tmp"
        trap - EXIT
    fi
    ln -sfn "$package" "$kernels/current.new"
    mv -T "$kernels/current.new" "$kernels/current"
    # Kernels that linux-image-ARCH no longer depends on are of no further use.
    local old
    for old in "$kernels"/linux-image-*; do
        [[ $old == "$kernels/$package" ]] || rm -rf "$old"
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
# ld.so.conf FILE (and the files it includes) names them.
loader_conf_dirs() {
    local line f
    [[ -f $SYSROOT$1 ]] || return 0
    while read -r line; do
        case $line in
            include\ *)
                # shellcheck disable=SC2086  # the pattern is meant to expand
                for f in $SYSROOT${line#include }; do loader_conf_dirs "${f#"$SYSROOT"}"; done ;;
            /*) echo "$line" ;;
        esac
    done <"$SYSROOT$1"
}

# Prints the shared libraries (and loader) that the executables FILE...
# (paths on this machine) need, all the way down, as paths in the root;
# nothing for static ones. The root's own loader paths find them, so a root
# of another architecture works as well as this machine's.
lib_closure() {
    local dirs=() queue=("$@") file lib dir found
    local -A seen=()
    mapfile -t dirs < <(loader_conf_dirs /etc/ld.so.conf; printf '%s\n' /lib /usr/lib)
    while (( ${#queue[@]} > 0 )); do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        lib=$(readelf -l "$file" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
        if [[ -n $lib && -z ${seen[$lib]:-} ]]; then
            seen[$lib]=1
            echo "$lib"
        fi
        for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
            found=
            for dir in "${dirs[@]}"; do
                [[ -e $SYSROOT$dir/$lib ]] && { found=$dir/$lib; break; }
            done
            [[ -n $found ]] || fail "no $lib for $file in ${SYSROOT:-/}"
            [[ -z ${seen[$found]:-} ]] || continue
            seen[$found]=1
            echo "$found"
            queue+=("$SYSROOT$found")
        done
    done
}

# Debian's merged /usr layout (/lib -> usr/lib, ...), so the library paths
# are valid in the guest. Both initramfs parts need it: the kernel
# would replace the /lib symlink of the first by a directory "lib" of the
# second.
make_skeleton() {
    mkdir -p "$1"/usr/{bin,sbin,lib,lib64}
    local d
    for d in bin sbin lib lib64; do ln -s "usr/$d" "$1/$d"; done
}

# Copies files of the root (paths in it) into a root tree at the same
# paths, following symlinks so the guest gets regular files (its /lib layout
# may differ from the root's).
install_files() {
    local root=$1 f
    shift
    for f in "$@"; do
        mkdir -p "$root$(dirname "$f")"
        cp -L "$SYSROOT$f" "$root$f"
    done
}

# Packs a root tree as a gzip-compressed newc cpio archive.
pack() {
    local busybox=$1 root=$2 out=$3
    (cd "$root" && find . -mindepth 1 | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) |
        gzip -6 >"$out"
}

# Fills ROOT with everything of the base part.
fill_base() {
    local busybox=$1 kdir=$2 r=$3 guest_busybox=$4 hwinfo_bin=$5 smartctl_bin=$6
    shift 6
    local kver
    kver=$(cat "$kdir/kver")
    make_skeleton "$r"
    mkdir -p "$r"/{usr/local/bin,proc,sys,dev,etc,root,bb}
    mkdir -m 1777 "$r/tmp"
    # Busybox applets live in /bb, not /usr/bin: hwinfo runs /usr/bin/lsscsi
    # and other tools by absolute path, and busybox's look-alikes there would
    # change what it reports compared with a stock Debian system. The guest
    # makes their links itself, as this machine may not run its busybox.
    cp "$SYSROOT$guest_busybox" "$r/bb/busybox"
    ln -s /bb/busybox "$r/usr/bin/sh"
    install_files "$r" "$hwinfo_bin" "$smartctl_bin" "$@"
    mkdir -p "$r/lib/modules"
    cp -r "$kdir/modules/$kver" "$r/lib/modules/"
    "$busybox" depmod -b "$r" "$kver"
    cp "$kdir/load-modules" "$r/etc/guest-modules"
    # A plain user for the unprivileged case; the disks stay root's (0600).
    printf 'root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/:/bin/sh\n' >"$r/etc/passwd"
    printf 'root:x:0:\ntester:x:1000:\n' >"$r/etc/group"
    install -m 0755 "$HERE/guest-init.sh" "$r/init"
}

# Prints the path of the base part for the kernel in KDIR, built if needed.
base_part() {
    local busybox=$1 kdir=$2 cache=$3
    local guest_busybox hwinfo_bin smartctl_bin tool_libs data_files=() d
    guest_busybox=$(find_guest_busybox)
    hwinfo_bin=$(find_in_root hwinfo hwinfo)
    smartctl_bin=$(find_in_root smartctl smartmontools)
    mapfile -t tool_libs < <(lib_closure "$SYSROOT$hwinfo_bin" "$SYSROOT$smartctl_bin" | sort -u)
    for d in "${TOOL_DATA[@]}"; do
        [[ -e $SYSROOT$d ]] || continue
        mapfile -t -O "${#data_files[@]}" data_files < <(find "$SYSROOT$d" -type f | LC_ALL=C sort |
                                                          sed "s|^$SYSROOT||")
    done

    # Everything that goes into the base part, hashed, names the cached file.
    local key base
    key=$( {
        readlink -f "$kdir"
        (cd "${SYSROOT:-/}" && sha256sum "$HERE/guest-init.sh" "$SELF" "./$guest_busybox" "./$hwinfo_bin" \
            "./$smartctl_bin" "${tool_libs[@]/#/.}" "${data_files[@]/#/.}") | awk '{ print $1 }'
    } | sha256sum | cut -c1-16)
    base=$cache/base-$key.cpio.gz
    if [[ ! -f $base ]]; then
        log "building the initramfs base"
        local tmp old
        tmp=$(mktemp -d "$cache/base-tmp.XXXXXX")
        # shellcheck disable=SC2064  # the directory is known now
        trap "rm -rf '$tmp'" EXIT
        fill_base "$busybox" "$kdir" "$tmp/root" "$guest_busybox" "$hwinfo_bin" "$smartctl_bin" \
            "${tool_libs[@]}" "${data_files[@]}"
        pack "$busybox" "$tmp/root" "$tmp/base.cpio.gz"
        mv "$tmp/base.cpio.gz" "$base"
        rm -rf "$tmp"
        trap - EXIT
        # Bases for older inputs are of no further use.
        for old in "$cache"/base-*.cpio.gz; do
            [[ $old == "$base" ]] || rm -f "$old"
        done
    fi
    echo "$base"
}

# Packs PROGRAM as /usr/local/bin/diskmodel with its libraries into
# OUT/program.cpio.gz.
program_part() {
    local busybox=$1 program=$2 out=$3
    local r=$out/program-root libs
    make_skeleton "$r"
    mkdir -p "$r/usr/local/bin"
    install -m 0755 "$program" "$r/usr/local/bin/diskmodel"
    mapfile -t libs < <(lib_closure "$program")
    install_files "$r" "${libs[@]}"
    pack "$busybox" "$r" "$out/program.cpio.gz"
    rm -rf "$r"
}

build_initramfs() {
    local cache_root=$1 program=$2 out=$3
    local cache=$cache_root/vm-test
    local kdir=$cache/kernel/$ARCH/current
    # A guest left from an earlier call must not be booted if this one stops.
    rm -f "$out/initrd.img" "$out/vmlinuz" "$out/arch"
    require_tools readelf gzip sha256sum
    local fetch="the test EmulatedDisks.FetchGuestKernel fetches it:"
    fetch+=" ctest --test-dir $cache_root -R EmulatedDisks, or $SELF fetch-kernel --arch $ARCH $cache_root"
    [[ -f $kdir/complete ]] || skip "no guest kernel in $cache/kernel/$ARCH ($fetch)"
    kernel_is_usable "$kdir" ||
        skip "the guest kernel in $cache/kernel/$ARCH was fetched for another module list ($fetch)"
    local busybox base
    busybox=$(find_host_busybox)
    base=$(base_part "$busybox" "$kdir" "$cache")
    program_part "$busybox" "$program" "$out"
    # Concatenated gzip'd cpio archives form one valid initramfs.
    cat "$base" "$out/program.cpio.gz" >"$out/initrd.img"
    rm -f "$out/program.cpio.gz"
    ln -sfn "$(readlink -f "$kdir/vmlinuz")" "$out/vmlinuz"
    echo "$ARCH" >"$out/arch"
    log "kernel $(cat "$kdir/kver")"
}

main() {
    (( $# >= 2 )) || usage
    local step=$1 cache_root
    shift
    ARCH=$(dpkg --print-architecture) SYSROOT=
    while (( $# > 0 )); do
        case $1 in
            --arch) (( $# >= 2 )) || usage; ARCH=$2; shift 2 ;;
            --sysroot) [[ $step == initramfs && $# -ge 2 ]] || usage; SYSROOT=$(realpath "$2"); shift 2 ;;
            *) break ;;
        esac
    done
    [[ $SYSROOT != / ]] || SYSROOT=
    case $ARCH in
        amd64|arm64) ;;
        *) echo "no guests for the architecture $ARCH (amd64, arm64)" >&2; exit 2 ;;
    esac
    readonly ARCH SYSROOT
    read -r -a GUEST_MODULES <<<"$(guest_modules "$ARCH")"
    readonly GUEST_MODULES
    set -- "$step" "$@"
    (( $# >= 2 )) || usage
    mkdir -p "$2/vm-test"
    cache_root=$(realpath "$2")
    case $step in
        fetch-kernel)
            (( $# == 2 )) || usage
            fetch_kernel "$cache_root/vm-test" ;;
        initramfs)
            (( $# == 4 )) || usage
            [[ -f $3 && -x $3 ]] || { echo "not an executable file: $3" >&2; exit 2; }
            mkdir -p "$4"
            build_initramfs "$cache_root" "$(realpath "$3")" "$(realpath "$4")" ;;
        *) usage ;;
    esac
}

main "$@"
