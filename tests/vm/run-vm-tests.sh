#!/usr/bin/env bash
# Boots small Linux guests under qemu, each with its own emulated disks, runs
# the program under test inside against the real hwinfo and smartctl, and
# checks its exact output. The guest's kernel must have been fetched before
# (prepare-guest.sh fetch-kernel, the test EmulatedDisks.FetchGuestKernel).
#
# Usage: run-vm-tests.sh [--arch ARCH] [--sysroot DIR] PROGRAM CACHE_DIR [CASE...]
#        run-vm-tests.sh --guest GUEST_DIR CACHE_DIR [CASE...]
#        run-vm-tests.sh --list [ARCH]
#   PROGRAM    the diskmodel binary to test: the guest is built around it
#              (prepare-guest.sh initramfs, given --arch and --sysroot) and
#              the cases run
#   GUEST_DIR  a guest that prepare-guest.sh initramfs has built already
#              (its file "arch" says which qemu boots it)
#   CACHE_DIR  where the kernel and the initramfs parts are kept between runs
#              (the CMake build directory does); the logs go there too
#   CASE...    names from the table below to run only those (default: all
#              that exist on the guest's architecture)
#   --list     prints the case names, one a line; with ARCH, only those that
#              exist on it
#
# Architectures: amd64 guests boot on qemu-system-x86_64's pc board, console
# on ttyS0, results on ttyS1; arm64 guests on qemu-system-aarch64's virt
# board with -cpu max,pauth-impdef=on (pointer authentication emulated the
# architected way takes five times as long), console on the PL011 (ttyAMA0),
# results on a PCI serial port (ttyS0). An arm64 guest's busybox, hwinfo,
# smartctl, their libraries and the program's libraries come from an arm64
# Debian root (--sysroot), its kernel from linux-image-arm64's packages.
#
# CMake options of the EmulatedDisks tests (tests/CMakeLists.txt), with
# DISKMODEL_SYSTEM_TESTS on:
#   DISKMODEL_GUEST_ARCH     the guests' architecture (default: this
#                            machine's, as dpkg prints it)
#   DISKMODEL_GUEST_SYSROOT  the root for --sysroot (default: /)
#   DISKMODEL_GUEST_PROGRAM  the diskmodel binary the guests run (default:
#                            the one the build makes)
# e.g. cmake --preset ci -DDISKMODEL_GUEST_ARCH=arm64
#        -DDISKMODEL_GUEST_SYSROOT=/var/tmp/arm64root
#        -DDISKMODEL_GUEST_PROGRAM=/path/to/arm64/diskmodel
# then ctest --preset ci -R EmulatedDisks boots arm64 guests; a case that
# cannot exist on the architecture is a disabled test, shown as such.
#
# Environment:
#   VM_JOBS          guests booted at once (default: the usable CPUs, as
#                    `nproc` counts them, so `taskset` limits it too)
#   VM_BOOT_TIMEOUT  seconds one guest may take from start to power-off (150)
#   VM_KEEP          when set, keep the per-case logs even if all pass
#   VM_PROGRESS      seconds between the lines that say a guest is still
#                    booting (20)
#   CI               when "true", missing prerequisites (the kernel among
#                    them) fail instead of skip
#
# Exit status: 0 all cases passed, 1 a case failed (or a prerequisite is
# missing under CI=true), 2 usage error, 77 skipped (prerequisites missing).

set -euo pipefail
shopt -s nullglob

HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
readonly HERE
# fail, require_tools and skip: 77 (CTest's "skipped"), or a failure under
# CI=true.
# shellcheck source=scripts/check-common.sh
. "$HERE/../../scripts/check-common.sh"

