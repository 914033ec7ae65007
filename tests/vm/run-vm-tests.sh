#!/bin/sh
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
#              exist on it (none where ARCH has no guests)
#
# Architectures: scripts/architectures says which have guests (its column
# "guests"), and for each the qemu that boots it, the machine and CPU, and the
# console; the results come on the second serial port where the console is
# the first (ttyS0, which then takes ttyS1), on a PCI serial port (ttyS0)
# elsewhere. A foreign guest's busybox, hwinfo, smartctl, their libraries and
# the program's libraries come from a Debian root of its architecture
# (--sysroot), its kernel from Debian's packages of its kernel flavour.
#
# CMake options of the EmulatedDisks tests (tests/CMakeLists.txt), with
# DISKMODEL_SYSTEM_TESTS on:
#   DISKMODEL_GUEST_ARCH     the guests' architecture (default: this
#                            machine's, as dpkg prints it)
#   DISKMODEL_GUEST_SYSROOT  the root for --sysroot (default: /)
#   DISKMODEL_GUEST_PROGRAM  the diskmodel binary the guests run (default:
#                            the one the build makes)
# e.g. cmake --preset ci -DDISKMODEL_GUEST_ARCH=ARCH
#        -DDISKMODEL_GUEST_SYSROOT=/var/tmp/ARCH-root
#        -DDISKMODEL_GUEST_PROGRAM=/path/to/ARCH/diskmodel
# then ctest --preset ci -R EmulatedDisks boots ARCH guests; a case that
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
# missing under CI=true), 2 usage error, 77 skipped (prerequisites missing, or
# no guests for the architecture).
#
# Internal: run-vm-tests.sh --run-case GUEST_DIR WORK_DIR CASE boots one
# case for the run, its logs in WORK_DIR/CASE.

set -eu

SELF=$(realpath "$0")
HERE=$(dirname "$SELF")
# fail, require_tools and skip: 77 (CTest's "skipped"), or a failure under
# CI=true.
# shellcheck source=scripts/check-common.sh
. "$HERE/../../scripts/check-common.sh"

# ---------------------------------------------------------------------------
# The cases. Each one is a separate boot: its row, then the rows named "then"
# below it, each a later run of the program in the same guest. Columns,
# separated by "|" (blanks around a column are ignored, blanks inside kept):
#   name    case name
#   on      where the case can exist: "*" on every architecture with guests,
#           "ide" only where the board has the PC's PIIX IDE (the column
#           "guests" of scripts/architectures says "ide")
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
CASES='
sata-samsung  | *     | sata:Samsung SSD 870 EVO 1TB                  | root   | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB
sata-40-char  | *     | sata:WDC  WD40EFRX-68N32N0   Red,  Plus   4TB | root   | 1  | /dev/sda ahci       | WDC  WD40EFRX-68N32N0   Red,  Plus   4TB
ide-piix      | ide   | ide:ST3500418AS Barracuda 7200.12             | root   | 1  | /dev/sda ata_piix   | ST3500418AS Barracuda 7200.12
nvme-only     | *     | nvme                                          | root   | 1  | /dev/nvme0n1 nvme   | error
virtio-only   | *     | virtio                                        | root   | 1  | /dev/vda virtio-pci | error
no-disk       | *     | -                                             | root   | 0  | -                   | error
unprivileged  | *     | sata:Samsung SSD 870 EVO 1TB                  | tester | 1  | /dev/sda ahci       | error
usb-stick     | *     | usb-bot:SanDisk/Cruzer Blade                  | root   | 1  | /dev/sda xhci_hcd   | error
usb-uas       | *     | usb-uas:Samsung/PSSD T7                       | root   | 1  | /dev/sda xhci_hcd   | error
virtio-scsi   | *     | virtio-scsi:SEAGATE/ST4000NM0023              | root   | 1  | /dev/sda virtio-pci | error
megaraid      | *     | megasas:DELL/PERC H730                        | root   | 1  | /dev/sda megaraid_sas | error
lsi-scsi      | *     | lsi:IBM/DDYS-T36950M                          | root   | 1  | /dev/sda sym53c8xx  | error
sd-card       | *     | sd                                            | root   | 1  | /dev/mmcblk0 sdhci-pci | error
cd-then-sata  | *     | sata-cd;sata:Samsung SSD 870 EVO 1TB          | root   | 2  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB
six-sata-nvme | *     | sata*6:Lab-ATA-%02d;nvme                      | root   | 7  | /dev/sdf ahci       | (listed)
then          |       | delete first                                  |        | 6  | /dev/nvme0n1 nvme   | error
then          |       | delete first                                  |        | 5  | /dev/sdd ahci       | (listed)
sata-27       | *     | sata*27:Lab-ATA-%02d                          | root   | 27 | /dev/sdy ahci       | (listed)
then          |       | delete sdb..sdz                               |        | 2  | /dev/sdaa ahci      | (listed)
usb-and-sata  | *     | sata:Samsung SSD 870 EVO 1TB;usb-bot:SanDisk/Cruzer Blade | root | 2 | /dev/sdb xhci_hcd | error
then          |       | delete first                                  |        | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB
sd-and-sata   | *     | sata:Samsung SSD 870 EVO 1TB;sd               | root   | 2  | /dev/mmcblk0 sdhci-pci | error
then          |       | delete first                                  |        | 1  | /dev/sda ahci       | Samsung SSD 870 EVO 1TB
'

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

