#!/usr/bin/env bash
# Boots small Linux guests under qemu, each with its own emulated disks, runs
# the program under test inside against the real hwinfo and smartctl, and
# checks its exact output.
#
# Usage: run-vm-tests.sh PROGRAM CACHE_DIR [CASE...]
#   PROGRAM    the diskmodel binary to test
#   CACHE_DIR  where the kernel and the initramfs parts are kept between runs
#              (the CMake build directory does); created if missing
#   CASE...    names from the table below to run only those (default: all)
#
# Environment:
#   VM_JOBS          guests booted at once (default: the usable CPUs, as
#                    `nproc` counts them, so `taskset` limits it too)
#   VM_BOOT_TIMEOUT  seconds one guest may take from start to power-off (120)
#   VM_KEEP          when set, keep the per-run logs even if all pass
#   CI               when "true", missing prerequisites fail instead of skip
#
# Exit status: 0 all cases passed, 1 a case failed (or a prerequisite is
# missing under CI=true), 2 usage error, 77 skipped (prerequisites missing).

set -euo pipefail
shopt -s nullglob

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# ---------------------------------------------------------------------------
# The cases. Each one is a separate boot. Columns, separated by "|" (blanks
# around a column are ignored, blanks inside are kept):
#   name    case name
#   disks   disks attached, ";"-separated: sata:MODEL (AHCI controller),
#           ide:MODEL (the board's PIIX IDE controller, ata_piix), nvme,
#           virtio; "-" for none
#   user    who runs the program: root, or the unprivileged "tester"
#   listed  the device hwinfo must list first in the guest, and the driver
#           of its PCI controller ("-" for none): checks that the case has
#           the layout it claims, so each expected report fails or succeeds
#           for the stated reason
#   report  what must follow "Model: " on the program's second line
#
# The 40-character model holds runs of spaces and a comma; smartctl prints
# all 40 characters while hwinfo shows only the first 16 (the kernel's SCSI
# product field), which must not matter for the report.
# ---------------------------------------------------------------------------
read -r -d '' CASES <<'EOF' || true
sata-samsung | sata:Samsung SSD 870 EVO 1TB                  | root   | /dev/sda ahci            | Samsung SSD 870 EVO 1TB
sata-40-char | sata:WDC  WD40EFRX-68N32N0   Red,  Plus   4TB | root   | /dev/sda ahci            | WDC  WD40EFRX-68N32N0   Red,  Plus   4TB
ide-piix     | ide:ST3500418AS Barracuda 7200.12             | root   | /dev/sda ata_piix        | ST3500418AS Barracuda 7200.12
nvme-only    | nvme                                          | root   | /dev/nvme0n1 nvme        | error
virtio-only  | virtio                                        | root   | /dev/vda virtio-pci      | error
no-disk      | -                                             | root   | -                        | error
unprivileged | sata:Samsung SSD 870 EVO 1TB                  | tester | /dev/sda ahci            | error
EOF

# Modules the guest loads (see guest-init.sh); their dependencies come along.
GUEST_MODULES=(ahci ata_piix sd_mod nvme virtio_pci virtio_blk)

# Data files hwinfo (libhd) and smartctl read when present; copied if the
# host has them so the guest tools behave as they do here.
TOOL_DATA=(/usr/share/hwinfo /var/lib/hardware /usr/share/smartmontools
           /var/lib/smartmontools/drivedb /etc/smart_drivedb.h)

usage() { echo "usage: $0 PROGRAM CACHE_DIR [CASE...]" >&2; exit 2; }
log() { echo "vm-test: $*"; }

# Missing prerequisites skip the test on a developer's machine (77, which
# CTest maps to "skipped"), but in CI they are a broken setup and must fail.
skip() {
    log "SKIP: $*"
    if [[ ${CI:-} == true ]]; then
        log "CI=true, so a missing prerequisite is a failure"
        exit 1
    fi
    exit 77
}