# ---------------------------------------------------------------------------
# The cases. Each one is a separate boot: its row, then the rows named "then"
# below it, each a later run of the program in the same guest. Columns,
# separated by "|" (blanks around a column are ignored, blanks inside kept):
#   name    case name
#   on      the architectures where the case can exist ("*" for all):
#           ide-piix needs the PC's PIIX IDE, which arm64's virt board lacks
#   disks   what the guest has, ";"-separated; "-" for nothing:
#             sata:MODEL        a disk on the next AHCI port (six a controller)
#             sata-cd           an empty CD drive on the next AHCI port
#             ide:MODEL         a disk on the board's PIIX IDE (ata_piix)
#             nvme, virtio      an NVMe drive, a virtio-blk disk
#             sd                an SD card on its own SDHCI controller
#             usb-bot:V/P       a USB stick (bulk-only) of vendor V, product P,
#             usb-uas:V/P       a UAS enclosure, both on one xHCI controller
#             virtio-scsi:V/P, megasas:V/P, lsi:V/P
#                               a SCSI disk on its own virtio-scsi, MegaRAID
#                               SAS or LSI 53C895A controller
#             KIND*N:FORMAT     N such disks, each MODEL printf(FORMAT, i)
#           On a "then" row: what the guest deletes before that run, "delete
#           first" (the disk listed first in the run before) or "delete NAMES"
#           (kernel names separated by ",", sdb..sdz for a range).
#   user    who runs the program: root, or the unprivileged "tester"
#   blocks  block devices the guest's kernel must have registered
#   listed  the device hwinfo must list first in the guest, and the driver
#           of its PCI controller ("-" for none): checks that the case has
#           the layout it claims, so each expected report fails or succeeds
#           for the stated reason
#   report  what must follow "Model: " on the program's second line;
#           "(listed)" for the model that hwinfo shows beside the disk it
#           lists first, where the kernel names several disks of one kind in
#           the order their probes happen to end (sdaa may be any of them)
#
# The 40-character model holds runs of spaces and a comma; smartctl prints
# all 40 characters while hwinfo shows only the first 16 (the kernel's SCSI
# product field), which must not matter for the report. The listing's order
# is that of /sys/class/block, not the names' (the kernel keeps a
# directory's entries in the order of a hash of their names).
# ---------------------------------------------------------------------------
readonly CASES=(
    'sata-samsung  | *     | sata:Samsung SSD 870 EVO 1TB                  | root   | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB'
    'sata-40-char  | *     | sata:WDC  WD40EFRX-68N32N0   Red,  Plus   4TB | root   | 1  | /dev/sda ahci       | WDC  WD40EFRX-68N32N0   Red,  Plus   4TB'
    'ide-piix      | amd64 | ide:ST3500418AS Barracuda 7200.12             | root   | 1  | /dev/sda ata_piix   | ST3500418AS Barracuda 7200.12'
    'nvme-only     | *     | nvme                                          | root   | 1  | /dev/nvme0n1 nvme   | error'
    'virtio-only   | *     | virtio                                        | root   | 1  | /dev/vda virtio-pci | error'
    'no-disk       | *     | -                                             | root   | 0  | -                   | error'
    'unprivileged  | *     | sata:Samsung SSD 870 EVO 1TB                  | tester | 1  | /dev/sda ahci       | error'
    'usb-stick     | *     | usb-bot:SanDisk/Cruzer Blade                  | root   | 1  | /dev/sda xhci_hcd   | error'
    'usb-uas       | *     | usb-uas:Samsung/PSSD T7                       | root   | 1  | /dev/sda xhci_hcd   | error'
    'virtio-scsi   | *     | virtio-scsi:SEAGATE/ST4000NM0023              | root   | 1  | /dev/sda virtio-pci | error'
    'megaraid      | *     | megasas:DELL/PERC H730                        | root   | 1  | /dev/sda megaraid_sas | error'
    'lsi-scsi      | *     | lsi:IBM/DDYS-T36950M                          | root   | 1  | /dev/sda sym53c8xx  | error'
    'sd-card       | *     | sd                                            | root   | 1  | /dev/mmcblk0 sdhci-pci | error'
    'cd-then-sata  | *     | sata-cd;sata:Samsung SSD 870 EVO 1TB          | root   | 2  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB'
    'six-sata-nvme | *     | sata*6:Lab-ATA-%02d;nvme                      | root   | 7  | /dev/sdf ahci       | (listed)'
    'then          |       | delete first                                  |        | 6  | /dev/nvme0n1 nvme   | error'
    'then          |       | delete first                                  |        | 5  | /dev/sdd ahci       | (listed)'
    'sata-27       | *     | sata*27:Lab-ATA-%02d                          | root   | 27 | /dev/sdy ahci       | (listed)'
    'then          |       | delete sdb..sdz                               |        | 2  | /dev/sdaa ahci      | (listed)'
    'usb-and-sata  | *     | sata:Samsung SSD 870 EVO 1TB;usb-bot:SanDisk/Cruzer Blade | root | 2 | /dev/sdb xhci_hcd | error'
    'then          |       | delete first                                  |        | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB'
    'sd-and-sata   | *     | sata:Samsung SSD 870 EVO 1TB;sd               | root   | 2  | /dev/mmcblk0 sdhci-pci | error'
    'then          |       | delete first                                  |        | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB'
)

