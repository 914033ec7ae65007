#!/usr/bin/env bash
# Boots small Linux guests under qemu, each with its own emulated disks, runs
# the program under test inside against the real hwinfo and smartctl, and
# checks its exact output. The guest's kernel must have been fetched before
# (prepare-guest.sh fetch-kernel, the test EmulatedDisks.FetchGuestKernel);
# this script builds the initramfs and runs the cases.
#
# Usage: run-vm-tests.sh PROGRAM CACHE_DIR [CASE...]
#   PROGRAM    the diskmodel binary to test
#   CACHE_DIR  where the kernel and the initramfs parts are kept between runs
#              (the CMake build directory does); the logs go there too
#   CASE...    names from the table below to run only those (default: all)
#
# Environment:
#   VM_JOBS          guests booted at once (default: the usable CPUs, as
#                    `nproc` counts them, so `taskset` limits it too)
#   VM_BOOT_TIMEOUT  seconds one guest may take from start to power-off (120)
#   VM_KEEP          when set, keep the per-run logs even if all pass
#   CI               when "true", missing prerequisites (the kernel among
#                    them) fail instead of skip
#
# Exit status: 0 all cases passed, 1 a case failed (or a prerequisite is
# missing under CI=true), 2 usage error, 77 skipped (prerequisites missing).

set -euo pipefail
shopt -s nullglob

HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
readonly HERE

# ---------------------------------------------------------------------------
# The cases. Each one is a separate boot. Columns, separated by "|" (blanks
# around a column are ignored, blanks inside are kept):
#   name    case name
#   disks   disks attached, ";"-separated: sata:MODEL (AHCI controller),
#           ide:MODEL (the board's PIIX IDE controller, ata_piix), nvme,
#           virtio; "-" for none. The guest's kernel must register as many.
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
readonly CASES=(
    'sata-samsung | sata:Samsung SSD 870 EVO 1TB                  | root   | /dev/sda ahci       | Samsung SSD 870 EVO 1TB'
    'sata-40-char | sata:WDC  WD40EFRX-68N32N0   Red,  Plus   4TB | root   | /dev/sda ahci       | WDC  WD40EFRX-68N32N0   Red,  Plus   4TB'
    'ide-piix     | ide:ST3500418AS Barracuda 7200.12             | root   | /dev/sda ata_piix   | ST3500418AS Barracuda 7200.12'
    'nvme-only    | nvme                                          | root   | /dev/nvme0n1 nvme   | error'
    'virtio-only  | virtio                                        | root   | /dev/vda virtio-pci | error'
    'no-disk      | -                                             | root   | -                   | error'
    'unprivileged | sata:Samsung SSD 870 EVO 1TB                  | tester | /dev/sda ahci       | error'
)

usage() { echo "usage: $0 PROGRAM CACHE_DIR [CASE...]" >&2; exit 2; }
log() { echo "vm-test: $*"; }

# Missing prerequisites skip the test on a developer's machine (77, which
# CTest maps to "skipped"), but in CI they are a broken setup and must fail.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        log "SKIP: $tool not found"
        [[ ${CI:-} == true ]] && { log "CI=true, so a missing prerequisite is a failure"; exit 1; }
        exit 77
    done
}

# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------
trim() { local s=$1; s=${s#"${s%%[![:blank:]]*}"}; printf '%s' "${s%"${s##*[![:blank:]]}"}"; }

# Prints the columns of a row, trimmed, one a line.
split_row() {
    local cols col
    IFS='|' read -r -a cols <<<"$1"
    for col in "${cols[@]}"; do
        trim "$col"
        echo
    done
}

case_name() { trim "${1%%|*}"; }

# Exits with a usage error when a NAME is not in the table.
check_case_names() {
    local wanted row
    for wanted; do
        for row in "${CASES[@]}"; do
            [[ $(case_name "$row") == "$wanted" ]] && continue 2
        done
        echo "no such case: $wanted" >&2
        exit 2
    done
}

# Prints the rows of the cases NAME..., or all rows when no name is given.
select_cases() {
    local row name wanted
    for row in "${CASES[@]}"; do
        name=$(case_name "$row")
        (( $# > 0 )) || { printf '%s\n' "$row"; continue; }
        for wanted; do
            if [[ $wanted == "$name" ]]; then printf '%s\n' "$row"; break; fi
        done
    done
    return 0
}

# ---------------------------------------------------------------------------
# One case: build the qemu command line, boot, decode and check the result.
# Writes its verdict to WORK/NAME/verdict ("pass" or "fail") and prints a
# report, which the caller shows in table order.
# ---------------------------------------------------------------------------
qemu_escape() { printf '%s' "${1//,/,,}"; }

# Appends to the array named ARRAY the qemu arguments that attach the disks
# ENTRY... (the "disks" column split at ";"), their images in DIR. Fails on
# an unknown kind of disk.
disk_args() {
    local dir=$1 n=0 entry kind model img have_ahci=0
    local -n args=$2
    shift 2
    for entry; do
        kind=${entry%%:*} model=${entry#*:}
        img=$dir/disk$n.img
        truncate -s 64M "$img"
        args+=(-drive "if=none,id=d$n,format=raw,file=$(qemu_escape "$img")")
        # Fixed serial numbers: qemu's defaults would otherwise depend on the
        # order of devices.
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
                return 1 ;;
        esac
        n=$((n + 1))
    done
}

# Boots the guest of WORK with DISKS attached (the count), the program run as
# USER, and the qemu disk arguments ARG...; returns qemu's exit status.
boot_guest() {
    local work=$1 dir=$2 disks=$3 user=$4
    shift 4
    # TCG, not KVM: /dev/kvm may be present and still unusable (nested
    # sandboxes). -nodefaults drops the default CD-ROM, floppy, NIC and VGA,
    # so the guest sees only the disks of its case. Both serial ports go to
    # files rather than stdio, so guests booted in parallel never share a
    # terminal. panic=-1 plus -no-reboot turns a guest crash into a quick
    # qemu exit instead of a hang.
    timeout --foreground -k 5 "${VM_BOOT_TIMEOUT:-120}" \
        qemu-system-x86_64 -machine pc -accel tcg -m 256 \
            -nodefaults -no-user-config -display none -no-reboot -nic none \
            -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
            -append "console=ttyS0 panic=-1 dmtest.disks=$disks dmtest.user=$user" \
            -serial "file:$dir/console.log" -serial "file:$dir/result.log" \
            "$@" </dev/null >"$dir/qemu.log" 2>&1
}

# Decodes the result block the guest sent over ttyS1 into files of DIR: rc,
# disks, controller, stdout, stderr, listing. Fails when the block is not
# complete.
decode_result() {
    local dir=$1 line part=""
    tr -d '\r' <"$dir/result.log" >"$dir/result.txt"
    grep -q '^DMTEST-END' "$dir/result.txt" || return 1
    for part in disks controller stdout.b64 stderr.b64 listing.b64; do : >"$dir/$part"; done
    part=""
    while IFS= read -r line; do
        case $line in
            DMTEST-BEGIN|DMTEST-END) part="" ;;
            "rc "*|"disks "*|"controller "*) printf '%s\n' "${line#* }" >"$dir/${line%% *}" ;;
            "part "*) part=${line#part } ;;
            *) if [[ -n $part ]]; then printf '%s\n' "$line" >>"$dir/$part.b64"; fi ;;
        esac
    done <"$dir/result.txt"
    for part in stdout stderr listing; do
        base64 -d <"$dir/$part.b64" >"$dir/$part" 2>/dev/null || true
    done
    [[ -f $dir/rc ]]
}

# Prints what is wrong with the decoded result in DIR, one problem a line.
check_result() {
    local dir=$1 attached=$2 listed=$3 report=$4
    local disks first seen rc
    # Only disks the kernel has registered are certain to be seen by hwinfo:
    # the guest waits for them, and a wait that gave up shows here.
    disks=$(cat "$dir/disks")
    [[ $disks == "$attached" ]] ||
        echo "the guest's kernel registered '$disks' disk(s), the case attaches $attached"
    # The disk layout the case claims, as hwinfo sees it.
    first=$(sed -n 2p "$dir/listing" | awk '{ print $1 }')
    seen=${first:--}
    [[ -z $first ]] || seen+=" $(cat "$dir/controller")"
    [[ $seen == "$listed" ]] ||
        echo "hwinfo in the guest lists '$seen' first, the case needs '$listed'"
    rc=$(cat "$dir/rc")
    [[ $rc == 0 ]] || echo "exit status $rc, expected 0"
    printf 'Hello World!\nModel: %s\n' "$report" >"$dir/expected"
    cmp -s "$dir/expected" "$dir/stdout" || echo "stdout differs from the expected bytes"
}

# Prints the details of a failed case: PROBLEM..., then what the guest sent
# and the end of its console.
show_failure() {
    local dir=$1 name=$2 secs=$3
    shift 3
    printf 'FAIL %-13s (%ss)\n' "$name" "$secs"
    printf '     - %s\n' "$@"
    if [[ -f $dir/rc ]]; then
        echo "     expected stdout (cat -A):"; cat -A "$dir/expected" | sed 's/^/       /'
        echo "     actual stdout (cat -A):"; cat -A "$dir/stdout" | sed 's/^/       /'
        echo "     stderr:"; sed 's/^/       /' "$dir/stderr"
        echo "     hwinfo --short --disk in the guest:"; sed 's/^/       /' "$dir/listing"
    fi
    echo "     last console lines ($dir/console.log):"
    tail -n 15 "$dir/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/       /'
    if [[ -s $dir/qemu.log ]]; then echo "     qemu:"; sed 's/^/       /' "$dir/qemu.log"; fi
}

run_case() {
    local work=$1 name=$2 disks=$3 user=$4 listed=$5 report=$6
    local dir=$work/$name entries=() qemu_disks=() problems=() qrc=0 start=$SECONDS secs
    mkdir -p "$dir"
    echo fail >"$dir/verdict"
    [[ $disks == - ]] || IFS=';' read -r -a entries <<<"$disks"
    disk_args "$dir" qemu_disks "${entries[@]}" ||
        { echo "FAIL $name: an unknown kind of disk in '$disks'"; return 0; }

    boot_guest "$work" "$dir" "${#entries[@]}" "$user" "${qemu_disks[@]}" || qrc=$?
    secs=$((SECONDS - start))

    if decode_result "$dir"; then
        mapfile -t problems < <(check_result "$dir" "${#entries[@]}" "$listed" "$report")
    else
        problems=("the guest sent no result (qemu exit status $qrc)")
    fi
    if (( ${#problems[@]} > 0 )); then
        show_failure "$dir" "$name" "$secs" "${problems[@]}"
        return 0
    fi
    echo pass >"$dir/verdict"
    printf 'PASS %-13s Model: %s   (%ss)\n' "$name" "$report" "$secs"
}

# ---------------------------------------------------------------------------
# The run: the rows ROW..., several guests at once, reported in table order.
# ---------------------------------------------------------------------------
run_cases() {
    local work=$1 jobs_max=$2 row fields
    shift 2
    for row; do
        mapfile -t fields < <(split_row "$row")
        # Keep at most jobs_max guests running: one TCG guest keeps a core busy.
        while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
        run_case "$work" "${fields[@]}" >"$work/${fields[0]}.report" 2>&1 &
    done
    wait
}

# Prints the reports of the cases NAME... and a count; fails if one failed.
summarize() {
    local work=$1 name passed=0 failed=0
    shift
    for name; do
        cat "$work/$name.report"
        if [[ $(cat "$work/$name/verdict" 2>/dev/null) == pass ]]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
        fi
    done
    echo "$passed passed, $failed failed"
    (( failed == 0 ))
}

main() {
    (( $# >= 2 )) || usage
    local program=$1 cache_root=$2
    shift 2
    [[ -f $program && -x $program ]] || { echo "not an executable file: $program" >&2; exit 2; }
    check_case_names "$@"
    local rows=() names=() row
    mapfile -t rows < <(select_cases "$@")
    for row in "${rows[@]}"; do names+=("$(case_name "$row")"); done
    require_tools qemu-system-x86_64 timeout truncate base64 cmp

    # Per-run work directory: kept when a case fails, for its logs.
    local work status=0
    mkdir -p "$cache_root/vm-test"
    work=$(mktemp -d "$(realpath "$cache_root")/vm-test/run.XXXXXX")
    bash "$HERE/prepare-guest.sh" initramfs "$cache_root" "$program" "$work" || status=$?
    if (( status != 0 )); then
        rm -rf "$work"
        exit "$status"
    fi

    local jobs_max=${VM_JOBS:-$(nproc)}
    log "${#names[@]} case(s), up to $jobs_max guest(s) at once"
    run_cases "$work" "$jobs_max" "${rows[@]}"
    local failed=0
    summarize "$work" "${names[@]}" || failed=1
    if (( failed == 0 )) && [[ -z ${VM_KEEP:-} ]]; then
        rm -rf "$work"
        return 0
    fi
    log "logs kept in $work"
    return "$failed"
}

main "$@"
