#!/usr/bin/env python3
"""Boots a Debian root folder as the root filesystem of a whole emulated machine of its
architecture (qemu-system, software emulation, on the release's own Debian kernel) and runs a
shell command there as root. qemu-user is no test: it runs the programs on this machine's
kernel, whose process, signal and memory-limit behaviour the tests are about.

usage: run-in-machine.py ARCH ROOT COMMAND
  ARCH     the root's Debian architecture: its line in scripts/architectures gives the qemu,
           the machine, the CPU, the console and the kernel
  ROOT     a Debian root of ARCH with apt's package lists; what is mounted in it shows through,
           but /proc, /sys, /dev, /run and /tmp are the machine's
  COMMAND  run by /bin/sh -c in the machine, from /, with standard input /dev/null

The command's output comes to standard output as it runs, and a line says every 20 s of silence
that the machine still runs. The kernel's messages go to a log shown when the machine ends without
the command's exit status, or when the command fails. The exit status is the command's (1 when the
machine failed, 77 when it cannot run here).

The kernel is Debian's linux-image-FLAVOUR for the root's release (scripts/debian_boot.py, which
boots it, says which packages make it), downloaded (not installed) with the root's apt and kept in
ROOT/var/cache/machine/; the machine's busybox is the root's (busybox-static).

The machine runs for at most MACHINE_TIMEOUT seconds (3600 unless set): past it, qemu is ended and
the run fails, saying so. SIGINT, SIGTERM and SIGHUP end qemu and remove the temporary folder.

Environment: MACHINE_CPUS (2), MACHINE_MEMORY (MiB; the column "memory" unless set),
MACHINE_TIMEOUT, and CI, FUZZ_SECONDS and DISKMODEL_TIMEOUT_SCALE (10 unless set), passed on to
the command.
"""

import gzip
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import architectures  # noqa: E402
import debian_boot  # noqa: E402

PASSED_ON = ("CI", "FUZZ_SECONDS", "DISKMODEL_TIMEOUT_SCALE")


def say(text):
    print(f"machine: {text}", file=sys.stderr, flush=True)


def make_initramfs(path, kernel_dir, busybox, arch, row, command):
    with open(os.path.join(kernel_dir, "order"), encoding="utf-8") as order:
        modules = [name + ".ko" for name in order.read().split()]
    environment = "".join(f"{name}={os.environ[name]}\n" for name in PASSED_ON if os.environ.get(name))

    def read(name, folder=kernel_dir):
        with open(os.path.join(folder, name), "rb") as source:
            return source.read()

    files = [(folder, 0o40755, None) for folder in ("bin", "proc", "sys", "dev", "newroot", "machine", "modules")]
    files += [("bin/busybox", 0o100755, read(busybox, "/")), ("init", 0o100755, read("init.sh", os.path.join(HERE, "machine"))),
              ("machine/run", 0o100644, read("run.sh", os.path.join(HERE, "machine")))]
    files += [(f"modules/{name}", 0o100644, read(os.path.join("modules", name))) for name in modules]
    for name, text in (("command", command), ("environment", environment), ("modules", " ".join(modules)),
                       ("console", row["console"]), ("hvc", row["hvc"]), ("name", f"{arch}-machine")):
        files.append((f"machine/{name}", 0o100644, (text.rstrip("\n") + "\n").encode()))
    with open(path, "wb") as out:
        out.write(gzip.compress(debian_boot.cpio_newc(files), 6))


def qemu_command(row, kernel_dir, work, root):
    bus = row["bus"]
    command = debian_boot.qemu_command(row, os.path.join(kernel_dir, "vmlinuz"), os.path.join(work, "initrd"),
                                       os.environ.get("MACHINE_MEMORY", row["memory"]), "rdinit=/init")
    return command + [
        "-smp", os.environ.get("MACHINE_CPUS", "2"), "-monitor", "none",
        "-serial", f"file:{work}/console.log",
        "-fsdev", f"local,id=root,path={root},security_model=passthrough,multidevs=remap",
        "-device", f"virtio-9p-{bus},fsdev=root,mount_tag=root",
        "-device", f"virtio-serial-{bus}",
        "-chardev", f"pipe,id=output,path={work}/output", "-device", "virtconsole,chardev=output",
        "-chardev", f"file,id=status,path={work}/status", "-device", "virtconsole,chardev=status"]


