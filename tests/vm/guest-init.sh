#!/bin/sh
# /init of the test guest (runs under busybox sh as PID 1).
#
# It prepares just enough of a Linux system for hwinfo and smartctl to work
# (proc, sysfs, devtmpfs, the storage drivers), runs the program under test
# once, and sends the result to the host over the second serial port
# (ttyS1); the first one (ttyS0) is the kernel console, kept for diagnosis.
#
# Parameters come from the kernel command line, so one initramfs serves
# every case (the storage modules to load come in /etc/guest-modules):
#   dmtest.disks=N   number of disks the host attached; wait for them
#   dmtest.user=U    run the program as user U ("root" or "tester")

# Busybox applets live in /bb, not /usr/bin: hwinfo runs /usr/bin/lsscsi
# and other tools by absolute path, and busybox's look-alikes there would
# change what it reports compared with a stock Debian system.
# shellcheck disable=SC2123  # replacing the search path is the point
PATH=/bb
export PATH

# Whatever happens below, power off: a guest that never stops would only be
# ended by the host's timeout, which is slower and less informative.
trap 'poweroff -f' EXIT

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# shellcheck disable=SC2013  # the command line is one line of words
for arg in $(cat /proc/cmdline); do
    case "$arg" in
        dmtest.disks=*) want_disks=${arg#*=} ;;
        dmtest.user=*) run_as=${arg#*=} ;;
    esac
done

# The storage drivers are modules in Debian's kernel. Load them all in every
# case, as a stock system would: drivers for absent hardware bind to nothing.
# The host lists them in /etc/guest-modules, one a line.
# shellcheck disable=SC2046  # one word per module on purpose
modprobe -a $(cat /etc/guest-modules)

# Disk probing is asynchronous. Wait until as many disks as the host attached
# are registered, so the program never races the kernel (20 s at most; the
# host compares the count sent below with the disks it attached, so a wait
# that gave up fails the case by name, with the console log).
count_disks() {
    n=0
    for d in /sys/block/sd* /sys/block/nvme* /sys/block/vd*; do
        [ -e "$d" ] && n=$((n + 1))
    done
    echo "$n"
}
tries=0
while [ "$(count_disks)" -lt "${want_disks:-0}" ] && [ "$tries" -lt 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
done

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

cd /
run /usr/local/bin/diskmodel >/tmp/stdout 2>/tmp/stderr </dev/null
rc=$?

# What hwinfo lists for the same user: lets the host check that each case
# really has the disk layout it claims (e.g. that NVMe fails because of the
# name, not because no disk was found).
run "hwinfo --short --disk" >/tmp/listing 2>/dev/null </dev/null

# The driver of the PCI controller behind the first listed disk: lets the
# host check that, e.g., the IDE case really goes through ata_piix.
controller=-
dev=$(sed -n '2{s/^ *//;s/ .*//;p}' /tmp/listing)
node=$(readlink -f "/sys/block/${dev#/dev/}" 2>/dev/null)
while [ -n "$dev" ] && [ -n "$node" ] && [ "$node" != /sys/devices ]; do
    case "${node##*/}" in
        [0-9a-f][0-9a-f][0-9a-f][0-9a-f]:[0-9a-f][0-9a-f]:[0-9a-f][0-9a-f].[0-7])
            if [ -e "$node/driver" ]; then
                controller=$(basename "$(readlink "$node/driver")")
                break
            fi ;;
    esac
    node=${node%/*}
done

# base64 keeps the exact bytes intact through the serial line's tty layer.
{
    echo "DMTEST-BEGIN"
    echo "rc $rc"
    echo "disks $(count_disks)"
    echo "controller $controller"
    for part in stdout stderr listing; do
        echo "part $part"
        base64 </tmp/$part
    done
    echo "DMTEST-END"
} >/dev/ttyS1
