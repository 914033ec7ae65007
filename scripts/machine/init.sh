#!/bin/busybox sh
# shellcheck shell=dash
# The whole machine's first process: loads the modules it needs (scripts/run-in-machine.py lists
# them in the order they need each other), mounts the root folder over 9p and hands over to the
# runner, which the root keeps in /run.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
console=/dev/$(cat /machine/console)
read -r modules </machine/modules
for module in $modules; do
  insmod "/modules/$module" || echo "init: cannot load $module" >"$console"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose root /newroot ||
  { echo "init: cannot mount the root" >"$console"; poweroff -f; }
mount -t tmpfs -o mode=0755 run /newroot/run
cp -R /machine /newroot/run/machine
cp /bin/busybox /newroot/run/machine/busybox
mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
exec switch_root /newroot /run/machine/busybox sh /run/machine/run
