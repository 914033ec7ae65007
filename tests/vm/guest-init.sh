#!/bin/sh
# /init of the test guest (runs under busybox sh as PID 1).
#
# It prepares just enough of a Linux system for hwinfo and smartctl to work
# (proc, sysfs, devtmpfs, the storage drivers), runs the program under test
# once a row of the case (see dmtest.then), and sends each result to the
# host over a serial port of its own (dmtest.result); the kernel console,
# kept for diagnosis, is another one.
#
# Parameters come from the kernel command line, so one initramfs serves
# every case (the storage modules to load come in /etc/guest-modules):
#   dmtest.result=TTY the serial port for the results (default ttyS1: the
#                    second port where the console is ttyS0; elsewhere
#                    the results come on a PCI port, ttyS0)
#   dmtest.blocks=N  number of block devices the host attached (disks and CD
#                    drives); wait until the kernel has registered them
#   dmtest.user=U    run the program as user U ("root" or "tester")
#   dmtest.then=S    run the program again once per entry of S (entries
#                    separated by ":"), after deleting the disks the entry
#                    names: "first" for the one listed first in the run
#                    before, or kernel names separated by ","

# Busybox applets live in /bb, not /usr/bin: hwinfo runs /usr/bin/lsscsi
# and other tools by absolute path, and busybox's look-alikes there would
# change what it reports compared with a stock Debian system.
# shellcheck disable=SC2123  # replacing the search path is the point
PATH=/bb
export PATH

# Whatever happens below, power off: a guest that never stops would only be
# ended by the host's timeout, which is slower and less informative.
trap 'poweroff -f' EXIT

# The block devices the kernel has registered; loop and RAM disks are not
# the host's.
count_blocks() {
  n=0
  for d in /sys/block/*; do
    case "${d##*/}" in
      '*'|loop*|ram*|zram*) ;;
      *) n=$((n + 1)) ;;
    esac
  done
  echo "$n"
}

# Disk probing is asynchronous, and SCSI and USB names depend on the order of
# probing. Wait until as many block devices as the host attached are
# registered, so the program never races the kernel (60 s at most; the host
# compares the count that each run sends with what it attached, so a wait that
# gave up fails the case by name, with the console log).
wait_for_blocks() {
  tries=0
  while [ "$(count_blocks)" -lt "$1" ] && [ "$tries" -lt 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}


# Run with an ordinary environment (a Debian PATH that includes the sbin
# directories, where hwinfo and smartctl live, for the unprivileged user as
# well, so that user's failure comes from the permissions on the disk and not
# from a command that cannot be found).
RUN_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# $1 is a command line of fixed words, no quoting needed: busybox su would
# take words such as "--short" after its -c for options of its own, so the
# command goes inside the -c string.
run() {
  if [ "$run_as" = root ]; then
    # shellcheck disable=SC2086  # $1 is split into its words on purpose
    env -i PATH=$RUN_PATH HOME=/root $1
  else
    su -s /bin/sh "$run_as" -c "exec env -i PATH=$RUN_PATH HOME=/ $1"
  fi
}

# Prints the sysfs node of the PCI function that the block device NAME hangs
# off, or nothing.
pci_function() {
  node=$(readlink -f "/sys/block/$1" 2>/dev/null)
  while [ -n "$node" ] && [ "$node" != /sys/devices ]; do
    case "${node##*/}" in
      [0-9a-f][0-9a-f][0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f].[0-7])
        echo "$node"
        return ;;
    esac
    node=${node%/*}
  done
}

# Deletes the block device NAME as a hot-unplug would: a SCSI device (SATA,
# USB, SAS) through its own delete, any other (NVMe, SD card) by removing the
# PCI function it hangs off. Waits until the kernel has let it go.
delete_disk() {
  if [ -e "/sys/block/$1/device/delete" ]; then
    echo 1 >"/sys/block/$1/device/delete"
  else
    fn=$(pci_function "$1")
    [ -n "$fn" ] && echo 1 >"$fn/remove"
  fi
  tries=0
  while [ -e "/sys/block/$1" ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

# Runs the program and the tools once and sends the result, run number $1,
# to the host. Leaves the device hwinfo listed first in $first.
run_once() {
  run /usr/local/bin/diskmodel >/tmp/stdout 2>/tmp/stderr </dev/null
  rc=$?

  # What hwinfo lists for the same user: lets the host check that each case
  # really has the disk layout it claims (e.g. that NVMe fails because of
  # the name, not because no disk was found).
  run "hwinfo --short --disk" >/tmp/listing 2>/dev/null </dev/null
  first=$(sed -n '2{s/^ *//;s/ .*//;p}' /tmp/listing)

  # The driver of the PCI controller behind the first listed disk: lets the
  # host check that, e.g., the IDE case really goes through ata_piix.
  controller=-
  fn=
  [ -n "$first" ] && fn=$(pci_function "${first#/dev/}")
  [ -n "$fn" ] && [ -e "$fn/driver" ] && controller=$(basename "$(readlink "$fn/driver")")

  # smartctl's own words about that disk, for the same user: why a report
  # is "error". Its options are the program's; the fast tests hold them
  # against the lookup's oracle, which this shell cannot read.
  : >/tmp/smartctl
  [ -n "$first" ] && run "smartctl -a $first" >/tmp/smartctl 2>&1 </dev/null

  # base64 keeps the exact bytes intact through the serial line's tty layer.
  {
    echo "DMTEST-BEGIN $1"
    echo "rc $rc"
    echo "blocks $(count_blocks)"
    echo "controller $controller"
    for part in stdout stderr listing smartctl; do
      echo "part $part"
      base64 </tmp/$part
    done
    echo "DMTEST-END $1"
  } >"/dev/$result_tty"
}

main() {
  # The links to the applets are made here, by the guest's own busybox
  # (the host may not run it); --install finds itself through /proc.
  /bb/busybox mount -t proc proc /proc
  /bb/busybox --install -s /bb
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev

  result_tty=ttyS1
  # shellcheck disable=SC2013  # the command line is one line of words
  for arg in $(cat /proc/cmdline); do
    case "$arg" in
      dmtest.blocks=*) want_blocks=${arg#*=} ;;
      dmtest.user=*) run_as=${arg#*=} ;;
      dmtest.then=*) then_runs=${arg#*=} ;;
      dmtest.result=*) result_tty=${arg#*=} ;;
    esac
  done

  # The storage drivers are modules in Debian's kernel. Load them all in
  # every case, as a stock system would: drivers for absent hardware bind to
  # nothing. The host lists their files in /etc/guest-modules, one a line,
  # each after the modules it needs (tests/vm/guests.py).
  while read -r module; do
    insmod "$module" || echo "guest: cannot load $module"
  done </etc/guest-modules

  wait_for_blocks "${want_blocks:-0}"

  cd /
  run_once 0
  i=1
  old_ifs=$IFS
  IFS=:
  # shellcheck disable=SC2086  # split into the later runs on purpose
  set -- ${then_runs:-}
  IFS=$old_ifs
  for step; do
    case "$step" in
      first) doomed=${first#/dev/} ;;
      *) doomed=$(echo "$step" | tr , ' ') ;;
    esac
    for name in $doomed; do delete_disk "$name"; done
    run_once "$i"
    i=$((i + 1))
  done
}

main "$@"