# Prints the rows of the table, each column trimmed, separated by "|".
table() {
  printf '%s\n' "$CASES" | awk -F'|' 'BEGIN { OFS = "|" }
    NF { for (i = 1; i <= NF; i++) gsub(/^[ \t]+|[ \t]+$/, "", $i); print }'
}

# Prints the names of the cases, in table order; with an architecture $1,
# those that can exist on it (none where it has no guests).
list_cases() {
  lc_guests=any
  [ -z "${1:-}" ] || lc_guests=$(arch_fact "$1" guests) || exit 2
  table | awk -F'|' -v guests="$lc_guests" '
    $1 != "then" && guests != "no" && (guests == "any" || $2 == "*" || $2 == guests) { print $1 }'
}

# Prints the rows of the case $1: its own and the "then" rows below it.
case_rows() {
  table | awk -F'|' -v name="$1" '$1 != "then" { in_case = ($1 == name) } in_case { print }'
}

# Prints the kernel names of a "delete" entry $1, separated by ",": first,
# or names such as sdb, and ranges such as sdb..sdz (one letter changing).
expand_names() {
  printf '%s' "$1" | awk -v RS=, '
    { sub(/\n$/, "") }
    /\.\./ {
      split($0, ends, /\.\./)
      stem = substr(ends[1], 1, length(ends[1]) - 1)
      from = substr(ends[1], length(ends[1])); to = substr(ends[2], length(ends[2]))
      for (c = 97; c <= 122; c++) { l = sprintf("%c", c); if (l >= from && l <= to) names[n++] = stem l }
      next
    }
    { names[n++] = $0 }
    END { for (i = 0; i < n; i++) printf "%s%s", (i ? "," : ""), names[i]; print "" }'
}

# ---------------------------------------------------------------------------
# One case: build the qemu command line, boot, decode and check the results.
# Writes its verdict to WORK/NAME/verdict ("pass" or "fail") and prints a
# report.
# ---------------------------------------------------------------------------
qemu_escape() { printf '%s' "$1" | sed 's/,/,,/g'; }