usage() {
    echo "usage: $0 [--arch ARCH] [--sysroot DIR] PROGRAM CACHE_DIR [CASE...]" >&2
    echo "       $0 --guest GUEST_DIR CACHE_DIR [CASE...]" >&2
    echo "       $0 --list [ARCH]" >&2
    exit 2
}
log() { echo "vm-test: $*"; }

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

row_name() { trim "${1%%|*}"; }

# Prints the names of the cases, in table order; with ARCH, those that can
# exist on it.
list_cases() {
    local row name on
    for row in "${CASES[@]}"; do
        name=$(row_name "$row")
        [[ $name != "then" ]] || continue
        on=$(split_row "$row" | sed -n 2p)
        [[ -z ${1:-} || $on == '*' || " $on " == *" $1 "* ]] && echo "$name"
    done
    return 0
}

# Prints the rows of the case NAME: its own and the "then" rows below it.
case_rows() {
    local row in_case=0 name
    for row in "${CASES[@]}"; do
        name=$(row_name "$row")
        if [[ $name != "then" ]]; then
            in_case=0
            [[ $name == "$1" ]] && in_case=1
        fi
        (( in_case )) && printf '%s\n' "$row"
    done
    return 0
}

# Exits with a usage error when a NAME is not in the table.
check_case_names() {
    local wanted known
    known=$(list_cases)
    for wanted; do
        grep -qxF -- "$wanted" <<<"$known" && continue
        echo "no such case: $wanted" >&2
        exit 2
    done
}

