#!/usr/bin/env python3
"""The emulated-disk guests: small Linux guests under qemu, each with the emulated disks of its
case, run the program under test against the real hwinfo and smartctl, and its exact output is
checked. They boot Debian's kernel through scripts/debian_boot.py, as the machine legs do.

usage: guests.py list [ARCH]
       guests.py fetch-kernel [--arch ARCH] CACHE_DIR
       guests.py initramfs [--arch ARCH] [--sysroot DIR] CACHE_DIR PROGRAM OUT_DIR
       guests.py run [--arch ARCH] [--sysroot DIR] PROGRAM CACHE_DIR [CASE...]
       guests.py run --guest GUEST_DIR CACHE_DIR [CASE...]
  list          the case names, one a line; with ARCH, only those that exist on it (none where
                ARCH has no guests)
  fetch-kernel  fetches the kernel package that linux-image-FLAVOUR (the architecture's kernel in
                scripts/architectures) depends on now, and keeps its image and the guest's modules
                in CACHE_DIR/vm-test/kernel/ARCH/ (the only step that needs the network)
  initramfs     writes OUT_DIR/vmlinuz (a link to the fetched kernel), OUT_DIR/initrd.img and
                OUT_DIR/arch, from busybox-static, hwinfo and smartctl with their libraries and
                data as the root DIR holds them, and PROGRAM with its libraries from DIR too
  run           boots a guest for each case (all that exist on the guest's architecture unless
                named), from PROGRAM (built as initramfs builds it) or GUEST_DIR, which
                initramfs built (its file "arch" says which qemu boots it); logs in CACHE_DIR
  --arch ARCH   the guest's Debian architecture, one with guests in scripts/architectures
                (default: this machine's); apt must know ARCH's packages, e.g. after dpkg
                --add-architecture ARCH and apt-get update, or through APT_CONFIG
  --sysroot DIR a Debian root of ARCH with busybox-static, hwinfo and smartmontools (default: /);
                its libraries are found through its own ld.so.conf, never the host's ldd

The results come on the second serial port where the console is the first (ttyS0, which then
takes ttyS1), on a PCI serial port (ttyS0) elsewhere. CMake's options for the EmulatedDisks tests
(tests/CMakeLists.txt): DISKMODEL_GUEST_ARCH, DISKMODEL_GUEST_SYSROOT and DISKMODEL_GUEST_PROGRAM.

Environment: VM_JOBS (guests booted at once; the usable CPUs unless set), VM_BOOT_TIMEOUT
(seconds a guest may take from start to power-off, 150), VM_KEEP (keep the logs even if all
pass), VM_PROGRESS (seconds between the lines that say a guest still boots, 20), CI ("true":
a missing prerequisite fails instead of skipping), APT_CONFIG (as for apt).

Exit status: 0 done or all cases passed, 1 a case failed (or a prerequisite is missing under
CI=true), 2 usage error, 77 skipped (prerequisites missing, or no guests for the architecture).
"""

import base64
import concurrent.futures
import glob
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import architectures  # noqa: E402
import debian_boot  # noqa: E402

# The cases. Each one is a separate boot: its row, then the rows named "then" below it, each a
# later run of the program in the same guest. Columns, separated by "|":
#   name    case name
#   on      where the case can exist: "*" on every architecture with guests, "ide" only where
#           the board has the PC's PIIX IDE (the column "guests" of scripts/architectures)
#   disks   what the guest has, ";"-separated; "-" for nothing:
#             sata:MODEL        a disk on the next AHCI port (six a controller)
#             sata-cd           an empty CD drive on the next AHCI port
#             ide:MODEL         a disk on the board's PIIX IDE (ata_piix)
#             nvme, virtio      an NVMe drive, a virtio-blk disk
#             sd                an SD card on its own SDHCI controller
#             usb-bot:V/P       a USB stick (bulk-only) of vendor V, product P,
#             usb-uas:V/P       a UAS enclosure, both on one xHCI controller
#             virtio-scsi:V/P, megasas:V/P, lsi:V/P
#                               a SCSI disk on its own virtio-scsi, MegaRAID SAS or LSI 53C895A
#             KIND*N:FORMAT     N such disks, each MODEL FORMAT % i
#           On a "then" row: what the guest deletes before that run, "delete first" (the disk
#           listed first in the run before) or "delete NAMES" (kernel names separated by ",",
#           sdb..sdz for a range).
#   user    who runs the program: root, or the unprivileged "tester"
#   blocks  block devices the guest's kernel must have registered
#   listed  the device hwinfo must list first in the guest, and the driver of its PCI
#           controller ("-" for none): the case has the layout it claims, so each report fails
#           or succeeds for the stated reason
#   report  what must follow "Model: " on the program's second line; "(listed)" for the model
#           that hwinfo shows beside the disk it lists first, where the kernel names several
#           disks of one kind in the order their probes happen to end
#
# The 40-character model holds runs of spaces and a comma; smartctl prints all 40 characters
# while hwinfo shows only the first 16 (the kernel's SCSI product field), which must not matter.
# The listing's order is that of /sys/class/block, not the names'.
CASES = """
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
"""