# Prints, one a line, the qemu arguments that attach the disk of kind $2
# and model $3 (for SCSI ones VENDOR/PRODUCT), its image in the folder $1;
# fails on an unknown kind. Counts disks, AHCI ports, IDE units and the xHCI
# controller in da_* (disk_args sets them).
disk_arg() {
  da_kind=$2 da_model=$3
  da_vendor=${da_model%%/*} da_product=${da_model#*/}
  if [ "$da_kind" != sata-cd ]; then
    da_image=$1/disk$da_n.img
    truncate -s 64M "$da_image"
    printf '%s\n' -drive "if=none,id=d$da_n,format=raw,file=$(qemu_escape "$da_image")"
  fi
  # Fixed serial numbers: qemu's defaults would otherwise depend on the
  # order of devices.
  da_hd="drive=d$da_n,serial=DMTEST$da_n"
  da_scsi_hd="scsi-hd,$da_hd,vendor=$(qemu_escape "$da_vendor"),product=$(qemu_escape "$da_product")"
  case $da_kind in
    sata|sata-cd)
      [ $((da_port % 6)) != 0 ] || printf '%s\n' -device "ahci,id=ahci$((da_port / 6))"
      da_bus="bus=ahci$((da_port / 6)).$((da_port % 6))"
      if [ "$da_kind" = sata ]; then
        printf '%s\n' -device "ide-hd,$da_hd,$da_bus,model=$(qemu_escape "$da_model")"
      else
        printf '%s\n' -device "ide-cd,$da_bus"
      fi
      da_port=$((da_port + 1)) ;;
    ide)
      printf '%s\n' -device "ide-hd,$da_hd,bus=ide.$da_ide,model=$(qemu_escape "$da_model")"
      da_ide=$((da_ide + 1)) ;;
    nvme)
      printf '%s\n' -device "nvme,$da_hd" ;;
    virtio)
      printf '%s\n' -device "virtio-blk-pci,$da_hd" ;;
    sd)
      printf '%s\n' -device sdhci-pci -device "sd-card,drive=d$da_n" ;;
    usb-bot|usb-uas)
      [ "$da_xhci" = 1 ] || printf '%s\n' -device qemu-xhci,id=xhci
      da_xhci=1
      printf '%s\n' -device "$da_kind,id=usb$da_n,bus=xhci.0" \
        -device "$da_scsi_hd,bus=usb$da_n.0,scsi-id=0,lun=0" ;;
    virtio-scsi)
      printf '%s\n' -device "virtio-scsi-pci,id=hba$da_n" -device "$da_scsi_hd,bus=hba$da_n.0" ;;
    megasas)
      printf '%s\n' -device "megasas,id=hba$da_n" -device "$da_scsi_hd,bus=hba$da_n.0" ;;
    lsi)
      printf '%s\n' -device "lsi53c895a,id=hba$da_n" -device "$da_scsi_hd,bus=hba$da_n.0" ;;
    *)
      return 1 ;;
  esac
  da_n=$((da_n + 1))
}

# Prints, one a line, the qemu arguments that attach the disks $2... (the
# "disks" column split at ";"), their images in the folder $1. Fails on an
# unknown kind of disk.
disk_args() {
  da_dir=$1
  shift
  da_n=0 da_port=0 da_ide=0 da_xhci=0
  for da_entry; do
    da_kind=${da_entry%%:*} da_model=${da_entry#*:}
    case $da_entry in *:*) ;; *) da_model='' ;; esac
    # KIND*N:FORMAT stands for N entries.
    case $da_kind in
      *'*'*)
        da_count=${da_kind#*'*'} da_kind=${da_kind%%'*'*} da_format=$da_model da_i=0
        while [ "$da_i" -lt "$da_count" ]; do
          # shellcheck disable=SC2059  # the table gives the format
          disk_arg "$da_dir" "$da_kind" "$(printf "$da_format" "$da_i")" || return 1
          da_i=$((da_i + 1))
        done ;;
      *)
        disk_arg "$da_dir" "$da_kind" "$da_model" || return 1 ;;
    esac
  done
}

# The guest's architecture, as prepare-guest.sh recorded it in the folder $1.
guest_arch() { if [ -f "$1/arch" ]; then cat "$1/arch"; else dpkg --print-architecture; fi; }

# Prints the column $2 of the architecture $1's line in scripts/architectures.
arch_fact() { python3 "$HERE/../../scripts/architectures.py" get "$1" "$2"; }