# Prints the kernel names of a "delete" entry, separated by ",": first, or
# names such as sdb, and ranges such as sdb..sdz (one letter changing).
expand_names() {
    local items item names=() from to c
    IFS=',' read -r -a items <<<"$1"
    for item in "${items[@]}"; do
        if [[ $item == *..* ]]; then
            from=${item%%..*} to=${item#*..}
            for c in {a..z}; do
                [[ $c < ${from: -1} || $c > ${to: -1} ]] || names+=("${from%?}$c")
            done
        else
            names+=("$item")
        fi
    done
    local IFS=,
    echo "${names[*]}"
}

# ---------------------------------------------------------------------------
# One case: build the qemu command line, boot, decode and check the results.
# Writes its verdict to WORK/NAME/verdict ("pass" or "fail") and prints a
# report.
# ---------------------------------------------------------------------------
qemu_escape() { printf '%s' "${1//,/,,}"; }

# Appends to the array named ARRAY the qemu arguments that attach the disks
# ENTRY... (the "disks" column split at ";"), their images in DIR. Fails on
# an unknown kind of disk.
disk_args() {
    local dir=$1 entry kind model count i
    local -n args=$2
    shift 2
    local disks=() n=0 port=0 ide=0 have_xhci=0 disk img vendor product
    # KIND*N:FORMAT stands for N entries.
    for entry; do
        kind=${entry%%:*} model=${entry#*:}
        [[ $entry == *:* ]] || model=
        if [[ $kind == *'*'* ]]; then
            count=${kind#*'*'} kind=${kind%%'*'*}
            for (( i = 0; i < count; i++ )); do
                # shellcheck disable=SC2059  # the table gives the format
                disks+=("$kind:$(printf "$model" "$i")")
            done
        else
            disks+=("$kind:$model")
        fi
    done
    for disk in "${disks[@]}"; do
        kind=${disk%%:*} model=${disk#*:}
        vendor=${model%%/*} product=${model#*/}
        if [[ $kind != sata-cd ]]; then
            img=$dir/disk$n.img
            truncate -s 64M "$img"
            args+=(-drive "if=none,id=d$n,format=raw,file=$(qemu_escape "$img")")
        fi
        # Fixed serial numbers: qemu's defaults would otherwise depend on the
        # order of devices.
        local hd="drive=d$n,serial=DMTEST$n" scsi_hd
        scsi_hd="scsi-hd,$hd,vendor=$(qemu_escape "$vendor"),product=$(qemu_escape "$product")"
        case $kind in
            sata|sata-cd)
                (( port % 6 )) || args+=(-device "ahci,id=ahci$((port / 6))")
                local bus="bus=ahci$((port / 6)).$((port % 6))"
                if [[ $kind == sata ]]; then
                    args+=(-device "ide-hd,$hd,$bus,model=$(qemu_escape "$model")")
                else
                    args+=(-device "ide-cd,$bus")
                fi
                port=$((port + 1)) ;;
            ide)
                args+=(-device "ide-hd,$hd,bus=ide.$ide,model=$(qemu_escape "$model")")
                ide=$((ide + 1)) ;;
            nvme)
                args+=(-device "nvme,$hd") ;;
            virtio)
                args+=(-device "virtio-blk-pci,$hd") ;;
            sd)
                args+=(-device "sdhci-pci" -device "sd-card,drive=d$n") ;;
            usb-bot|usb-uas)
                (( have_xhci )) || args+=(-device "qemu-xhci,id=xhci")
                have_xhci=1
                args+=(-device "$kind,id=usb$n,bus=xhci.0" -device "$scsi_hd,bus=usb$n.0,scsi-id=0,lun=0") ;;
            virtio-scsi)
                args+=(-device "virtio-scsi-pci,id=hba$n" -device "$scsi_hd,bus=hba$n.0") ;;
            megasas)
                args+=(-device "megasas,id=hba$n" -device "$scsi_hd,bus=hba$n.0") ;;
            lsi)
                args+=(-device "lsi53c895a,id=hba$n" -device "$scsi_hd,bus=hba$n.0") ;;
            *)
                return 1 ;;
        esac
        n=$((n + 1))
    done
}

# The guest's architecture, as prepare-guest.sh recorded it in GUEST.
guest_arch() { if [[ -f $1/arch ]]; then cat "$1/arch"; else echo amd64; fi; }

# The qemu that boots guests of ARCH.
qemu_of() { if [[ $1 == arm64 ]]; then echo qemu-system-aarch64; else echo qemu-system-x86_64; fi; }

# Says every VM_PROGRESS seconds on descriptor 3 that the guest of the case
# NAME, logs in DIR, still boots, with its console's last line; ends when
# killed or when the process PID (the script) is gone.
report_progress() {
    local name=$1 dir=$2 pid=$3 every=${VM_PROGRESS:-20} start=$SECONDS next
    next=$every
    while sleep 1 && kill -0 "$pid" 2>/dev/null; do
        (( SECONDS - start >= next )) || continue
        printf 'vm-test: %s still booting (%ss): %s\n' "$name" "$((SECONDS - start))" \
            "$(tail -n 1 "$dir/console.log" 2>/dev/null | tr -d '\r' | cut -c1-80)" >&3
        next=$((next + every))
    done
}

