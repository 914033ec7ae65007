"""The boot tool's pure parts (scripts/debian_boot.py) against what Debian 12, 13 and 14 ship:
which packages and files make a release's kernel, which modules a machine loads and in what
order, the qemu command line of each line of scripts/architectures, and a run that ends with its
time bound or with a signal, leaving nothing behind.

usage: python3 boot_test.py SCRIPTS_DIR
"""

import lzma
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
sys.path.insert(0, SCRIPTS)
import architectures  # noqa: E402
import debian_boot  # noqa: E402

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vm", "depends")

# release: the packages that make the kernel, the image and the module tree in them
KERNELS = {
    "bookworm": (["linux-image-6.1.0-50-arm64"], "boot/vmlinuz-6.1.0-50-arm64", "lib/modules/6.1.0-50-arm64"),
    "trixie": (["linux-image-6.12.117+deb13-arm64"], "boot/vmlinuz-6.12.117+deb13-arm64",
               "usr/lib/modules/6.12.117+deb13-arm64"),
    "testing": (["linux-image-7.2.12+deb14-arm64", "linux-base-7.2.12+deb14-arm64", "linux-binary-7.2.12+deb14-arm64",
                 "linux-modules-7.2.12+deb14-arm64"], "usr/lib/modules/7.2.12+deb14-arm64/vmlinuz",
                "usr/lib/modules/7.2.12+deb14-arm64"),
}


def recorded_depends(release):
    """apt-cache depends as the release's recorded lists answer it, one package at a time."""
    blocks, name = {}, None
    with open(os.path.join(RECORDED, f"{release}-arm64.txt"), encoding="utf-8") as text:
        for line in text:
            if not line[0].isspace():
                name = line.strip()
                blocks[name] = ""
            blocks[name] += line
    return lambda package: blocks.get(package.split(":")[0], "")


class Kernel(unittest.TestCase):
    def test_packages_and_files_of_each_release(self):
        for release, (packages, image, tree) in KERNELS.items():
            with self.subTest(release=release):
                found = debian_boot.kernel_packages(recorded_depends(release), "arm64")
                self.assertEqual((found[0], sorted(found[1:])), (packages[0], sorted(packages[1:])))
                with open(os.path.join(RECORDED, f"{release}-arm64.files"), encoding="utf-8") as files:
                    lines = [line.split() for line in files]
                self.assertEqual({package for package, _ in lines} - set(found), set())
                self.assertEqual(debian_boot.kernel_files(path for _, path in lines), (image, tree))

    def test_no_kernel_where_apt_knows_none(self):
        self.assertIsNone(debian_boot.kernel_packages(lambda package: "", "arm64"))
        self.assertIsNone(debian_boot.kernel_packages(recorded_depends("trixie"), "s390x"))

    def test_files_that_make_no_one_kernel_are_refused(self):
        for paths in ([], ["boot/vmlinuz-1", "boot/vmlinuz-2", "lib/modules/1/modules.builtin"],
                      ["boot/vmlinuz-1", "lib/modules/1/a.ko", "usr/lib/modules/2/b.ko"]):
            with self.subTest(paths=paths), self.assertRaises(debian_boot.BootError):
                debian_boot.kernel_files(paths)

    def test_modules_load_after_those_they_need_and_built_in_ones_not_at_all(self):
        with tempfile.TemporaryDirectory() as tree:
            def module(path, depends, packed=False):
                os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
                data = b"\x7fELF\0license=GPL\0depends=" + depends.encode() + b"\0name=x\0"
                with open(os.path.join(tree, path + (".xz" if packed else "")), "wb") as out:
                    out.write(lzma.compress(data) if packed else data)
                return data
            nine_p = module("kernel/fs/9p/9p.ko", "9pnet,netfs", packed=True)
            net = module("kernel/net/9p/9pnet.ko", "")
            netfs = module("kernel/fs/netfs/netfs.ko", "9pnet")
            virtio = module("kernel/net/9p/9pnet_virtio.ko", "9pnet,virtio-ring")
            with open(os.path.join(tree, "modules.builtin"), "w", encoding="utf-8") as out:
                out.write("kernel/drivers/virtio/virtio_ring.ko\nkernel/drivers/virtio/virtio-pci.ko\n")
            order = debian_boot.needed_modules(tree, ["virtio_pci", "9pnet_virtio", "9p"])
            self.assertEqual(order, [("9pnet", net), ("9pnet_virtio", virtio), ("netfs", netfs), ("9p", nine_p)])
            with self.assertRaises(debian_boot.BootError):
                debian_boot.needed_modules(tree, ["9p", "overlay"])


class Qemu(unittest.TestCase):
    def test_command_line_of_each_line(self):
        for row in architectures.read_table()[1]:
            with self.subTest(arch=row["arch"]):
                command = debian_boot.qemu_command(row, "K", "I", row["memory"], "rdinit=/init")
                self.assertEqual(command[:3], [row["qemu"], "-M", row["machine"]])
                self.assertEqual(command[command.index("-m") + 1], row["memory"])
                self.assertEqual("-cpu" in command, row["cpu"] != "-")
                if row["cpu"] != "-":
                    self.assertEqual(command[command.index("-cpu") + 1], row["cpu"])
                line = command[command.index("-append") + 1].split()
                self.assertEqual(line[0], f"console={row['console']}")
                self.assertEqual(row["cmdline"] in line, row["cmdline"] != "-")
                self.assertEqual(line[-1], "rdinit=/init")
                self.assertEqual(command[command.index("-kernel") + 1:command.index("-initrd") + 2], ["K", "-initrd", "I"])


RUNNER = """
import os, sys
sys.path.insert(0, sys.argv[1])
import debian_boot
sessions = debian_boot.Sessions()
folder = sessions.folder("boot-test.", sys.argv[2])
print(folder, flush=True)
status = sessions.run(["sh", "-c", "sleep 300 & echo $! >" + folder + "/child; wait"], folder + "/log", float(sys.argv[3]))
print(status, os.path.exists(folder + "/child"), flush=True)
"""


def read(path):
    try:
        with open(path, encoding="utf-8") as text:
            return text.read()
    except FileNotFoundError:
        return ""


def alive(pid):
    """Whether the process PID runs (a zombie that nobody reaped does not)."""
    return read(f"/proc/{pid}/stat").split(")")[-1].split()[:1] not in ([], ["Z"])


class Bounds(unittest.TestCase):
    def run_runner(self, seconds, signal_number=None):
        """The runner's exit status, what it printed after its folder, whether the folder is
        still there and whether the run's child still runs."""
        with tempfile.TemporaryDirectory() as parent:
            runner = subprocess.Popen([sys.executable, "-c", RUNNER, SCRIPTS, parent, str(seconds)],
                                      stdout=subprocess.PIPE, text=True)
            with runner:
                folder = runner.stdout.readline().strip()
                for _ in range(600):
                    if read(os.path.join(folder, "child")).strip():
                        break
                    time.sleep(0.05)
                pid = int(read(os.path.join(folder, "child")))
                if signal_number is not None:
                    runner.send_signal(signal_number)
                rest = runner.stdout.read()
                status = runner.wait(60)
            return status, rest, os.path.exists(folder), alive(pid)

    def test_a_run_past_its_bound_is_ended_whole(self):
        status, rest, _, alive = self.run_runner(0.5)
        self.assertEqual((status, rest, alive), (0, "None True\n", False))

    def test_a_signal_ends_the_run_and_removes_the_folder(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number):
                self.assertEqual(self.run_runner(300, number), (128 + number, "", False, False))


if __name__ == "__main__":
    unittest.main()