# Says every VM_PROGRESS seconds on descriptor 3 that the guest of the case
# $1, logs in $2, still boots, with its console's last line; ends when
# killed or when the process $3 (the case's) is gone.
report_progress() {
  rp_start=$(date +%s) rp_every=${VM_PROGRESS:-20}
  rp_next=$rp_every
  while sleep 1 && kill -0 "$3" 2>/dev/null; do
    rp_secs=$(($(date +%s) - rp_start))
    [ "$rp_secs" -ge "$rp_next" ] || continue
    printf 'vm-test: %s still booting (%ss): %s\n' "$1" "$rp_secs" \
      "$(tail -n 1 "$2/console.log" 2>/dev/null | tr -d '\r' | cut -c1-80)" >&3
    rp_next=$((rp_next + rp_every))
  done
}

# Boots the guest of the folder $1 for the case $4, logs in $2, with the
# kernel parameters $3 and the qemu arguments in $2/qemu-args, one a line;
# returns qemu's exit status.
boot_guest() {
  bg_guest=$1 bg_dir=$2 bg_params=$3 bg_name=$4
  bg_arch=$(guest_arch "$bg_guest")
  set --
  while IFS= read -r bg_arg; do set -- "$@" "$bg_arg"; done <"$bg_dir/qemu-args"
  # Both serial ports go to files rather than stdio, so guests booted in
  # parallel never share a terminal.
  set -- -serial "file:$bg_dir/console.log" "$@"
  set -- -machine "$(arch_fact "$bg_arch" machine)" "$@"
  bg_cpu=$(arch_fact "$bg_arch" cpu)
  [ "$bg_cpu" = - ] || set -- -cpu "$bg_cpu" "$@"
  bg_console=$(arch_fact "$bg_arch" console)
  if [ "$bg_console" = ttyS0 ]; then
    set -- "$@" -serial "file:$bg_dir/result.log"
    bg_params="console=ttyS0 $bg_params"
  else
    set -- "$@" -chardev "file,id=result,path=$(qemu_escape "$bg_dir/result.log")" -device pci-serial,chardev=result
    bg_params="console=$bg_console dmtest.result=ttyS0 $bg_params"
  fi
  # TCG, not KVM: /dev/kvm may be present and still unusable (nested
  # sandboxes, where a KVM guest never starts). -nodefaults drops the
  # default CD-ROM, floppy, NIC and VGA, so the guest sees only the disks of
  # its case. panic=-1 plus -no-reboot turns a guest crash into a quick
  # qemu exit instead of a hang.
  report_progress "$bg_name" "$bg_dir" "$$" &
  bg_reporter=$! bg_status=0
  timeout --foreground -k 5 "${VM_BOOT_TIMEOUT:-150}" \
    "$(arch_fact "$bg_arch" qemu)" -accel tcg -m 256 \
      -nodefaults -no-user-config -display none -no-reboot -nic none \
      -kernel "$bg_guest/vmlinuz" -initrd "$bg_guest/initrd.img" \
      -append "panic=-1 $bg_params" "$@" </dev/null >"$bg_dir/qemu.log" 2>&1 || bg_status=$?
  kill "$bg_reporter" 2>/dev/null || true
  wait "$bg_reporter" 2>/dev/null || true
  return "$bg_status"
}

# Decodes the result blocks the guest sent over its result port into
# folders $1/run0, $1/run1, ...: files rc, blocks, controller, stdout,
# stderr, listing, smartctl. Prints how many runs came complete.
decode_result() {
  dr_part='' dr_run='' dr_runs=0
  tr -d '\r' <"$1/result.log" >"$1/result.txt"
  while IFS= read -r dr_line; do
    case $dr_line in
      "DMTEST-BEGIN "*)
        dr_run=$1/run${dr_line#DMTEST-BEGIN } dr_part=''
        rm -rf "$dr_run"
        mkdir -p "$dr_run" ;;
      "DMTEST-END "*)
        for dr_p in stdout stderr listing smartctl; do
          base64 -d <"$dr_run/$dr_p.b64" >"$dr_run/$dr_p" 2>/dev/null || true
        done
        dr_runs=$((dr_runs + 1)) dr_run='' ;;
      "rc "*|"blocks "*|"controller "*)
        [ -z "$dr_run" ] || printf '%s\n' "${dr_line#* }" >"$dr_run/${dr_line%% *}" ;;
      "part "*)
        dr_part=${dr_line#part }
        [ -z "$dr_run" ] || : >"$dr_run/$dr_part.b64" ;;
      *)
        [ -z "$dr_run" ] || [ -z "$dr_part" ] || printf '%s\n' "$dr_line" >>"$dr_run/$dr_part.b64" ;;
    esac
  done <"$1/result.txt"
  echo "$dr_runs"
}

