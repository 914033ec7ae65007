"""Boots Debian's kernel of a line of scripts/architectures in qemu-system: the kernel package of a
release found and fetched with apt, its image and the modules a machine loads (in the order they
need each other) kept in a cache, an initramfs written, and qemu run with a time bound and ended,
its temporary folders removed, on SIGINT, SIGTERM and SIGHUP. scripts/run-in-machine.py (the
machine legs) and tests/vm/guests.py (the emulated-disk guests) boot through it.

Up to Debian 13, linux-image-VERSION holds the image (boot/vmlinuz-VERSION) and the modules
(lib/modules/VERSION or usr/lib/modules/VERSION); from Debian 14 on it is empty and depends on
linux-binary-VERSION (the image, usr/lib/modules/VERSION/vmlinuz), linux-modules-VERSION and
linux-base-VERSION (modules.builtin among its files).
"""

import glob
import gzip
import lzma
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

IMAGE = re.compile(r"^linux-image-[0-9]")
PARTS = re.compile(r"^linux-(binary|modules|base)-[0-9]")


class BootError(Exception):
    """What stops a boot, said in a line; skip is true where it is a missing prerequisite."""

    def __init__(self, text, skip=False):
        super().__init__(text)
        self.skip = skip


def dependencies(text):
    """The packages that apt-cache depends's output TEXT lists as Depends, without apt's :ARCH."""
    return [words[1].split(":")[0] for words in (line.split() for line in text.splitlines())
            if len(words) == 2 and words[0] == "Depends:"]


def kernel_packages(depends, flavour):
    """The packages whose files make linux-image-FLAVOUR's kernel today, the image's package first;
    DEPENDS gives apt-cache depends's output for a package. None where apt knows no such kernel."""
    image = next((name for name in dependencies(depends(f"linux-image-{flavour}")) if IMAGE.match(name)), None)
    if image is None:
        return None
    return [image] + [name for name in dependencies(depends(image)) if PARTS.match(name)]


def kernel_files(paths):
    """The image and the module tree among the paths of the kernel's packages (as dpkg-deb lists
    them, with or without ./)."""
    paths = [path[2:] if path.startswith("./") else path for path in paths]
    images = [p for p in paths if re.match(r"^boot/vmlinu[xz]-[^/]+$|^(usr/)?lib/modules/[^/]+/vmlinuz$", p)]
    trees = sorted({m.group(0) for m in (re.match(r"^(usr/)?lib/modules/[^/]+(?=/)", p) for p in paths) if m})
    if len(images) != 1 or len(trees) != 1:
        raise BootError(f"the kernel's packages hold {len(images)} images and {len(trees)} module trees, not one each")
    return images[0], trees[0]


def module_name(path):
    """A module's name as the kernel gives it: its file's, with _ for - (sdhci-pci.ko is sdhci_pci)."""
    return os.path.basename(path).split(".ko")[0].replace("-", "_")


def read_module(path):
    with open(path, "rb") as module:
        data = module.read()
    if path.endswith(".ko"):
        return data
    if path.endswith(".ko.xz"):
        return lzma.decompress(data)
    if path.endswith(".ko.gz"):
        return gzip.decompress(data)
    if path.endswith(".ko.zst") and shutil.which("zstd"):
        return subprocess.run(["zstd", "-d", "-c", path], capture_output=True, check=True).stdout
    raise BootError(f"cannot unpack the module {path}")


def needed_modules(tree, wanted):
    """The modules of the module tree TREE that WANTED and what they depend on need, as (name,
    contents), each after those it needs. A module the kernel has built in is left out."""
    built_in = set()
    if os.path.exists(os.path.join(tree, "modules.builtin")):
        with open(os.path.join(tree, "modules.builtin"), encoding="utf-8") as builtin:
            built_in = {module_name(line.strip()) for line in builtin if line.strip()}
    files = {module_name(path): path for path in glob.glob(os.path.join(tree, "**", "*.ko*"), recursive=True)}
    order = []

    def visit(name):
        name = name.replace("-", "_")
        if name in built_in or any(name == done for done, _ in order):
            return
        if name not in files:
            raise BootError(f"the kernel has no module {name}, neither built in nor as a file")
        data = read_module(files[name])
        for field in data.split(b"\0"):
            if field.startswith(b"depends="):
                for dependency in filter(None, field[len(b"depends="):].decode().split(",")):
                    visit(dependency)
        order.append((name, data))

    for module in wanted:
        visit(module)
    return order


class Apt:
    """This machine's apt, reading the package lists of the root ROOT where given (else its own, or
    APT_CONFIG's), for the architecture ARCH."""

    def __init__(self, arch, root=None):
        self.arch, self.root = arch, root
        self.options = [] if root is None else [
            f"-oDir={root}/", f"-oAPT::Architecture={arch}", "-oDir::Cache::pkgcache=", "-oDir::Cache::srcpkgcache="]

    def depends(self, package):
        return subprocess.run(["apt-cache", *self.options, "depends", f"{package}:{self.arch}"],
                              capture_output=True, text=True, check=False).stdout

    def download(self, packages, folder):
        # apt's sandbox user could not write to the folder.
        return subprocess.run(["apt-get", *self.options, "download", "-q", "-oAPT::Sandbox::User=root",
                               *[f"{p}:{self.arch}" for p in packages]], cwd=folder, stdout=sys.stderr,
                              check=False).returncode == 0

    def update(self):
        """Fetches the root's package lists with the root's own apt, whose keys check them."""
        if self.root is not None:
            subprocess.run(["chroot", self.root, "apt-get", "update", "-q"], stdout=sys.stderr, check=False)


