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

The kernel is Debian's linux-image-FLAVOUR for the root's release, downloaded (not installed) with
the root's apt and kept, with busybox-static, in ROOT/var/cache/machine/.

Environment: MACHINE_CPUS (2), MACHINE_MEMORY (MiB; the column "memory" unless set), and
CI, FUZZ_SECONDS and DISKMODEL_TIMEOUT_SCALE (10 unless set), passed on to the command.
"""

import glob
import gzip
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import architectures  # noqa: E402

PASSED_ON = ("CI", "FUZZ_SECONDS", "DISKMODEL_TIMEOUT_SCALE")


def say(text):
    print(f"machine: {text}", file=sys.stderr, flush=True)


def kernel_package(root, arch, flavour):
    """The kernel package linux-image-FLAVOUR depends on, read from the root's package lists by
    this machine's apt-cache (a second; the root's own takes ten under qemu-user)."""
    out = subprocess.run(
        ["apt-cache", f"-oDir={root}/", f"-oAPT::Architecture={arch}", "-oDir::Cache::pkgcache=",
         "-oDir::Cache::srcpkgcache=", "depends", f"linux-image-{flavour}"],
        capture_output=True, text=True, check=False).stdout
    for line in out.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-") \
                and words[1][len("linux-image-"):][:1].isdigit():
            return words[1]
    return None


def download(root, folder, packages):
    """Downloads the packages with the root's apt into the root's folder FOLDER."""
    os.makedirs(root + folder, exist_ok=True)
    # apt's sandbox user could not write to the cache folder.
    line = f"cd {folder} && apt-get download -q -o APT::Sandbox::User=root {' '.join(packages)}"
    if subprocess.run(["chroot", root, "sh", "-c", line], stdout=sys.stderr, check=False).returncode:
        subprocess.run(["chroot", root, "apt-get", "update", "-q"], stdout=sys.stderr, check=True)
        subprocess.run(["chroot", root, "sh", "-c", line], stdout=sys.stderr, check=True)


def needed_modules(tree, wanted):
    """The module files of the kernel's module tree TREE that WANTED and what they depend on need,
    in an order where each comes after those it needs. Modules built in are left out."""
    with open(os.path.join(tree, "modules.builtin"), encoding="utf-8") as builtin:
        built_in = {os.path.basename(line.strip()).split(".ko")[0].replace("-", "_") for line in builtin}
    files = {}
    for path in glob.glob(os.path.join(tree, "**", "*.ko*"), recursive=True):
        files[os.path.basename(path).split(".ko")[0].replace("-", "_")] = path
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in built_in or name in (n for n, _ in order):
            return
        if name not in files:
            raise SystemExit(f"machine: the kernel has no module {name}, neither built in nor as a file")
        data = read_module(files[name])
        for field in data.split(b"\0"):
            if field.startswith(b"depends="):
                for dependency in filter(None, field[len(b"depends="):].decode().split(",")):
                    visit(dependency)
        order.append((name, data))

    for module in wanted:
        visit(module)
    return order


def read_module(path):
    with open(path, "rb") as module:
        data = module.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".ko"):
        return data
    raise SystemExit(f"machine: cannot unpack the module {path}")


def prepare_kernel(root, arch, row):
    """Leaves the kernel image, the modules the machine loads (in their order) and busybox in the
    root's cache, fetched once for each kernel package; returns its folder."""
    package = kernel_package(root, arch, row["kernel"])
    if package is None:
        subprocess.run(["chroot", root, "apt-get", "update", "-q"], stdout=sys.stderr, check=True)
        package = kernel_package(root, arch, row["kernel"])
    if package is None:
        raise SystemExit(f"machine: the root's apt knows no linux-image-{row['kernel']}")
    cache = f"/var/cache/machine/{package}"
    kernel_dir = root + cache
    if os.path.exists(os.path.join(kernel_dir, "complete")):
        return kernel_dir
    say(f"fetching {package} and busybox-static")
    shutil.rmtree(kernel_dir, ignore_errors=True)
    download(root, cache + "/debs", [package, "busybox-static"])
    unpacked = os.path.join(kernel_dir, "x")
    for deb in glob.glob(os.path.join(kernel_dir, "debs", "*.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    images = glob.glob(os.path.join(unpacked, "boot", "vmlinu[xz]-*"))
    trees = glob.glob(os.path.join(unpacked, "lib", "modules", "*")) + \
        glob.glob(os.path.join(unpacked, "usr", "lib", "modules", "*"))
    busybox = [p for p in (os.path.join(unpacked, d, "busybox") for d in ("bin", "usr/bin")) if os.path.exists(p)]
    if len(images) != 1 or len(trees) != 1 or not busybox:
        raise SystemExit(f"machine: {package} and busybox-static hold no one kernel, module tree and busybox")
    modules = os.path.join(kernel_dir, "modules")
    os.makedirs(modules)
    # The virtio transport of the channel subsystem (bus ccw) is no module: a kernel for such a
    # machine has it built in, and modules.builtin lists only what could be a module.
    wanted = (["virtio_pci"] if row["bus"] == "pci" else []) + ["virtio_console", "9pnet_virtio", "9p", "overlay"]
    names = []
    for name, data in needed_modules(trees[0], wanted):
        with open(os.path.join(modules, name + ".ko"), "wb") as out:
            out.write(data)
        names.append(name + ".ko")
    with open(os.path.join(kernel_dir, "order"), "w", encoding="utf-8") as out:
        out.write(" ".join(names) + "\n")
    shutil.move(images[0], os.path.join(kernel_dir, "vmlinuz"))
    shutil.move(busybox[0], os.path.join(kernel_dir, "busybox"))
    shutil.rmtree(unpacked)
    shutil.rmtree(os.path.join(kernel_dir, "debs"))
    open(os.path.join(kernel_dir, "complete"), "w", encoding="utf-8").close()
    return kernel_dir


def cpio_newc(files):
    """A cpio archive in the kernel's initramfs format (newc) of FILES, a list of (name, mode,
    data) where data is None for a folder."""
    out = bytearray()
    for number, (name, mode, data) in enumerate(files + [("TRAILER!!!", 0, b"")], start=1):
        body = b"" if data is None else data
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(encoded), 0)
        out += b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
        out += b"\0" * (-len(out) % 4) + body
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(path, kernel_dir, arch, row, command):
    with open(os.path.join(kernel_dir, "order"), encoding="utf-8") as order:
        modules = order.read().split()
    environment = "".join(f"{name}={os.environ[name]}\n" for name in PASSED_ON if os.environ.get(name))

    def read(name, folder=kernel_dir):
        with open(os.path.join(folder, name), "rb") as source:
            return source.read()

    files = [(folder, 0o40755, None) for folder in ("bin", "proc", "sys", "dev", "newroot", "machine", "modules")]
    files += [("bin/busybox", 0o100755, read("busybox")), ("init", 0o100755, read("init.sh", os.path.join(HERE, "machine"))),
              ("machine/run", 0o100644, read("run.sh", os.path.join(HERE, "machine")))]
    files += [(f"modules/{name}", 0o100644, read(os.path.join("modules", name))) for name in modules]
    for name, text in (("command", command), ("environment", environment), ("modules", " ".join(modules)),
                       ("console", row["console"]), ("hvc", row["hvc"]), ("name", f"{arch}-machine")):
        files.append((f"machine/{name}", 0o100644, (text.rstrip("\n") + "\n").encode()))
    with open(path, "wb") as out:
        out.write(gzip.compress(cpio_newc(files), 6))


def qemu_command(row, kernel_dir, work, root):
    bus = row["bus"]
    command = [row["qemu"], "-M", row["machine"], "-accel", "tcg,thread=multi"]
    if row["cpu"] != "-":
        command += ["-cpu", row["cpu"]]
    return command + [
        "-smp", os.environ.get("MACHINE_CPUS", "2"), "-m", os.environ.get("MACHINE_MEMORY", row["memory"]),
        "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
        "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", os.path.join(work, "initrd"),
        "-append", f"console={row['console']} panic=-1 rdinit=/init" + ("" if row["cmdline"] == "-" else f" {row['cmdline']}"),
        "-serial", f"file:{work}/console.log",
        "-fsdev", f"local,id=root,path={root},security_model=passthrough,multidevs=remap",
        "-device", f"virtio-9p-{bus},fsdev=root,mount_tag=root",
        "-device", f"virtio-serial-{bus}",
        "-chardev", f"pipe,id=output,path={work}/output", "-device", "virtconsole,chardev=output",
        "-chardev", f"file,id=status,path={work}/status", "-device", "virtconsole,chardev=status"]


def run_machine(command, work):
    """Runs qemu with the output's pipe copied to standard output; returns the command's status."""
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
    with open(f"{work}/qemu.log", "wb") as log:
        qemu = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=False)
    # Had qemu failed before opening the pipe, the copier would still wait to open it.
    os.close(os.open(f"{work}/output.out", os.O_RDWR))
    copier.join(10)
    done.set()
    with open(f"{work}/status", encoding="utf-8", errors="replace") as status_file:
        status = status_file.read().strip()
    with open(f"{work}/console.log", encoding="utf-8", errors="replace") as console:
        kernel = console.read().splitlines()
    if not status.isdigit():
        say(f"the machine ended without the command's exit status (qemu: {qemu.returncode}); its console:")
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
    kernel_dir = prepare_kernel(root, arch, row)
    with tempfile.TemporaryDirectory(prefix="machine.", dir=os.environ.get("TMPDIR", "/tmp")) as work:
        make_initramfs(f"{work}/initrd", kernel_dir, arch, row, command)
        say(f"booting {os.path.basename(kernel_dir)} with {root} as its root")
        return run_machine(qemu_command(row, kernel_dir, work, root), work)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