# Prints what is wrong with the decoded run in the folder $1, one problem a
# line, for the expected block count $2, first listed device $3 and report
# $4.
check_run() {
  cr_report=$4
  # Only disks the kernel has registered are certain to be seen by hwinfo:
  # the guest waits for them, and a wait that gave up shows here.
  cr_blocks=$(cat "$1/blocks")
  [ "$cr_blocks" = "$2" ] ||
    echo "the guest's kernel registered $cr_blocks block device(s), the case needs $2"
  # The disk layout the case claims, as hwinfo sees it.
  cr_first=$(sed -n 2p "$1/listing" | awk '{ print $1 }')
  cr_seen=${cr_first:--}
  [ -z "$cr_first" ] || cr_seen="$cr_seen $(cat "$1/controller")"
  [ "$cr_seen" = "$3" ] || echo "hwinfo in the guest lists '$cr_seen' first, the case needs '$3'"
  cr_rc=$(cat "$1/rc")
  [ "$cr_rc" = 0 ] || echo "exit status $cr_rc, expected 0"
  [ "$cr_report" != '(listed)' ] ||
    cr_report=$(sed -n 2p "$1/listing" | awk '{ $1 = ""; sub(/^ +/, ""); print }')
  printf 'Hello World!\nModel: %s\n' "$cr_report" >"$1/expected"
  cmp -s "$1/expected" "$1/stdout" || echo "stdout differs from the expected bytes"
  # The model oracle must read the case's report from what smartctl said in the guest.
  cr_read=$(LC_ALL=C awk -f "$HERE/../oracles/model-line.awk" "$1/smartctl")
  [ "$cr_read" = "$cr_report" ] ||
    echo "the model oracle reads '$cr_read' from smartctl in the guest, the case needs '$cr_report'"
}

# Prints the details of a failed run in the folder $1: the problems $2 (one
# a line), then what the guest sent.
show_run_failure() {
  printf '%s\n' "$2" | sed 's/^/     - /'
  echo "     expected stdout (cat -A):"; cat -A "$1/expected" | sed 's/^/       /'
  echo "     actual stdout (cat -A):"; cat -A "$1/stdout" | sed 's/^/       /'
  echo "     stderr:"; sed 's/^/       /' "$1/stderr"
  echo "     hwinfo --short --disk in the guest:"; sed 's/^/       /' "$1/listing"
  echo "     smartctl -a on the disk listed first, in the guest:"
  sed 's/^/       /' "$1/smartctl"
}

# The end of the guest's console and qemu's messages in the folder $1,
# after a failure.
show_console() {
  echo "     last console lines ($1/console.log):"
  tail -n 15 "$1/console.log" 2>/dev/null | tr -d '\r' | sed 's/^/       /'
  if [ -s "$1/qemu.log" ]; then echo "     qemu:"; sed 's/^/       /' "$1/qemu.log"; fi
}