def fetch_kernel(apt, flavour, wanted, cache, say):
    """Leaves the image of linux-image-FLAVOUR's kernel and the modules WANTED needs in a folder of
    CACHE named after its package, fetched once while that package is the current one, and returns
    the folder: vmlinuz, modules/NAME.ko and order (the modules' names, in the order they load)."""
    packages = kernel_packages(apt.depends, flavour)
    if packages is None:
        apt.update()
        packages = kernel_packages(apt.depends, flavour)
    if packages is None:
        raise BootError(f"apt knows no linux-image-{flavour} for {apt.arch} (run apt-get update)", skip=True)
    folder = os.path.join(cache, packages[0])
    if is_complete(folder, wanted):
        return folder
    say(f"fetching {' '.join(packages)}")
    os.makedirs(cache, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kernel.", dir=cache) as work:
        if not apt.download(packages, work):
            apt.update()
            if not apt.download(packages, work):
                raise BootError(f"could not download {' '.join(packages)}", skip=True)
        unpacked = os.path.join(work, "x")
        for deb in sorted(glob.glob(os.path.join(work, "*.deb"))):
            subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        image, tree = kernel_files(os.path.relpath(os.path.join(folder_, name), unpacked)
                                   for folder_, _, names in os.walk(unpacked) for name in names)
        modules = needed_modules(os.path.join(unpacked, tree), wanted)
        made = os.path.join(work, "k")
        os.makedirs(os.path.join(made, "modules"))
        for name, data in modules:
            with open(os.path.join(made, "modules", name + ".ko"), "wb") as out:
                out.write(data)
        with open(os.path.join(made, "order"), "w", encoding="utf-8") as out:
            out.write("".join(name + "\n" for name, _ in modules))
        with open(os.path.join(made, "wanted"), "w", encoding="utf-8") as out:
            out.write(" ".join(wanted))
        shutil.move(os.path.join(unpacked, image), os.path.join(made, "vmlinuz"))
        open(os.path.join(made, "complete"), "w", encoding="utf-8").close()
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(made, folder)
    # Kernels that linux-image-FLAVOUR no longer depends on are of no further use.
    for old in glob.glob(os.path.join(cache, "linux-image-*")):
        if old != folder:
            shutil.rmtree(old, ignore_errors=True)
    return folder


def is_complete(folder, wanted):
    """Whether FOLDER holds a kernel fetched whole for the modules WANTED."""
    try:
        with open(os.path.join(folder, "wanted"), encoding="utf-8") as kept:
            return os.path.exists(os.path.join(folder, "complete")) and kept.read() == " ".join(wanted)
    except FileNotFoundError:
        return False


def cpio_newc(files):
    """A cpio archive in the kernel's initramfs format (newc) of FILES, a list of (name, mode,
    data): data None for a folder, and for a symbolic link (mode 0o120777) the target."""
    out = bytearray()
    for number, (name, mode, data) in enumerate(files + [("TRAILER!!!", 0, b"")], start=1):
        body = b"" if data is None else data
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(encoded), 0)
        out += b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
        out += b"\0" * (-len(out) % 4) + body
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def qemu_command(row, kernel, initrd, memory, append=""):
    """The qemu command line that boots KERNEL with INITRD on the machine of the architecture's
    line ROW, with MEMORY MiB, its console the line's, and no device: the caller adds them."""
    command = [row["qemu"], "-M", row["machine"], "-accel", "tcg,thread=multi"]
    if row["cpu"] != "-":
        command += ["-cpu", row["cpu"]]
    line = f"console={row['console']} panic=-1" + ("" if row["cmdline"] == "-" else f" {row['cmdline']}")
    return command + ["-m", str(memory), "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                      "-kernel", kernel, "-initrd", initrd, "-append", f"{line} {append}".rstrip()]


class Sessions:
    """The qemu processes that run and the temporary folders that are there: on SIGINT, SIGTERM or
    SIGHUP each process group is ended and each folder removed, and the program exits with 128 and
    the signal's number."""

    def __init__(self):
        self.processes, self.folders = set(), set()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, self.end)

    def end(self, number, _frame):
        for process in list(self.processes):
            kill_group(process)
        for folder in list(self.folders):
            shutil.rmtree(folder, ignore_errors=True)
        os._exit(128 + number)

    def folder(self, prefix, parent=None):
        """A new temporary folder, removed by remove or on a signal."""
        folder = tempfile.mkdtemp(prefix=prefix, dir=parent or os.environ.get("TMPDIR", "/tmp"))
        self.folders.add(folder)
        return folder

    def remove(self, folder):
        shutil.rmtree(folder, ignore_errors=True)
        self.folders.discard(folder)

    def run(self, command, log, seconds):
        """Runs COMMAND, its output in the file LOG, in a session of its own, for at most SECONDS;
        returns its exit status, or None when it ran out of time and was ended."""
        with open(log, "wb") as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        self.processes.add(process)
        try:
            return process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            kill_group(process)
            return None
        finally:
            self.processes.discard(process)


def kill_group(process):
    """Ends the process group of PROCESS: SIGTERM, and SIGKILL after five seconds."""
    for number, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return
            time.sleep(0.1)