def run_machine(command, work, sessions, seconds):
    """Runs qemu with the output's pipe copied to standard output, for at most SECONDS; returns the
    command's status."""
    # qemu's pipe character device uses PATH.in and PATH.out when both exist.
    os.mkfifo(f"{work}/output.in")
    os.mkfifo(f"{work}/output.out")
    last = [time.monotonic()]
    started = last[0]
    done = threading.Event()

    def copy():
        with open(f"{work}/output.out", "rb") as output:
            for chunk in iter(lambda: output.read1(65536), b""):
                sys.stdout.buffer.write(chunk)
                sys.stdout.buffer.flush()
                last[0] = time.monotonic()

    def beat():
        while not done.wait(5):
            if time.monotonic() - last[0] >= 20:
                say(f"still running ({int(time.monotonic() - started)} s)")
                last[0] = time.monotonic()

    copier = threading.Thread(target=copy, daemon=True)
    copier.start()
    threading.Thread(target=beat, daemon=True).start()
    qemu = sessions.run(command, f"{work}/qemu.log", seconds)
    # Had qemu failed before opening the pipe, the copier would still wait to open it.
    os.close(os.open(f"{work}/output.out", os.O_RDWR))
    copier.join(10)
    done.set()
    with open(f"{work}/status", encoding="utf-8", errors="replace") as status_file:
        status = status_file.read().strip()
    with open(f"{work}/console.log", encoding="utf-8", errors="replace") as console:
        kernel = console.read().splitlines()
    if qemu is None:
        say(f"the machine ran past its time bound of {seconds} s (MACHINE_TIMEOUT) and was ended; its console:")
        print("\n".join(kernel[-60:]), file=sys.stderr)
        return 1
    if not status.isdigit():
        say(f"the machine ended without the command's exit status (qemu: {qemu}); its console:")
        print("\n".join(kernel[-60:]), file=sys.stderr)
        with open(f"{work}/qemu.log", encoding="utf-8", errors="replace") as log:
            print(log.read(), file=sys.stderr)
        return 1
    if status != "0":
        # An out-of-memory kill or a kernel fault shows here; a test's own failure leaves nothing.
        marks = [i for i, line in enumerate(kernel) if "machine: the command starts" in line]
        after = [line for line in kernel[marks[0] + 1 if marks else 0:] if "reboot: Power down" not in line]
        if after:
            say(f"the command failed ({status}); what the kernel said meanwhile:")
            print("\n".join(after), file=sys.stderr)
    return int(status)


def main(argv):
    if len(argv) != 3:
        print("usage: run-in-machine.py ARCH ROOT COMMAND", file=sys.stderr)
        return 2
    arch, root, command = argv
    _, rows = architectures.read_table()
    row = architectures.row_of(rows, arch)
    if row is None:
        say(f"no line for {arch} in scripts/architectures")
        return 2
    root = os.path.realpath(root)
    if os.geteuid() != 0:
        say("skipped: needs root (chroot, and 9p passing the root's owners through)")
        return 1 if os.environ.get("CI") == "true" else 77
    for tool in (row["qemu"], "chroot", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            say(f"{'' if os.environ.get('CI') == 'true' else 'skipped: '}{tool} not found")
            return 1 if os.environ.get("CI") == "true" else 77
    if not os.access(os.path.join(root, "bin", "sh"), os.X_OK):
        say(f"{root} is no root folder")
        return 1
    os.environ.setdefault("DISKMODEL_TIMEOUT_SCALE", "10")
    seconds = int(os.environ.get("MACHINE_TIMEOUT", "3600"))
    busybox = next((p for p in (f"{root}/bin/busybox", f"{root}/usr/bin/busybox") if os.path.exists(p)), None)
    if busybox is None:
        say(f"{root} has no busybox (busybox-static)")
        return 1
    sessions = debian_boot.Sessions()
    # The virtio transport of the channel subsystem (bus ccw) is no module: a kernel for such a
    # machine has it built in, and modules.builtin lists only what could be a module.
    wanted = (["virtio_pci"] if row["bus"] == "pci" else []) + ["virtio_console", "9pnet_virtio", "9p", "overlay"]
    try:
        kernel_dir = debian_boot.fetch_kernel(debian_boot.Apt(arch, root), row["kernel"], wanted,
                                              f"{root}/var/cache/machine", say)
    except debian_boot.BootError as error:
        say(str(error))
        return 1
    work = sessions.folder("machine.")
    try:
        make_initramfs(f"{work}/initrd", kernel_dir, busybox, arch, row, command)
        say(f"booting {os.path.basename(kernel_dir)} with {root} as its root, for at most {seconds} s")
        return run_machine(qemu_command(row, kernel_dir, work, root), work, sessions, seconds)
    finally:
        sessions.remove(work)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
