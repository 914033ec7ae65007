# shellcheck shell=sh
# The runner, process 1 of the booted root: runs the command, writes its exit status on the
# virtio console after the output's and powers the machine off.
bb=/run/machine/busybox
$bb mkdir -p /dev/pts /dev/shm
$bb mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
$bb ln -sf pts/ptmx /dev/ptmx
$bb mount -t tmpfs tmpfs /dev/shm
$bb mount -t tmpfs tmpfs /tmp
$bb hostname "$($bb cat /run/machine/name)"
$bb ip link set lo up
first=$($bb cat /run/machine/hvc)
output_console=/dev/hvc$first
status_console=/dev/hvc$((first + 1))
set --
while read -r assignment; do
  set -- "$@" "$assignment"
done </run/machine/environment
cd /
echo "machine: the command starts" >/dev/kmsg
# The output goes through a pipe, as in CI, so that no tool takes the console for a terminal.
# The consoles are terminals, raw while held open, so that a line feed stays a line feed.
$bb mkfifo /run/machine/output
# shellcheck disable=SC2094 # stty sets the console up that the block then writes to
{ $bb stty -F "$output_console" raw -echo && exec $bb cat /run/machine/output; } >"$output_console" &
copier=$!
$bb env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  LANG=C.UTF-8 "$@" /bin/sh -c "$($bb cat /run/machine/command)" </dev/null >/run/machine/output 2>&1
status=$?
# A process the command left behind may hold the pipe open: its output is not waited for long.
($bb sleep 10 && kill "$copier") 2>/dev/null &
wait "$copier"
# shellcheck disable=SC2094 # as above
{ $bb stty -F "$status_console" raw -echo && echo "$status"; } >"$status_console"
$bb sync
$bb poweroff -f