# The storage drivers the guest loads, as a stock system would load them all (drivers for absent
# hardware bind to nothing); ata_piix, the PC's IDE, only where the column guests says "ide".
MODULES = ["ahci", "ata_piix", "sd_mod", "sr_mod", "sg", "nvme", "virtio_pci", "virtio_blk", "virtio_scsi",
           "megaraid_sas", "sym53c8xx", "xhci_pci", "usb_storage", "uas", "sdhci_pci", "mmc_block"]
# Data files hwinfo (libhd) and smartctl read when present, copied so that they behave as there.
TOOL_DATA = ["/usr/share/hwinfo", "/var/lib/hardware", "/usr/share/smartmontools",
             "/var/lib/smartmontools/drivedb", "/etc/smart_drivedb.h"]
SEARCH = ["/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]
OUTPUT = threading.Lock()


class Stop(Exception):
    """Ends the command with the exit status STATUS after saying TEXT."""

    def __init__(self, text, status):
        super().__init__(text)
        self.status = status


def skip(text):
    """A missing prerequisite: a skip (77), or a failure with CI=true."""
    return Stop(text if os.environ.get("CI") == "true" else f"skipped: {text}",
                1 if os.environ.get("CI") == "true" else 77)


def log(text):
    with OUTPUT:
        print(f"vm-test: {text}", file=sys.stderr, flush=True)


def row_of(arch):
    row = architectures.row_of(architectures.read_table()[1], arch)
    if row is None:
        raise Stop(f"no line for {arch} in scripts/architectures", 2)
    return row


def guest_modules(row):
    return [m for m in MODULES if m != "ata_piix" or row["guests"] == "ide"]


def parse_cases(text=CASES):
    """The cases in table order: name -> (on, disks, user, runs), runs a list of (deletes,
    blocks, listed, report), deletes None for the first run."""
    cases = {}
    for line in text.strip().splitlines():
        name, on, disks, user, blocks, listed, report = [column.strip() for column in line.split("|")]
        if name == "then":
            last = cases[next(reversed(cases))]
            last[3].append((disks[len("delete "):], blocks, listed, report))
        else:
            cases[name] = (on, disks, user, [(None, blocks, listed, report)])
    return cases


def cases_on(arch):
    guests = row_of(arch)["guests"]
    return [name for name, (on, *_rest) in parse_cases().items() if guests != "no" and on in ("*", guests)]


def expand_names(names):
    """The kernel names of a "delete" entry: names such as sdb and ranges such as sdb..sdz."""
    out = []
    for name in names.split(","):
        if ".." in name:
            first, last = name.split("..")
            out += [first[:-1] + chr(c) for c in range(ord(first[-1]), ord(last[-1]) + 1)]
        else:
            out.append(name)
    return ",".join(out)


def qemu_escape(text):
    return text.replace(",", ",,")


def disk_args(entries, folder):
    """The qemu arguments that attach the disks ENTRIES (the column disks split at ";"), their
    images in FOLDER."""
    disks = []
    for entry in entries:
        kind, _, model = entry.partition(":")
        if "*" in kind:
            kind, count = kind.split("*")
            disks += [(kind, model % i) for i in range(int(count))]
        else:
            disks.append((kind, model))
    args, port, ide, xhci = [], 0, 0, False
    for n, (kind, model) in enumerate(disks):
        vendor, _, product = model.partition("/")
        if kind != "sata-cd":
            image = os.path.join(folder, f"disk{n}.img")
            with open(image, "wb") as out:
                out.truncate(64 << 20)
            args += ["-drive", f"if=none,id=d{n},format=raw,file={qemu_escape(image)}"]
        # Fixed serial numbers: qemu's defaults would otherwise depend on the order of devices.
        hd = f"drive=d{n},serial=DMTEST{n}"
        scsi_hd = f"scsi-hd,{hd},vendor={qemu_escape(vendor)},product={qemu_escape(product)}"
        if kind in ("sata", "sata-cd"):
            if port % 6 == 0:
                args += ["-device", f"ahci,id=ahci{port // 6}"]
            bus = f"bus=ahci{port // 6}.{port % 6}"
            args += ["-device", f"ide-hd,{hd},{bus},model={qemu_escape(model)}" if kind == "sata" else f"ide-cd,{bus}"]
            port += 1
        elif kind == "ide":
            args += ["-device", f"ide-hd,{hd},bus=ide.{ide},model={qemu_escape(model)}"]
            ide += 1
        elif kind in ("nvme", "virtio"):
            args += ["-device", f"{'nvme' if kind == 'nvme' else 'virtio-blk-pci'},{hd}"]
        elif kind == "sd":
            args += ["-device", "sdhci-pci", "-device", f"sd-card,drive=d{n}"]
        elif kind in ("usb-bot", "usb-uas"):
            if not xhci:
                args += ["-device", "qemu-xhci,id=xhci"]
            xhci = True
            args += ["-device", f"{kind},id=usb{n},bus=xhci.0", "-device", f"{scsi_hd},bus=usb{n}.0,scsi-id=0,lun=0"]
        elif kind in ("virtio-scsi", "megasas", "lsi"):
            hba = {"virtio-scsi": "virtio-scsi-pci", "megasas": "megasas", "lsi": "lsi53c895a"}[kind]
            args += ["-device", f"{hba},id=hba{n}", "-device", f"{scsi_hd},bus=hba{n}.0"]
        else:
            raise Stop(f"an unknown kind of disk: {kind}", 1)
    return args


def decode_results(text):
    """The runs the guest sent over its result port, each a dict of rc, blocks, controller and
    the parts stdout, stderr, listing and smartctl (bytes); only complete ones."""
    runs, run, part = [], None, None
    for line in text.replace("\r", "").splitlines():
        if line.startswith("DMTEST-BEGIN "):
            run, part = {"b64": {}}, None
        elif line.startswith("DMTEST-END ") and run is not None:
            for name in ("stdout", "stderr", "listing", "smartctl"):
                try:
                    run[name] = base64.b64decode("".join(run["b64"].get(name, [])))
                except ValueError:
                    run[name] = b""
            runs.append(run)
            run = None
        elif run is None:
            continue
        elif line.split(" ", 1)[0] in ("rc", "blocks", "controller"):
            key, _, value = line.partition(" ")
            run[key] = value
        elif line.startswith("part "):
            part = line[len("part "):]
            run["b64"][part] = []
        elif part is not None:
            run["b64"][part].append(line)
    return runs


def check_run(run, blocks, listed, report):
    """What is wrong with a run, one problem a line, and the stdout expected."""
    problems = []
    # Only disks the kernel has registered are certain to be seen by hwinfo.
    if run.get("blocks") != blocks:
        problems.append(f"the guest's kernel registered {run.get('blocks')} block device(s), the case needs {blocks}")
    lines = run["listing"].decode("utf-8", "replace").split("\n")
    second = lines[1].split() if len(lines) > 1 else []
    seen = f"{second[0]} {run.get('controller')}" if second else "-"
    if seen != listed:
        problems.append(f"hwinfo in the guest lists '{seen}' first, the case needs '{listed}'")
    if run.get("rc") != "0":
        problems.append(f"exit status {run.get('rc')}, expected 0")
    if report == "(listed)":
        report = " ".join(second[1:])
    expected = f"Hello World!\nModel: {report}\n".encode()
    if run["stdout"] != expected:
        problems.append("stdout differs from the expected bytes")
    # The model oracle must read the case's report from what smartctl said in the guest.
    read = subprocess.run(["awk", "-f", os.path.join(HERE, "..", "oracles", "model-line.awk")], input=run["smartctl"],
                          capture_output=True, env=dict(os.environ, LC_ALL="C"), check=False).stdout.decode()
    if read.rstrip("\n") != report:
        problems.append(f"the model oracle reads '{read.rstrip()}' from smartctl in the guest, the case needs '{report}'")
    return problems, expected


def cat_a(data):
    """Bytes as cat -A shows them."""
    out = []
    for line in data.decode("latin-1").split("\n"):
        shown = "".join(c if 32 <= ord(c) < 127 else "^I" if c == "\t" else f"^{chr(ord(c) + 64)}" if ord(c) < 32
                        else "^?" if ord(c) == 127 else f"M-{chr(ord(c) - 128)}" for c in line)
        out.append(shown)
    return [line + "$" for line in out[:-1]] + ([out[-1]] if out[-1] else [])


def indent(lines, by="       "):
    return [by + line for line in lines]


def boot_case(name, guest, work, sessions):
    """Boots the case NAME with the guest of the folder GUEST, its logs in WORK/NAME; returns
    whether it passed and its report's lines."""
    on, disks, user, runs = parse_cases()[name]
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(guest, "arch"), encoding="utf-8") as arch_file:
        row = row_of(arch_file.read().strip())
    # Split at ";" alone: the models hold blanks.
    args = ["-serial", f"file:{folder}/console.log"] + disk_args([] if disks == "-" else disks.split(";"), folder)
    later = [what if what == "first" else expand_names(what) for what, *_rest in runs[1:]]
    params = f"dmtest.blocks={runs[0][1]} dmtest.user={user}" + (f" dmtest.then={':'.join(later)}" if later else "")
    if row["console"] == "ttyS0":
        args += ["-serial", f"file:{folder}/result.log"]
    else:
        args += ["-chardev", f"file,id=result,path={qemu_escape(folder + '/result.log')}", "-device", "pci-serial,chardev=result"]
        params = f"dmtest.result=ttyS0 {params}"
    # TCG, not KVM: /dev/kvm may be present and still unusable. -nodefaults leaves the guest only
    # the disks of its case; panic=-1 and -no-reboot turn a guest's crash into qemu's quick end.
    command = debian_boot.qemu_command(row, f"{guest}/vmlinuz", f"{guest}/initrd.img", 256, params) + ["-nic", "none"] + args
    seconds = int(os.environ.get("VM_BOOT_TIMEOUT", "150"))
    done = threading.Event()

    def progress():
        every, waited = int(os.environ.get("VM_PROGRESS", "20")), 0
        while not done.wait(every):
            waited += every
            try:
                with open(f"{folder}/console.log", encoding="utf-8", errors="replace") as console:
                    last = (console.read().replace("\r", "").rstrip("\n").split("\n") or [""])[-1][:80]
            except FileNotFoundError:
                last = ""
            log(f"{name} still booting ({waited}s): {last}")

    threading.Thread(target=progress, daemon=True).start()
    started = os.times().elapsed
    status = sessions.run(command, f"{folder}/qemu.log", seconds)
    done.set()
    took = int(os.times().elapsed - started)
    try:
        with open(f"{folder}/result.log", encoding="utf-8", errors="replace") as result:
            sent = decode_results(result.read())
    except FileNotFoundError:
        sent = []
    report, passed = [], True
    for i, (_, blocks, listed, expected_report) in enumerate(runs):
        label = name if len(runs) == 1 else f"{name}#{i + 1}"
        if i >= len(sent):
            why = f"past VM_BOOT_TIMEOUT ({seconds} s)" if status is None else f"qemu exit status {status}"
            report.append(f"FAIL {label:<16} the guest sent no result ({why}, {took}s)")
            passed = False
            continue
        problems, expected = check_run(sent[i], blocks, listed, expected_report)
        if problems:
            passed = False
            report.append(f"FAIL {label:<16} ({took}s)")
            report += [f"     - {problem}" for problem in problems]
            report += ["     expected stdout (cat -A):"] + indent(cat_a(expected))
            report += ["     actual stdout (cat -A):"] + indent(cat_a(sent[i]["stdout"]))
            for title, part in (("stderr", "stderr"), ("hwinfo --short --disk in the guest", "listing"),
                                ("smartctl -a on the disk listed first, in the guest", "smartctl")):
                report += [f"     {title}:"] + indent(sent[i][part].decode("utf-8", "replace").splitlines())
        else:
            model = sent[i]["stdout"].decode("utf-8", "replace").split("\n")[1]
            report.append(f"PASS {label:<16} {listed.split()[0]:<14} {model}   ({took}s)")
    if not passed:
        for title, path, lines in (("last console lines", "console.log", 15), ("qemu", "qemu.log", None)):
            try:
                with open(f"{folder}/{path}", encoding="utf-8", errors="replace") as text:
                    shown = text.read().replace("\r", "").splitlines()
            except FileNotFoundError:
                shown = []
            if shown:
                report += [f"     {title} ({folder}/{path}):"] + indent(shown[-lines:] if lines else shown)
    return passed, report