# Boots the guest of GUEST for the case NAME, logs in DIR, with the kernel
# parameters PARAMS and the qemu disk arguments ARG...; returns qemu's exit
# status.
boot_guest() {
    local guest=$1 dir=$2 params=$3 name=$4
    shift 4
    local arch board=() ports=()
    arch=$(guest_arch "$guest")
    # Both serial ports go to files rather than stdio, so guests booted in
    # parallel never share a terminal.
    ports=(-serial "file:$dir/console.log")
    case $arch in
        amd64)
            board=(-machine pc)
            params="console=ttyS0 $params"
            ports+=(-serial "file:$dir/result.log") ;;
        arm64)
            # pauth-impdef: qemu's own pointer-authentication hash, much
            # faster to emulate than the architected one, and the same to
            # the guest's programs.
            board=(-machine virt -cpu "max,pauth-impdef=on")
            params="console=ttyAMA0 dmtest.result=ttyS0 $params"
            ports+=(-chardev "file,id=result,path=$(qemu_escape "$dir/result.log")"
                    -device "pci-serial,chardev=result") ;;
    esac
    # TCG, not KVM: /dev/kvm may be present and still unusable (nested
    # sandboxes, where a KVM guest never starts). -nodefaults drops the
    # default CD-ROM, floppy, NIC and VGA, so the guest sees only the disks of
    # its case. panic=-1 plus -no-reboot turns a guest crash into a quick
    # qemu exit instead of a hang.
    report_progress "$name" "$dir" "$$" &
    local reporter=$! status=0
    timeout --foreground -k 5 "${VM_BOOT_TIMEOUT:-150}" \
        "$(qemu_of "$arch")" "${board[@]}" -accel tcg -m 256 \
            -nodefaults -no-user-config -display none -no-reboot -nic none \
            -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
            -append "panic=-1 $params" "${ports[@]}" \
            "$@" </dev/null >"$dir/qemu.log" 2>&1 || status=$?
    kill "$reporter" 2>/dev/null || true
    wait "$reporter" 2>/dev/null || true
    return "$status"
}

# Decodes the result blocks the guest sent over ttyS1 into directories
# DIR/run0, DIR/run1, ...: files rc, blocks, controller, stdout, stderr,
# listing, smartctl. Prints how many runs came complete.
decode_result() {
    local dir=$1 line part="" run="" runs=0 p
    tr -d '\r' <"$dir/result.log" >"$dir/result.txt"
    while IFS= read -r line; do
        case $line in
            "DMTEST-BEGIN "*)
                run=$dir/run${line#DMTEST-BEGIN } part=""
                rm -rf "$run"
                mkdir -p "$run" ;;
            "DMTEST-END "*)
                for p in stdout stderr listing smartctl; do
                    base64 -d <"$run/$p.b64" >"$run/$p" 2>/dev/null || true
                done
                runs=$((runs + 1)) run="" ;;
            "rc "*|"blocks "*|"controller "*)
                [[ -z $run ]] || printf '%s\n' "${line#* }" >"$run/${line%% *}" ;;
            "part "*)
                part=${line#part }
                [[ -z $run ]] || : >"$run/$part.b64" ;;
            *)
                [[ -z $run || -z $part ]] || printf '%s\n' "$line" >>"$run/$part.b64" ;;
        esac
    done <"$dir/result.txt"
    echo "$runs"
}

# Prints what is wrong with the decoded run in DIR, one problem a line.
check_run() {
    local dir=$1 blocks=$2 listed=$3 report=$4
    local seen_blocks first seen rc
    # Only disks the kernel has registered are certain to be seen by hwinfo:
    # the guest waits for them, and a wait that gave up shows here.
    seen_blocks=$(cat "$dir/blocks")
    [[ $seen_blocks == "$blocks" ]] ||
        echo "the guest's kernel registered $seen_blocks block device(s), the case needs $blocks"
    # The disk layout the case claims, as hwinfo sees it.
    first=$(sed -n 2p "$dir/listing" | awk '{ print $1 }')
    seen=${first:--}
    [[ -z $first ]] || seen+=" $(cat "$dir/controller")"
    [[ $seen == "$listed" ]] ||
        echo "hwinfo in the guest lists '$seen' first, the case needs '$listed'"
    rc=$(cat "$dir/rc")
    [[ $rc == 0 ]] || echo "exit status $rc, expected 0"
    [[ $report != '(listed)' ]] ||
        report=$(sed -n 2p "$dir/listing" | awk '{ $1 = ""; sub(/^ +/, ""); print }')
    printf 'Hello World!\nModel: %s\n' "$report" >"$dir/expected"
    cmp -s "$dir/expected" "$dir/stdout" || echo "stdout differs from the expected bytes"
}