(( $# >= 2 )) || usage
program=$1 cache_root=$2
shift 2
[[ -f $program && -x $program ]] || { echo "not an executable file: $program" >&2; exit 2; }
program=$(realpath "$program")

# hwinfo and smartctl live in sbin, which a non-root PATH may lack.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

# ---------------------------------------------------------------------------
# Prerequisites
# ---------------------------------------------------------------------------
for tool in qemu-system-x86_64 hwinfo smartctl apt-get apt-cache dpkg-deb \
            ldd gzip sha256sum base64 timeout truncate; do
    command -v "$tool" >/dev/null || skip "$tool not found"
done
busybox=$(command -v busybox || true)
[[ -n $busybox ]] || skip "busybox not found (package busybox-static)"
# A dynamically linked busybox would need its own libraries in the guest;
# Debian's busybox-static is what the initramfs is built around.
if [[ $(LC_ALL=C ldd "$busybox" 2>&1 || true) != *'not a dynamic executable'* ]]; then
    skip "$busybox is not statically linked (install busybox-static)"
fi

# The kernel: whatever linux-image-amd64 currently depends on, so the test
# follows Debian's updates instead of a version frozen here.
kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
             awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
[[ -n $kernel_pkg ]] || skip "apt-cache does not know linux-image-amd64 (run apt-get update)"

mkdir -p "$cache_root"
cache=$(realpath "$cache_root")/vm-test
mkdir -p "$cache"

# ---------------------------------------------------------------------------
# Kernel and modules, cached per kernel package. Only the kernel image and
# the modules the guest needs are kept (the unpacked package is ~400 MB).
# ---------------------------------------------------------------------------
kdir=$cache/kernel/$kernel_pkg
if [[ ! -f $kdir/complete ]]; then
    log "fetching $kernel_pkg"
    tmp=$(mktemp -d "$cache/kernel-tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    # Downloading as root into a private directory: tell apt not to switch
    # to its sandbox user, which could not write there.
    if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$kernel_pkg" >/dev/null); then
        skip "could not download $kernel_pkg"
    fi
    deb=("$tmp"/*.deb)
    dpkg-deb -x "${deb[0]}" "$tmp/x"
    rm -f "${deb[0]}"
    vmlinuz=("$tmp"/x/boot/vmlinuz-*)
    moddirs=("$tmp"/x/lib/modules/*)
    (( ${#vmlinuz[@]} == 1 && ${#moddirs[@]} == 1 )) || { log "unexpected layout of $kernel_pkg"; exit 1; }
    kver=$(basename "${moddirs[0]}")
    # The package ships no modules.dep (depmod runs at install time).
    "$busybox" depmod -b "$tmp/x" "$kver"
    # The wanted modules and everything modules.dep says they need.
    mapfile -t mods < <(awk -v want="${GUEST_MODULES[*]}" '
        BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) wanted[w[i] ".ko"] = 1 }
        { key = $1; sub(/:$/, "", key); base = key; sub(/.*\//, "", base)
          if (base in wanted) for (i = 1; i <= NF; i++) { f = $i; sub(/:$/, "", f); print f } }
    ' "${moddirs[0]}/modules.dep" | sort -u)
    for m in "${GUEST_MODULES[@]}"; do
        [[ " ${mods[*]} " == *"/$m.ko "* ]] || { log "$kernel_pkg has no module $m"; exit 1; }
    done
    mkdir -p "$tmp/k/modules/$kver"
    (cd "${moddirs[0]}" && cp --parents "${mods[@]}" "$tmp/k/modules/$kver/")
    cp "${vmlinuz[0]}" "$tmp/k/vmlinuz"
    echo "$kver" >"$tmp/k/kver"
    touch "$tmp/k/complete"
    rm -rf "$kdir"
    mkdir -p "$(dirname "$kdir")"
    mv "$tmp/k" "$kdir"
    rm -rf "$tmp"
    trap - EXIT
fi
kver=$(cat "$kdir/kver")

# ---------------------------------------------------------------------------
# Initramfs, in two parts that the kernel unpacks one after the other:
#   base.cpio.gz     busybox, hwinfo, smartctl, their libraries and data,
#                    the modules and /init; cached, rebuilt when any input
#                    changes
#   program.cpio.gz  the program and its libraries; rebuilt every run
# ---------------------------------------------------------------------------

# Prints the shared libraries (and loader) a dynamic executable needs, as
# absolute paths; nothing for a static one.
lib_closure() {
    LC_ALL=C ldd "$1" 2>/dev/null | awk '
        $2 == "=>" && $3 ~ /^\// { print $3 }
        $1 ~ /^\// { print $1 }' || true
}

# Debian's merged /usr layout (/lib -> usr/lib, ...), so the paths ldd
# prints are valid in the guest. Both initramfs parts need it: the kernel
# would replace the /lib symlink of the first by a directory "lib" of the
# second.
make_skeleton() {
    mkdir -p "$1"/usr/{bin,sbin,lib,lib64}
    local d
    for d in bin sbin lib lib64; do ln -s "usr/$d" "$1/$d"; done
}

# Copies files into a root tree at the same paths, following symlinks so
# the guest gets regular files (its /lib layout may differ from the host's).
install_files() {
    local root=$1 f
    shift
    for f in "$@"; do
        mkdir -p "$root$(dirname "$f")"
        cp -L "$f" "$root$f"
    done
}

# Packs a root tree as a gzip-compressed newc cpio archive.
pack() {
    (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -6 >"$2"
}

hwinfo_bin=$(command -v hwinfo)
smartctl_bin=$(command -v smartctl)
mapfile -t tool_libs < <( { lib_closure "$hwinfo_bin"; lib_closure "$smartctl_bin"; } | sort -u)
data_files=()
for d in "${TOOL_DATA[@]}"; do
    [[ -e $d ]] && mapfile -t -O "${#data_files[@]}" data_files < <(find "$d" -type f | LC_ALL=C sort)
done

# Everything that goes into the base part, hashed, names the cached file.
base_key=$( {
    echo "$kernel_pkg"
    sha256sum "$here/guest-init.sh" "${BASH_SOURCE[0]}" "$busybox" "$hwinfo_bin" \
        "$smartctl_bin" "${tool_libs[@]}" "${data_files[@]}" | awk '{ print $1 }'
} | sha256sum | cut -c1-16)
base_cpio=$cache/base-$base_key.cpio.gz

if [[ ! -f $base_cpio ]]; then
    log "building the initramfs base"
    tmp=$(mktemp -d "$cache/base-tmp.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    r=$tmp/root
    make_skeleton "$r"
    mkdir -p "$r"/{usr/local/bin,proc,sys,dev,etc,root,bb}
    mkdir -m 1777 "$r/tmp"
    cp "$busybox" "$r/bb/busybox"
    for applet in $("$r/bb/busybox" --list); do
        [[ $applet == busybox ]] || ln -s busybox "$r/bb/$applet"
    done
    ln -s /bb/busybox "$r/usr/bin/sh"
    install_files "$r" "$hwinfo_bin" "$smartctl_bin" "${tool_libs[@]}" "${data_files[@]}"
    mkdir -p "$r/lib/modules"
    cp -r "$kdir/modules/$kver" "$r/lib/modules/"
    "$busybox" depmod -b "$r" "$kver"
    # A plain user for the unprivileged case; the disks stay root's (0600).
    printf 'root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/:/bin/sh\n' >"$r/etc/passwd"
    printf 'root:x:0:\ntester:x:1000:\n' >"$r/etc/group"
    install -m 0755 "$here/guest-init.sh" "$r/init"
    pack "$r" "$tmp/base.cpio.gz"
    mv "$tmp/base.cpio.gz" "$base_cpio"
    rm -rf "$tmp"
    trap - EXIT
    # Bases for older inputs are of no further use.
    for old in "$cache"/base-*.cpio.gz; do
        [[ $old == "$base_cpio" ]] || rm -f "$old"
    done
fi

# Per-run work directory: kept when a case fails, for its logs.
work=$(mktemp -d "$cache/run.XXXXXX")
make_skeleton "$work/prog"
mkdir -p "$work/prog/usr/local/bin"
cp -L "$program" "$work/prog/usr/local/bin/diskmodel"
chmod 0755 "$work/prog/usr/local/bin/diskmodel"
mapfile -t prog_libs < <(lib_closure "$program")
install_files "$work/prog" "${prog_libs[@]}"
pack "$work/prog" "$work/program.cpio.gz"
# Concatenated gzip'd cpio archives form one valid initramfs.
cat "$base_cpio" "$work/program.cpio.gz" >"$work/initrd.img"
rm -rf "$work/prog" "$work/program.cpio.gz"

# ---------------------------------------------------------------------------
# One case: build the qemu command line, boot, decode and check the result.
# Writes its verdict to $work/NAME/verdict ("pass" or "fail") and prints a
# report, which the caller shows in table order.
# ---------------------------------------------------------------------------
qemu_escape() { printf '%s' "${1//,/,,}"; }

run_case() {
    local name=$1 disks=$2 user=$3 listed=$4 report=$5
    local dir=$work/$name
    mkdir -p "$dir"
    echo fail >"$dir/verdict"

    local args=() n=0 entry kind model have_ahci=0 img
    if [[ $disks != - ]]; then
        IFS=';' read -r -a entries <<<"$disks"
        for entry in "${entries[@]}"; do
            kind=${entry%%:*} model=${entry#*:}
            img=$dir/disk$n.img
            truncate -s 64M "$img"
            args+=(-drive "if=none,id=d$n,format=raw,file=$(qemu_escape "$img")")
            # Fixed serial numbers: qemu's defaults would otherwise depend
            # on the order of devices.
            case $kind in
                sata)
                    if (( ! have_ahci )); then args+=(-device "ahci,id=ahci"); have_ahci=1; fi
                    args+=(-device "ide-hd,drive=d$n,bus=ahci.$n,model=$(qemu_escape "$model"),serial=DMTEST$n") ;;
                ide)
                    args+=(-device "ide-hd,drive=d$n,bus=ide.$n,model=$(qemu_escape "$model"),serial=DMTEST$n") ;;
                nvme)
                    args+=(-device "nvme,drive=d$n,serial=DMTEST$n") ;;
                virtio)
                    args+=(-device "virtio-blk-pci,drive=d$n,serial=DMTEST$n") ;;
                *)
                    echo "FAIL $name: unknown disk kind '$kind' in the table"; return ;;
            esac
            n=$((n + 1))
        done
    fi

    local start=$SECONDS qrc=0
    # TCG, not KVM: /dev/kvm may be present and still unusable (nested
    # sandboxes). -nodefaults drops the default CD-ROM, floppy, NIC and VGA,
    # so the guest sees only the disks of its case. Both serial ports go to
    # files rather than stdio, so guests booted in parallel never share a
    # terminal. panic=-1 plus -no-reboot turns a guest crash into a quick
    # qemu exit instead of a hang.
    timeout --foreground -k 5 "${VM_BOOT_TIMEOUT:-120}" \
        qemu-system-x86_64 -machine pc -accel tcg -m 256 \
            -nodefaults -no-user-config -display none -no-reboot -nic none \
            -kernel "$kdir/vmlinuz" -initrd "$work/initrd.img" \
            -append "console=ttyS0 panic=-1 dmtest.disks=$n dmtest.user=$user" \
            -serial "file:$dir/console.log" -serial "file:$dir/result.log" \
            "${args[@]}" </dev/null >"$dir/qemu.log" 2>&1 || qrc=$?
    local secs=$((SECONDS - start))

    # Decode the result block the guest sent over ttyS1.
    local rc="" controller="" line part=""
    if grep -q '^DMTEST-END' <(tr -d '\r' <"$dir/result.log"); then
        while IFS= read -r line; do
            case $line in
                DMTEST-BEGIN|DMTEST-END) ;;
                "rc "*) rc=${line#rc } ;;
                "disks "*) ;;
                "controller "*) controller=${line#controller } ;;
                "part "*) part=${line#part }; : >"$dir/$part.b64" ;;
                *) [[ -n $part ]] && printf '%s\n' "$line" >>"$dir/$part.b64" ;;
            esac
        done < <(tr -d '\r' <"$dir/result.log")
        for part in stdout stderr listing; do
            base64 -d <"$dir/$part.b64" >"$dir/$part" 2>/dev/null || true
        done
    fi

    local problems=()
    if [[ -z $rc ]]; then
        problems+=("the guest sent no result (qemu exit status $qrc)")
    else
        # The disk layout the case claims, as hwinfo sees it.
        local first seen
        first=$(sed -n 2p "$dir/listing" | awk '{ print $1 }')
        seen=${first:--}
        [[ -z $first ]] || seen+=" $controller"
        [[ $seen == "$listed" ]] ||
            problems+=("hwinfo in the guest lists '$seen' first, the case needs '$listed'")
        [[ $rc == 0 ]] || problems+=("exit status $rc, expected 0")
        printf 'Hello World!\nModel: %s\n' "$report" >"$dir/expected"
        cmp -s "$dir/expected" "$dir/stdout" || problems+=("stdout differs from the expected bytes")
    fi

    if (( ${#problems[@]} == 0 )); then
        echo pass >"$dir/verdict"
        printf 'PASS %-13s Model: %s   (%ss)\n' "$name" "$report" "$secs"
        return
    fi
    printf 'FAIL %-13s (%ss)\n' "$name" "$secs"
    printf '     - %s\n' "${problems[@]}"
    if [[ -n $rc ]]; then
        echo "     expected stdout (cat -A):"; cat -A "$dir/expected" | sed 's/^/       /'
        echo "     actual stdout (cat -A):"; cat -A "$dir/stdout" | sed 's/^/       /'
        echo "     stderr:"; sed 's/^/       /' "$dir/stderr"
        echo "     hwinfo --short --disk in the guest:"; sed 's/^/       /' "$dir/listing"
    fi
    echo "     last console lines ($dir/console.log):"
    tail -n 15 "$dir/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/       /'
    [[ -s $dir/qemu.log ]] && { echo "     qemu:"; sed 's/^/       /' "$dir/qemu.log"; }
    return 0
}

# ---------------------------------------------------------------------------
# Run the table (or the named cases), several guests at once.
# ---------------------------------------------------------------------------
trim() { local s=$1; s=${s#"${s%%[![:blank:]]*}"}; printf '%s' "${s%"${s##*[![:blank:]]}"}"; }

names=() rows=()
while IFS= read -r row; do
    [[ -n $row ]] || continue
    IFS='|' read -r c_name _ <<<"$row"
    c_name=$(trim "$c_name")
    if (( $# > 0 )); then
        wanted=0
        for w in "$@"; do [[ $w == "$c_name" ]] && wanted=1; done
        (( wanted )) || continue
    fi
    names+=("$c_name") rows+=("$row")
done <<<"$CASES"
(( ${#names[@]} > 0 )) || { echo "no such case: $*" >&2; exit 2; }

jobs_max=${VM_JOBS:-$(nproc)}
log "kernel $kver, ${#names[@]} case(s), up to $jobs_max guest(s) at once"
for row in "${rows[@]}"; do
    IFS='|' read -r c_name c_disks c_user c_listed c_report <<<"$row"
    c_name=$(trim "$c_name")
    # Keep at most jobs_max guests running: one TCG guest keeps a core busy.
    while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
    run_case "$c_name" "$(trim "$c_disks")" "$(trim "$c_user")" \
             "$(trim "$c_listed")" "$(trim "$c_report")" >"$work/$c_name.report" 2>&1 &
done
wait

passed=0 failed=0
for name in "${names[@]}"; do
    cat "$work/$name.report"
    if [[ $(cat "$work/$name/verdict" 2>/dev/null) == pass ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed"
if (( failed == 0 )) && [[ -z ${VM_KEEP:-} ]]; then
    rm -rf "$work"
    exit 0
fi
log "logs kept in $work"
(( failed == 0 ))