# Boots the case $3 with the guest of the folder $1, its logs in $2/$3.
run_case() {
  rc_guest=$1 rc_name=$3 rc_dir=$2/$3 rc_start=$(date +%s)
  rm -rf "$rc_dir"
  mkdir -p "$rc_dir"
  echo fail >"$rc_dir/verdict"
  case_rows "$rc_name" >"$rc_dir/rows"

  # The first row sets up the guest; each "then" row adds a later run. Each
  # run's expectations go to rc_dir/expected-runs, one a line.
  rc_disks='' rc_user='' rc_then=''
  : >"$rc_dir/expected-runs"
  while IFS='|' read -r rc_first_col _ rc_disks_col rc_user_col rc_rest; do
    if [ "$rc_first_col" = 'then' ]; then
      rc_what=${rc_disks_col#delete }
      [ "$rc_what" = first ] || rc_what=$(expand_names "$rc_what")
      rc_then=${rc_then:+$rc_then:}$rc_what
    else
      rc_disks=$rc_disks_col rc_user=$rc_user_col
    fi
    printf '%s\n' "$rc_rest" >>"$rc_dir/expected-runs"
  done <"$rc_dir/rows"
  set --
  if [ "$rc_disks" != - ]; then
    # Split at ";" alone: the models hold blanks, and "*" stands in KIND*N.
    set -f
    rc_ifs=$IFS
    IFS=';'
    # shellcheck disable=SC2086  # split into the entries on purpose
    set -- $rc_disks
    IFS=$rc_ifs
    set +f
  fi
  if ! disk_args "$rc_dir" "$@" >"$rc_dir/qemu-args"; then
    echo "FAIL $rc_name: an unknown kind of disk in '$rc_disks'"
    return 0
  fi

  rc_params="dmtest.blocks=$(head -n 1 "$rc_dir/expected-runs" | cut -d'|' -f1) dmtest.user=$rc_user"
  [ -z "$rc_then" ] || rc_params="$rc_params dmtest.then=$rc_then"
  rc_qemu=0
  boot_guest "$rc_guest" "$rc_dir" "$rc_params" "$rc_name" || rc_qemu=$?
  rc_secs=$(($(date +%s) - rc_start))
  rc_runs=$(decode_result "$rc_dir")

  rc_count=$(wc -l <"$rc_dir/expected-runs")
  rc_i=0 rc_failed=0
  while IFS='|' read -r rc_blocks rc_listed rc_report <&4; do
    rc_label=$rc_name
    [ "$rc_count" = 1 ] || rc_label="$rc_name#$((rc_i + 1))"
    rc_run=$rc_dir/run$rc_i
    rc_i=$((rc_i + 1))
    if [ "$rc_i" -gt "$rc_runs" ]; then
      printf 'FAIL %-16s the guest sent no result (qemu exit status %s, %ss)\n' "$rc_label" "$rc_qemu" "$rc_secs"
      rc_failed=1
      continue
    fi
    rc_problems=$(check_run "$rc_run" "$rc_blocks" "$rc_listed" "$rc_report")
    if [ -n "$rc_problems" ]; then
      printf 'FAIL %-16s (%ss)\n' "$rc_label" "$rc_secs"
      show_run_failure "$rc_run" "$rc_problems"
      rc_failed=1
    else
      printf 'PASS %-16s %-14s %s   (%ss)\n' "$rc_label" "${rc_listed%% *}" "$(sed -n 2p "$rc_run/stdout")" "$rc_secs"
    fi
  done 4<"$rc_dir/expected-runs"
  if [ "$rc_failed" = 1 ]; then
    show_console "$rc_dir"
    return 0
  fi
  echo pass >"$rc_dir/verdict"
}

# ---------------------------------------------------------------------------
# The run: the cases $4..., $3 guests at once with the guest of the folder
# $1, logs in $2, each case's report shown as soon as its guest is done.
# ---------------------------------------------------------------------------
run_cases() {
  rs_guest=$1 rs_work=$2 rs_jobs=$3
  shift 3
  # At most rs_jobs guests run at once: one TCG guest keeps a core busy.
  printf '%s\n' "$@" | xargs -P "$rs_jobs" -I '{}' sh "$SELF" --run-case "$rs_guest" "$rs_work" '{}'
}

# The case $3 with the guest $1, logs in $2, reported in one piece, so
# reports of guests done at once do not mix. Progress lines go straight out
# on descriptor 3.
run_one() {
  exec 3>&1
  run_case "$1" "$2" "$3" >"$2/$3.report" 2>&1
  cat "$2/$3.report"
}

# Prints a count of the cases $2... (logs in $1) that passed and failed;
# fails if one failed.
summarize() {
  sm_work=$1 sm_passed=0 sm_failed=0
  shift
  for sm_name; do
    if [ "$(cat "$sm_work/$sm_name/verdict" 2>/dev/null)" = pass ]; then
      sm_passed=$((sm_passed + 1))
    else
      sm_failed=$((sm_failed + 1))
    fi
  done
  echo "$sm_passed case(s) passed, $sm_failed failed"
  [ "$sm_failed" = 0 ]
}

main() {
  guest='' program='' arch='' sysroot=''
  case ${1:-} in
    --list) [ $# -le 2 ] || usage; list_cases "${2:-}"; return 0 ;;
    --run-case) [ $# = 4 ] || usage; run_one "$2" "$3" "$4"; return 0 ;;
    --guest) [ $# -ge 3 ] || usage; guest=$2; shift 2 ;;
    *)
      while [ $# -gt 0 ]; do
        case $1 in
          --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
          --sysroot) [ $# -ge 2 ] || usage; sysroot=$2; shift 2 ;;
          *) break ;;
        esac
      done
      [ $# -ge 2 ] || usage
      program=$1
      shift ;;
  esac
  cache_root=$1
  shift
  known=$(list_cases)
  for name; do
    printf '%s\n' "$known" | grep -qxF -- "$name" || { echo "no such case: $name" >&2; exit 2; }
  done
  if [ -n "$program" ]; then
    if [ ! -f "$program" ] || [ ! -x "$program" ]; then
      echo "not an executable file: $program" >&2
      exit 2
    fi
    [ -n "$arch" ] || arch=$(dpkg --print-architecture)
  else
    [ -f "$guest/initrd.img" ] || skip "no guest in $guest (prepare-guest.sh initramfs builds it)"
    arch=$(guest_arch "$guest")
  fi
  [ "$(arch_fact "$arch" guests)" != no ] || skip "no guests for the architecture $arch (scripts/architectures)"
  here=$(list_cases "$arch")
  absent=''
  if [ $# = 0 ]; then
    absent=$(printf '%s\n' "$known" | grep -vxF -- "$here" | tr '\n' ' ') || true
    # shellcheck disable=SC2086  # one name a word
    set -- $here
  fi
  for name; do
    printf '%s\n' "$here" | grep -qxF -- "$name" ||
      { echo "the case $name cannot exist on $arch (the table's column \"on\")" >&2; exit 2; }
  done
  require_tools "$(arch_fact "$arch" qemu)" timeout truncate base64 cmp xargs

  # Per-run work directory: kept when a case fails, for its logs.
  mkdir -p "$cache_root/vm-test"
  work=$(mktemp -d "$(realpath "$cache_root")/vm-test/run.XXXXXX")
  if [ -z "$guest" ]; then
    guest=$work status=0
    sh "$HERE/prepare-guest.sh" initramfs ${arch:+--arch} ${arch:+"$arch"} ${sysroot:+--sysroot} \
      ${sysroot:+"$sysroot"} "$cache_root" "$program" "$guest" || status=$?
    if [ "$status" != 0 ]; then
      rm -rf "$work"
      exit "$status"
    fi
  fi

  jobs_max=${VM_JOBS:-$(nproc)}
  log "$# $arch case(s), up to $jobs_max guest(s) at once"
  [ -z "$absent" ] || log "not on $arch (the table's column \"on\"): $absent"
  run_cases "$(realpath "$guest")" "$work" "$jobs_max" "$@"
  failed=0
  summarize "$work" "$@" || failed=1
  if [ "$failed" = 0 ] && [ -z "${VM_KEEP:-}" ]; then
    rm -rf "$work"
    return 0
  fi
  log "logs kept in $work"
  return "$failed"
}

main "$@"