# Prints the details of a failed run in DIR: PROBLEM..., then what the guest
# sent.
show_run_failure() {
    local dir=$1
    shift
    printf '     - %s\n' "$@"
    echo "     expected stdout (cat -A):"; cat -A "$dir/expected" | sed 's/^/       /'
    echo "     actual stdout (cat -A):"; cat -A "$dir/stdout" | sed 's/^/       /'
    echo "     stderr:"; sed 's/^/       /' "$dir/stderr"
    echo "     hwinfo --short --disk in the guest:"; sed 's/^/       /' "$dir/listing"
    echo "     smartctl -a on the disk listed first, in the guest:"
    sed 's/^/       /' "$dir/smartctl"
}

# The end of the guest's console and qemu's messages, after a failure.
show_console() {
    local dir=$1
    echo "     last console lines ($dir/console.log):"
    tail -n 15 "$dir/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/       /'
    if [[ -s $dir/qemu.log ]]; then echo "     qemu:"; sed 's/^/       /' "$dir/qemu.log"; fi
}

# Boots the case NAME with the guest of GUEST, its logs in WORK/NAME.
run_case() {
    local guest=$1 work=$2 name=$3
    local dir=$work/$name rows=() fields entries=() qemu_disks=() start=$SECONDS
    rm -rf "$dir"
    mkdir -p "$dir"
    echo fail >"$dir/verdict"
    mapfile -t rows < <(case_rows "$name")

    # The first row sets up the guest; each "then" row adds a later run.
    local disks user then=() blocks=() listed=() reports=() row
    for row in "${rows[@]}"; do
        mapfile -t fields < <(split_row "$row")
        if [[ ${fields[0]} == "then" ]]; then
            local what=${fields[2]#delete }
            [[ $what == first ]] || what=$(expand_names "$what")
            then+=("$what")
        else
            disks=${fields[2]} user=${fields[3]}
        fi
        blocks+=("${fields[4]}") listed+=("${fields[5]}") reports+=("${fields[6]}")
    done
    [[ $disks == - ]] || IFS=';' read -r -a entries <<<"$disks"
    disk_args "$dir" qemu_disks "${entries[@]}" ||
        { echo "FAIL $name: an unknown kind of disk in '$disks'"; return 0; }

    local params="dmtest.blocks=${blocks[0]} dmtest.user=$user" qrc=0
    if (( ${#then[@]} > 0 )); then params+=" dmtest.then=$(IFS=:; echo "${then[*]}")"; fi
    boot_guest "$guest" "$dir" "$params" "$name" "${qemu_disks[@]}" || qrc=$?
    local secs=$((SECONDS - start)) runs i problems failed=0
    runs=$(decode_result "$dir")

    for (( i = 0; i < ${#reports[@]}; i++ )); do
        local label="$name#$((i + 1))"
        (( ${#reports[@]} > 1 )) || label=$name
        if (( i >= runs )); then
            printf 'FAIL %-16s the guest sent no result (qemu exit status %s, %ss)\n' "$label" "$qrc" "$secs"
            failed=1
            continue
        fi
        mapfile -t problems < <(check_run "$dir/run$i" "${blocks[$i]}" "${listed[$i]}" "${reports[$i]}")
        if (( ${#problems[@]} > 0 )); then
            printf 'FAIL %-16s (%ss)\n' "$label" "$secs"
            show_run_failure "$dir/run$i" "${problems[@]}"
            failed=1
        else
            printf 'PASS %-16s %-14s %s   (%ss)\n' "$label" "${listed[$i]%% *}" "$(sed -n 2p "$dir/run$i/stdout")" "$secs"
        fi
    done
    if (( failed )); then
        show_console "$dir"
        return 0
    fi
    echo pass >"$dir/verdict"
}

# ---------------------------------------------------------------------------
# The run: the cases NAME..., several guests at once, each case's report
# shown as soon as its guest is done.
# ---------------------------------------------------------------------------
run_cases() {
    local guest=$1 work=$2 jobs_max=$3 name
    shift 3
    for name; do
        # Keep at most jobs_max guests running: one TCG guest keeps a core busy.
        while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
        # The report goes out in one piece, so reports of guests done at
        # once do not mix.
        { run_case "$guest" "$work" "$name" >"$work/$name.report" 2>&1; cat "$work/$name.report"; } &
    done
    wait
}

# Prints a count of the cases NAME... that passed and failed; fails if one
# failed.
summarize() {
    local work=$1 name passed=0 failed=0
    shift
    for name; do
        if [[ $(cat "$work/$name/verdict" 2>/dev/null) == pass ]]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
        fi
    done
    echo "$passed case(s) passed, $failed failed"
    (( failed == 0 ))
}

main() {
    local guest="" program="" cache_root arch="" prepare=()
    case ${1:-} in
        --list) (( $# <= 2 )) || usage; list_cases "${2:-}"; return 0 ;;
        --guest) (( $# >= 3 )) || usage; guest=$2; shift 2 ;;
        *)
            while (( $# > 0 )); do
                case $1 in
                    --arch) (( $# >= 2 )) || usage; arch=$2; prepare+=("$1" "$2"); shift 2 ;;
                    --sysroot) (( $# >= 2 )) || usage; prepare+=("$1" "$2"); shift 2 ;;
                    *) break ;;
                esac
            done
            (( $# >= 2 )) || usage; program=$1; shift ;;
    esac
    cache_root=$1
    shift
    check_case_names "$@"
    if [[ -n $program ]]; then
        [[ -f $program && -x $program ]] || { echo "not an executable file: $program" >&2; exit 2; }
        [[ -n $arch ]] || arch=$(dpkg --print-architecture)
    else
        [[ -f $guest/initrd.img ]] || skip "no guest in $guest (prepare-guest.sh initramfs builds it)"
        arch=$(guest_arch "$guest")
    fi
    local names=() name here
    here=$(list_cases "$arch")
    if (( $# > 0 )); then names=("$@"); else mapfile -t names <<<"$here"; fi
    for name in "${names[@]}"; do
        grep -qxF -- "$name" <<<"$here" ||
            { echo "the case $name cannot exist on $arch (the table's column \"on\")" >&2; exit 2; }
    done
    require_tools "$(qemu_of "$arch")" timeout truncate base64 cmp
    # Progress lines from the guests go straight out, past their buffered
    # reports.
    exec 3>&1

    # Per-run work directory: kept when a case fails, for its logs.
    local work status=0
    mkdir -p "$cache_root/vm-test"
    work=$(mktemp -d "$(realpath "$cache_root")/vm-test/run.XXXXXX")
    if [[ -z $guest ]]; then
        guest=$work
        bash "$HERE/prepare-guest.sh" initramfs "${prepare[@]}" "$cache_root" "$program" "$guest" || status=$?
        if (( status != 0 )); then
            rm -rf "$work"
            exit "$status"
        fi
    fi

    local jobs_max=${VM_JOBS:-$(nproc)}
    log "${#names[@]} $arch case(s), up to $jobs_max guest(s) at once"
    local absent
    absent=$(comm -23 <(list_cases | sort) <(list_cases "$arch" | sort) | tr '\n' ' ')
    [[ -z $absent || $# -gt 0 ]] || log "not on $arch (the table's column \"on\"): $absent"
    run_cases "$(realpath "$guest")" "$work" "$jobs_max" "${names[@]}"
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