def readelf(args, path):
    return subprocess.run(["readelf", *args, path], capture_output=True, text=True, check=True).stdout


def loader_dirs(sysroot, conf="/etc/ld.so.conf"):
    """The folders that the root's dynamic loader searches, as its ld.so.conf and the files it
    includes name them, then /lib and /usr/lib."""
    dirs = []
    try:
        with open(sysroot + conf, encoding="utf-8") as text:
            lines = text.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in (line.strip() for line in lines):
        if line.startswith("include "):
            for included in sorted(glob.glob(sysroot + line[len("include "):])):
                dirs += loader_dirs(sysroot, included[len(sysroot):])
        elif line.startswith("/"):
            dirs.append(line)
    return dirs if conf != "/etc/ld.so.conf" else dirs + ["/lib", "/usr/lib"]


def lib_closure(sysroot, executables):
    """The shared libraries and the loader that EXECUTABLES (paths here) need, all the way down,
    each once, as paths in the root."""
    dirs, seen, todo = loader_dirs(sysroot), [], list(executables)
    while todo:
        path = todo.pop(0)
        program = readelf(["-l"], path)
        needed = re.findall(r"Requesting program interpreter: (.*)\]", program)
        needed += re.findall(r"\(NEEDED\).*\[(.*)\]", readelf(["-d"], path))
        for library in needed:
            found = library if library.startswith("/") else next(
                (f"{d}/{library}" for d in dirs if os.path.exists(f"{sysroot}{d}/{library}")), None)
            if found is None:
                raise Stop(f"no {library} for {path} in {sysroot or '/'}", 1)
            if found not in seen:
                seen.append(found)
                todo.append(sysroot + found)
    return seen


def in_root(sysroot, program, package):
    for folder in SEARCH:
        path = f"{folder}/{program}"
        if os.path.isfile(sysroot + path) and os.access(sysroot + path, os.X_OK):
            return path
    raise skip(f"{program} not found in {sysroot or '/'} (install {package} there)")


def merged(path):
    """A path of the root as it is in Debian's merged /usr, which the guest has."""
    top, _, rest = path.lstrip("/").partition("/")
    return f"usr/{top}/{rest}" if top in ("bin", "sbin", "lib", "lib64") else path.lstrip("/")


def build_initramfs(cache, program, out, arch, sysroot):
    row = row_of(arch)
    kernel = os.path.join(cache, "vm-test", "kernel", arch, "current")
    fetch = (f"the test EmulatedDisks.FetchGuestKernel fetches it: ctest --test-dir {cache} -R EmulatedDisks, "
             f"or {sys.argv[0]} fetch-kernel --arch {arch} {cache}")
    for stale in ("initrd.img", "vmlinuz", "arch"):
        if os.path.lexists(os.path.join(out, stale)):
            os.remove(os.path.join(out, stale))
    if not debian_boot.is_complete(kernel, guest_modules(row)):
        raise skip(f"no guest kernel for today's modules in {os.path.dirname(kernel)} ({fetch})")
    if shutil.which("readelf") is None:
        raise skip("readelf not found (package binutils)")
    busybox = in_root(sysroot, "busybox", "busybox-static")
    if "program interpreter" in readelf(["-l"], sysroot + busybox):
        raise skip(f"{sysroot}{busybox} is not statically linked (install busybox-static)")
    tools = [in_root(sysroot, "hwinfo", "hwinfo"), in_root(sysroot, "smartctl", "smartmontools")]
    copied = tools + lib_closure(sysroot, [sysroot + t for t in tools]) + lib_closure(sysroot, [program])
    for data in TOOL_DATA:
        for folder, _, names in os.walk(sysroot + data):
            copied += sorted(os.path.join(folder, n)[len(sysroot):] for n in names)
        if os.path.isfile(sysroot + data):
            copied.append(data)

    def read(path):
        with open(path, "rb") as source:
            return source.read()

    with open(os.path.join(kernel, "order"), encoding="utf-8") as order:
        modules = order.read().split()
    folders = {"usr", "usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "usr/local", "usr/local/bin", "proc", "sys",
               "dev", "etc", "root", "bb", "usr/lib/guest-modules"}
    files = [("usr/local/bin/diskmodel", 0o100755, read(program)), ("bb/busybox", 0o100755, read(sysroot + busybox)),
             ("usr/bin/sh", 0o120777, b"/bb/busybox"), ("init", 0o100755, read(os.path.join(HERE, "guest-init.sh"))),
             ("etc/guest-modules", 0o100644, "".join(f"/usr/lib/guest-modules/{m}.ko\n" for m in modules).encode()),
             # A plain user for the unprivileged case; the disks stay root's (0600).
             ("etc/passwd", 0o100644, b"root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/:/bin/sh\n"),
             ("etc/group", 0o100644, b"root:x:0:\ntester:x:1000:\n")]
    files += [(f"usr/lib/guest-modules/{m}.ko", 0o100644, read(os.path.join(kernel, "modules", m + ".ko"))) for m in modules]
    for path in dict.fromkeys(copied):
        files.append((merged(path), 0o100755 if os.access(sysroot + path, os.X_OK) else 0o100644, read(sysroot + path)))
    for name, _, _ in files:
        parts = name.split("/")[:-1]
        folders |= {"/".join(parts[:i + 1]) for i in range(len(parts))}
    links = [(top, 0o120777, f"usr/{top}".encode()) for top in ("bin", "sbin", "lib", "lib64")]
    tree = [(f, 0o40755, None) for f in sorted(folders)] + [("tmp", 0o41777, None)] + links + files
    archive = debian_boot.cpio_newc(tree)
    with open(os.path.join(out, "initrd.img"), "wb") as initrd:
        initrd.write(gzip.compress(archive, 6))
    os.symlink(os.path.realpath(os.path.join(kernel, "vmlinuz")), os.path.join(out, "vmlinuz"))
    with open(os.path.join(out, "arch"), "w", encoding="utf-8") as arch_file:
        arch_file.write(arch + "\n")
    log(f"kernel {os.path.basename(os.path.realpath(kernel))}, initramfs {hashlib.sha256(archive).hexdigest()[:12]}")


def fetch_kernel(cache, arch):
    row = row_of(arch)
    for tool in ("apt-get", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise skip(f"{tool} not found")
    kernels = os.path.join(cache, "vm-test", "kernel", arch)
    try:
        folder = debian_boot.fetch_kernel(debian_boot.Apt(arch), row["kernel"], guest_modules(row), kernels, log)
    except debian_boot.BootError as error:
        raise skip(str(error)) if error.skip else Stop(str(error), 1)
    if os.path.lexists(os.path.join(kernels, "current.new")):
        os.remove(os.path.join(kernels, "current.new"))
    os.symlink(os.path.basename(folder), os.path.join(kernels, "current.new"))
    os.replace(os.path.join(kernels, "current.new"), os.path.join(kernels, "current"))
    log(f"{os.path.basename(folder)} is fetched")


def run_cases(cache, names, guest, sessions):
    arch_path = os.path.join(guest, "arch")
    if not os.path.exists(os.path.join(guest, "initrd.img")) or not os.path.exists(arch_path):
        raise skip(f"no guest in {guest} ({sys.argv[0]} initramfs builds it)")
    with open(arch_path, encoding="utf-8") as arch_file:
        arch = arch_file.read().strip()
    here = cases_on(arch)
    if row_of(arch)["guests"] == "no":
        raise skip(f"no guests for the architecture {arch} (scripts/architectures)")
    for name in names:
        if name not in here:
            raise Stop(f"the case {name} cannot exist on {arch} (the table's column \"on\")", 2)
    if shutil.which(row_of(arch)["qemu"]) is None:
        raise skip(f"{row_of(arch)['qemu']} not found")
    names = names or here
    os.makedirs(os.path.join(cache, "vm-test"), exist_ok=True)
    work = sessions.folder("run.", os.path.join(os.path.realpath(cache), "vm-test"))
    jobs = int(os.environ.get("VM_JOBS", len(os.sched_getaffinity(0))))
    log(f"{len(names)} {arch} case(s), up to {jobs} guest(s) at once")
    absent = [name for name in parse_cases() if name not in here]
    if absent:
        log(f"not on {arch} (the table's column \"on\"): {' '.join(absent)}")
    passed = 0

    def one(name):
        ok, report = boot_case(name, os.path.realpath(guest), work, sessions)
        with OUTPUT:
            print("\n".join(report), flush=True)
        return ok

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        passed = sum(pool.map(one, names))
    print(f"{passed} case(s) passed, {len(names) - passed} failed", flush=True)
    if passed == len(names) and not os.environ.get("VM_KEEP"):
        sessions.remove(work)
        return 0
    sessions.folders.discard(work)
    log(f"logs kept in {work}")
    return 0 if passed == len(names) else 1


def main(argv):
    sessions = debian_boot.Sessions()
    usage = __doc__.split("\n\n")[1].split("\n  list")[0]
    step, options, rest = (argv[0] if argv else ""), {}, argv[1:]
    while rest[:1] and rest[0] in ("--arch", "--sysroot", "--guest") and len(rest) >= 2:
        options[rest[0]], rest = rest[1], rest[2:]
    arch = options.get("--arch") or subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                                   text=True, check=True).stdout.strip()
    sysroot = os.path.realpath(options["--sysroot"]) if options.get("--sysroot") else ""
    sysroot = "" if sysroot == "/" else sysroot
    if step == "list" and not options and len(rest) <= 1:
        names = cases_on(rest[0]) if rest else list(parse_cases())
        print("".join(name + "\n" for name in names), end="")
        return 0
    if step == "fetch-kernel" and len(rest) == 1 and "--guest" not in options and not sysroot:
        if row_of(arch)["guests"] == "no":
            raise skip(f"no guests for the architecture {arch} (scripts/architectures)")
        fetch_kernel(rest[0], arch)
        return 0
    if step == "initramfs" and len(rest) == 3 and "--guest" not in options:
        if row_of(arch)["guests"] == "no":
            raise skip(f"no guests for the architecture {arch} (scripts/architectures)")
        if not (os.path.isfile(rest[1]) and os.access(rest[1], os.X_OK)):
            raise Stop(f"not an executable file: {rest[1]}", 2)
        os.makedirs(rest[2], exist_ok=True)
        build_initramfs(os.path.realpath(rest[0]), os.path.realpath(rest[1]), os.path.realpath(rest[2]), arch, sysroot)
        return 0
    if step == "run" and "--guest" in options and len(rest) >= 1:
        unknown = [name for name in rest[1:] if name not in parse_cases()]
        if unknown:
            raise Stop(f"no such case: {' '.join(unknown)}", 2)
        return run_cases(rest[0], rest[1:], options["--guest"], sessions)
    if step == "run" and len(rest) >= 2:
        guest = sessions.folder("guest.", os.environ.get("TMPDIR", "/tmp"))
        try:
            os.makedirs(os.path.join(rest[1], "vm-test"), exist_ok=True)
            build_initramfs(os.path.realpath(rest[1]), os.path.realpath(rest[0]), guest, arch, sysroot)
            return run_cases(rest[1], rest[2:], guest, sessions)
        finally:
            sessions.remove(guest)
    print(usage, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Stop as stop:
        log(str(stop))
        sys.exit(stop.status)
