#!/usr/bin/env python3
"""Runs docs/fleet.yml against a fleet of real sshd hosts, one fault on each, and checks that each
host gets its own true line, every other host's line stays whole, the report file holds exactly
those lines (and the JSON report beside it the same), the terminal no control character, and the
exit status says whether every host reported; that one SIGINT ends a run at once, and that a bound
which is not a whole number is refused before any host is reached. It looks only at its own
hosts' processes, so that two runs side by side both pass.

Each host is an sshd on a loopback address of a network namespace the test makes for itself, in
a PID and mount namespace of its own, with its own root: an overlay over this machine's root (with
a login user, sudo for it and the host's own fake hwinfo and smartctl in /usr/local/sbin, first
on sudo's secure_path). The package is installed in the hosts' roots only, never on this
machine. usage: fleet_faults_test.py [WORK_DIR]   (default build/fleet-faults)

It needs root and a machine where diskmodel is not installed (the hosts' roots would have it);
elsewhere it skips with status 77, which CI (CI=true) turns into a failure.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unicodedata

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
USER = "fleet"
# The host whose name is a template: the lookup would leave a file in the test's work folder if it
# ran. The work folder is filled in when the test starts.
LOOKUP_NAME = "{{ lookup('pipe', 'touch %s/lookup-ran') }}"
HANG = "3599"  # the hung tools' sleep, looked for among the hosts' processes afterwards
NEWER = "9.9.9"  # the version that one host has installed before the run

# One host a row: its inventory name, its fault, the line its install run gives, and whether it
# is in the report run, which follows with the package installed already. A model is the bytes
# that the host's smartctl prints, undecodable ones as Python's surrogate escapes.
ROWS = [
    {"name": "ok1", "model": "WDC WD10EZEX-00BN5A0", "line": "WDC WD10EZEX-00BN5A0", "again": True,
     "fault": "left by an interrupted run"},
    {"name": "ok2", "model": "Samsung SSD 870 EVO 1TB", "line": "Samsung SSD 870 EVO 1TB", "again": True},
    {"name": "unreachable", "fault": "no sshd", "line": "unreachable"},
    {"name": "hang", "fault": "smartctl hangs", "line": "timed out"},
    {"name": "stuck", "fault": "first step hangs", "line": "timed out"},
    {"name": "lost", "fault": "sshd lost mid-install", "line": "unreachable"},
    {"name": "gone", "fault": "sshd lost while diskmodel runs", "line": "unreachable"},
    {"name": "refused", "fault": "sudo refused", "line": "no sudo"},
    {"name": "nopython", "fault": "no python3", "model": "ST1000DM003-1CH162", "line": "ST1000DM003-1CH162"},
    {"name": "locked", "fault": "dpkg locked", "line": "dpkg locked"},
    {"name": "interrupted", "fault": "dpkg interrupted", "line": "dpkg interrupted"},
    {"name": "newer", "fault": "newer version installed", "model": "KINGSTON SA400S37", "line": "KINGSTON SA400S37"},
    {"name": "cr", "model": "Apacer AS340 240GB\r", "line": "Apacer AS340 240GB\r", "again": True},
    {"name": "escape", "model": "Disk\x1b[2J", "line": "Disk\x1b[2J", "again": True},
    {"name": "latin1", "fault": "bytes on the terminal", "model": "Disk \udce9\udcff", "line": "Disk \udce9\udcff",
     "again": True},
    {"name": "separators", "model": "A\u2028B\u0085C\x0bD\x1cE", "line": "A\u2028B\u0085C\x0bD\x1cE",
     "again": True},
    {"name": "blank", "fault": "empty model", "model": "", "line": "", "again": True},
    {"name": "empty", "fault": "empty listing", "line": "error", "again": True},
    {"name": LOOKUP_NAME, "model": "INTEL SSDSC2BB120G6", "line": "INTEL SSDSC2BB120G6", "again": True},
]

SSHD_OPTIONS = [
    "HostKey=/etc/ssh/fleet_host_key", "PidFile=none", "UsePAM=no", "StrictModes=no",
    "PasswordAuthentication=no", "KbdInteractiveAuthentication=no",
    "AuthorizedKeysFile=/etc/ssh/fleet_authorized_keys", "Subsystem=sftp internal-sftp",
]


def fail(message):
    print("fleet_faults_test: " + message, file=sys.stderr)
    sys.exit(1)


def skip(message):
    if os.environ.get("CI") == "true":
        fail(message)
    print("fleet_faults_test: skipped: " + message, file=sys.stderr)
    sys.exit(77)


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def lineOf(row):
    return ("%s: %s\n" % (row["name"], row["line"])).encode("utf-8", errors="surrogateescape")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        out.write(text)
    os.chmod(path, mode)


def address(index):
    return "127.0.1.%d" % (index + 1)


def build_package(work):
    deb = os.environ.get("DISKMODEL_DEB")
    if deb:
        return os.path.realpath(deb)
    cmake = os.environ.get("CMAKE", "cmake")
    folder = os.path.join(work, "release")
    log = open(os.path.join(work, "build.log"), "w")
    print("== release build and package in " + folder, flush=True)
    for argv in ([cmake, "-S", SOURCE_DIR, "-B", folder, "--preset", "release"],
                 [cmake, "--build", folder, "--parallel", str(os.cpu_count())],
                 [cmake, "--build", folder, "--target", "package"]):
        if subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
            fail("failed: %s (see %s)" % (" ".join(argv), log.name))
    debs = [f for f in os.listdir(folder) if f.startswith("diskmodel_") and f.endswith(".deb")]
    if len(debs) != 1:
        fail("expected one diskmodel_*.deb in %s, found %s" % (folder, debs))
    return os.path.join(folder, debs[0])


def overlay(lower, layer, merged):
    for sub in ("upper", "work"):
        os.makedirs(os.path.join(layer, sub), exist_ok=True)
    os.makedirs(merged, exist_ok=True)
    run("mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
        % (lower, layer, layer), merged)


def make_base(hosts_dir, public_key):
    """The layer every host shares: the login user, who may use sudo and log in with the key."""
    layer = os.path.join(hosts_dir, "base")
    merged = os.path.join(hosts_dir, "base-root")
    overlay("/", layer, merged)
    run("useradd", "--root", merged, "--create-home", "--shell", "/bin/sh", "--password", "*", USER)
    write(merged + "/etc/sudoers.d/fleet", "%s ALL=(ALL:ALL) NOPASSWD: ALL\n" % USER, 0o440)
    # The fake tools first, as Debian 12's and 13's sudoers put them; testing's leaves /usr/local out.
    write(merged + "/etc/sudoers.d/fleet-path",
          'Defaults secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n', 0o440)
    write(merged + "/etc/ssh/fleet_authorized_keys", public_key)
    os.makedirs(merged + "/run/sshd", exist_ok=True)
    # No manual page index to rebuild at each install.
    if os.path.exists(merged + "/var/lib/man-db/auto-update"):
        os.unlink(merged + "/var/lib/man-db/auto-update")
    run("umount", merged)
    return layer + "/upper"


def fake_tools(root, row):
    listing = "" if row.get("fault") == "empty listing" else "disk:\n  /dev/sda             Fake Disk\n"
    write(root + "/usr/local/sbin/hwinfo", "#!/bin/sh\nprintf '%%s' '%s'\n" % listing, 0o755)
    if row.get("fault") == "smartctl hangs":
        smartctl = "#!/bin/sh\nexec sleep %s\n" % HANG
    elif row.get("fault") == "sshd lost while diskmodel runs":
        # The host's first process sees the mark and ends, and with it the host.
        smartctl = "#!/bin/sh\ntouch /run/fleet-lost\nexec sleep %s\n" % HANG
    else:
        model = row.get("model", "")
        smartctl = "#!/bin/sh\n[ $# -ge 2 ] || exit 1\nprintf 'Device Model:     %s\\n'\n" % model.replace("%", "%%")
        if row.get("fault") == "bytes on the terminal":
            # Bytes that are not UTF-8 in the step's own output, beside the answer.
            smartctl += "printf '\\377\\376\\n' >/dev/tty\n"
    write(root + "/usr/local/sbin/smartctl", smartctl, 0o755)


def apply_fault(root, fault, newer):
    if fault == "sudo refused":
        os.unlink(root + "/etc/sudoers.d/fleet")
    elif fault == "no python3":
        for name in os.listdir(root + "/usr/bin"):
            if name.startswith("python"):
                os.unlink(root + "/usr/bin/" + name)
    elif fault == "sshd lost mid-install":
        # sshd is the first process of the host's PID namespace: when it ends, so does the rest.
        write(root + "/etc/apt/apt.conf.d/00fleet-lost", 'DPkg::Pre-Invoke { "kill -TERM 1"; };\n')
    elif fault == "first step hangs":
        write(root + "/usr/local/sbin/dpkg-query", "#!/bin/sh\nexec sleep %s\n" % HANG, 0o755)
    elif fault == "newer version installed":
        run("dpkg", "--root=" + root, "--force-depends", "--install", newer, stdout=subprocess.DEVNULL)
    elif fault == "left by an interrupted run":
        # An older run's folder, and one whose shell's PID is no more.
        for name in ("diskmodel.Xb3kP9qa", "diskmodel.4000000.Xb3kP9qa"):
            write(root + "/tmp/%s/diskmodel.deb" % name, "")
    elif fault == "dpkg interrupted":
        with open(root + "/var/lib/dpkg/status", encoding="utf-8") as status:
            text = status.read()
        at = text.index("Package: hwinfo\n")
        at = text.index("Status: install ok installed", at)
        write(root + "/var/lib/dpkg/status",
              text[:at] + "Status: install ok half-configured" + text[at + len("Status: install ok installed"):])


def init_script(fault):
    lines = ["#!/bin/sh"]
    if fault == "sshd lost while diskmodel runs":
        lines.append("(while [ ! -e /run/fleet-lost ]; do sleep 0.1; done; kill -TERM 1) &")
    if fault == "dpkg locked":
        # Another apt holds dpkg's locks as long as the host runs.
        lines.append("python3 -c 'import fcntl, time\n"
                     "locks = [open(\"/var/lib/dpkg/\" + n, \"w\") for n in (\"lock-frontend\", \"lock\")]\n"
                     "[fcntl.lockf(f, fcntl.LOCK_EX) for f in locks]\n"
                     "time.sleep(86400)' &")
    lines.append('exec /usr/sbin/sshd -D -e -f /dev/null -o ListenAddress="$1" '
                 + " ".join("-o '%s'" % option for option in SSHD_OPTIONS))
    return "\n".join(lines) + "\n"


def start_host(hosts_dir, base, index, row, newer=None):
    root = os.path.join(hosts_dir, "root%d" % index)
    overlay("%s:/" % base, os.path.join(hosts_dir, "layer%d" % index), root)
    fake_tools(root, row)
    apply_fault(root, row.get("fault"), newer)
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", root + "/etc/ssh/fleet_host_key")
    write(root + "/etc/fleet-init", init_script(row.get("fault")), 0o755)
    log = open(os.path.join(hosts_dir, "sshd%d.log" % index), "w")
    process = subprocess.Popen(
        ["unshare", "--pid", "--fork", "--mount", "--kill-child", "sh", "-c",
         'mount --rbind /dev "$0/dev" && mount -t proc proc "$0/proc" && exec chroot "$0" /etc/fleet-init "$1"',
         root, address(index)], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    with open(root + "/etc/ssh/fleet_host_key.pub", encoding="ascii") as key:
        return process, "%s %s" % (address(index), " ".join(key.read().split()[:2]))


def wait_for_sshd(index, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address(index), 22), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    fail("sshd of host %d did not start" % index)


def inventory(work, key):
    hosts = {}
    for index, row in enumerate(ROWS):
        hosts[row["name"]] = {"ansible_host": address(index)}
    again = {row["name"]: None for row in ROWS if row.get("again")}
    return {"all": {
        "hosts": hosts,
        "vars": {"ansible_user": USER, "ansible_ssh_private_key_file": key,
                 "ansible_ssh_common_args": "-o UserKnownHostsFile=%s/known_hosts -o StrictHostKeyChecking=yes" % work},
        "children": {"again": {"hosts": again}}}}


def start_playbook(work, name, *extra, report=None):
    """Starts ansible-playbook in a session of its own, its output to out/NAME.out."""
    report = report or os.path.join(work, "out", name + ".lines")
    env = dict(os.environ, HOME=work, ANSIBLE_CONFIG=work + "/ansible.cfg", ANSIBLE_HOME=work + "/ansible",
               ANSIBLE_DEPRECATION_WARNINGS="True", ANSIBLE_NOCOLOR="True", ANSIBLE_FORKS="20")
    print("== %s: ansible-playbook" % name, flush=True)
    out = open(os.path.join(work, "out", name + ".out"), "w+", errors="surrogateescape")
    process = subprocess.Popen(["ansible-playbook", "-i", work + "/hosts.json", SOURCE_DIR + "/docs/fleet.yml",
                                "-e", "diskmodel_report=" + report, "-e", "diskmodel_timeout=5",
                                "-e", "diskmodel_lock_timeout=3", *extra],
                               cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
    return process, out, report


def run_playbook(work, name, *extra, report=None):
    started = time.monotonic()
    process, out, report = start_playbook(work, name, *extra, report=report)
    process.wait()
    print("%s: %.1f s" % (name, time.monotonic() - started), flush=True)
    out.seek(0)
    return process.returncode, out.read(), report


def check_interrupt(work, report):
    """One SIGINT, as Ctrl-C sends it to the terminal's process group, while diskmodel hangs on a
    host: the run ends within 10 s, leaves no process of its session, and the report as it was."""
    with open(report, "rb") as before:
        kept = before.read()
    process, out, _ = start_playbook(work, "interrupted", "--limit", "hang", report=report)
    deadline = time.monotonic() + 30
    while "TASK [Install where needed" not in open(out.name, errors="replace").read():
        if time.monotonic() > deadline or process.poll() is not None:
            fail("interrupted: the run did not reach the host's step")
        time.sleep(0.1)
    time.sleep(1)
    os.killpg(process.pid, signal.SIGINT)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        fail("interrupted: the run went on 10 s after SIGINT")
    time.sleep(0.5)
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == process.pid and fields[0] != "Z":
            left.append(pid)
    if left:
        fail("interrupted: processes of the run still run: %s" % left)
    with open(report, "rb") as after:
        if after.read() != kept:
            fail("interrupted: the report changed")
    print("interrupted: ok", flush=True)


def check_run(name, status, output, report, rows, expected_status):
    """Each row's host has its own line, printed (escaped) and in the report file, byte for byte,
    and its object in the JSON report beside it."""
    problems = []
    if status != expected_status:
        problems.append("exit status %d, expected %d" % (status, expected_status))
    for line in output.splitlines():
        if "[WARNING]" in line or "DEPRECATION" in line:
            problems.append("a warning: " + line)
    shown = set(unicodedata.category(c) for c in output.replace("\n", "") if unicodedata.category(c)[0] in "CZ")
    if shown - {"Zs"}:
        problems.append("a control or separator character of a model reached the terminal: %s" % sorted(shown))
    expected = b"".join(lineOf(row) for row in rows)
    if os.path.islink(report) or not os.path.isfile(report):
        problems.append("the report is not a file of its own")
    else:
        with open(report, "rb") as written:
            got = written.read()
        for row in rows:
            if lineOf(row) not in got:
                problems.append("row %s (%s): no line %r in the report" % (row["name"], row.get("fault", "no fault"), lineOf(row)))
        if got != expected:
            problems.append("the report holds %r, expected %r" % (got, expected))
        with open(report + ".json", encoding="ascii") as data:
            objects = json.load(data)["hosts"]
        if [o["name"] for o in objects] != [row["name"] for row in rows]:
            problems.append("the JSON report names other hosts: %s" % [o["name"] for o in objects])
        for row, entry in zip(rows, objects):
            if "model" in row and row["line"] == row["model"]:
                model = row["model"].encode("utf-8", errors="surrogateescape")
                if base64.b64decode(entry.get("model_base64", "-")) != model:
                    problems.append("row %s: the JSON report holds %r" % (row["name"], entry))
            elif entry.get("reason") != row["line"] and row["line"] != "error":
                problems.append("row %s: the JSON report holds %r" % (row["name"], entry))
    for row in rows:
        line = lineOf(row)[:-1].decode("utf-8", errors="surrogateescape")
        if json.dumps(escaped(line), ensure_ascii=False) not in output:
            problems.append("row %s: its line was not printed" % row["name"])
    if problems:
        print(output)
        fail("%s: %s" % (name, "; ".join(problems)))
    print("%s: ok" % name, flush=True)


def escaped(line):
    """The line as the terminal shows it, each byte that is not UTF-8 and each control or separator
    character escaped."""
    out = ""
    for char in line:
        if 0xDC80 <= ord(char) <= 0xDCFF:
            out += "\\x%02x" % (ord(char) - 0xDC00)
        elif char == "\\" or not char.isprintable():
            out += repr(char)[1:-1]
        else:
            out += char
    return out


def host_processes(processes):
    """The command lines of every process that descends from the hosts' unshare processes: each
    host's PID namespace, and whatever it made inside, is theirs alone."""
    children, commands = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8", errors="replace") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                commands[int(pid)] = cmdline.read().replace(b"\0", b" ").decode("utf-8", errors="replace")
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(pid))
    found, todo = [], [process.pid for process in processes]
    while todo:
        pid = todo.pop()
        found.append(commands.get(pid, ""))
        todo.extend(children.get(pid, []))
    return found


def check_hosts_left_clean(work, hosts_dir, processes):
    left = [command for command in host_processes(processes) if command.startswith("sleep " + HANG)]
    if left:
        fail("a hung tool still runs: %s" % left)
    # ansible-core before 2.19 runs the name as a template itself, as its ssh connection reads
    # the host's address from it whether ansible_host is given or not: no playbook can stop that.
    if os.path.exists(work + "/lookup-ran") and ansible_version() >= (2, 19):
        fail("a host name was run as a template")
    for index in range(len(ROWS)):
        if ROWS[index].get("fault") == "dpkg interrupted":
            status = os.path.join(hosts_dir, "layer%d" % index, "upper", "var", "lib", "dpkg", "status")
            with open(status, encoding="utf-8") as text:
                if "\nPackage: diskmodel\n" in text.read():
                    fail("the package was installed over an interrupted dpkg")
        if ROWS[index].get("fault") == "newer version installed":
            version = subprocess.run(["dpkg-query", "--admindir=%s/root%d/var/lib/dpkg" % (hosts_dir, index), "-W",
                                      "-f=${Version}", "diskmodel"], stdout=subprocess.PIPE, text=True).stdout
            if version == NEWER:
                fail("the given version was not installed over a newer one")
        if ROWS[index].get("fault", "").startswith("sshd lost"):
            continue  # gone before the folder could be removed
        # What the host's runs left: its own layer, whiteouts of what they removed aside.
        tmp = os.path.join(hosts_dir, "layer%d" % index, "upper", "tmp")
        left = [f for f in os.listdir(tmp) if f.startswith("diskmodel.") and os.path.isdir(os.path.join(tmp, f))] \
            if os.path.isdir(tmp) else []
        if left:
            fail("host %s keeps a folder of the package: %s" % (ROWS[index]["name"], left))


def ansible_version():
    first = subprocess.run(["ansible-playbook", "--version"], stdout=subprocess.PIPE, text=True).stdout
    version = first.split("[core ", 1)[1].split("]", 1)[0]
    return tuple(int(part) for part in version.split(".")[:2])


def installs(hosts_dir):
    """The count of the package's installs that each host's dpkg logged."""
    counts = []
    for index in range(len(ROWS)):
        log = os.path.join(hosts_dir, "root%d" % index, "var", "log", "dpkg.log")
        with open(log, encoding="utf-8", errors="replace") if os.path.exists(log) else open(os.devnull) as text:
            counts.append(text.read().count(" install diskmodel:"))
    return counts


def make_newer(work, deb):
    """The package again, as a version above the one built."""
    folder = os.path.join(work, "newer")
    run("dpkg-deb", "--raw-extract", deb, folder)
    control = os.path.join(folder, "DEBIAN", "control")
    with open(control, encoding="utf-8") as text:
        fields = [("Version: " + NEWER) if line.startswith("Version: ") else line for line in text.read().splitlines()]
    write(control, "\n".join(fields) + "\n")
    run("dpkg-deb", "--root-owner-group", "--build", folder, folder + ".deb", stdout=subprocess.DEVNULL)
    return folder + ".deb"


def inside(work, deb):
    ROWS[-1]["name"] = LOOKUP_NAME % work
    run("ip", "link", "set", "lo", "up")
    hosts_dir = os.path.join(work, "hosts")
    os.makedirs(hosts_dir, exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", hosts_dir)
    key = os.path.join(work, "id")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key)
    with open(key + ".pub", encoding="ascii") as public:
        base = make_base(hosts_dir, public.read())
    processes, known = [], []
    try:
        newer = make_newer(work, deb)
        for index, row in enumerate(ROWS):
            if row.get("fault") == "no sshd":
                continue
            process, line = start_host(hosts_dir, base, index, row, newer)
            processes.append(process)
            known.append(line)
        write(work + "/known_hosts", "\n".join(known) + "\n")
        deadline = time.monotonic() + 30
        for index, row in enumerate(ROWS):
            if row.get("fault") != "no sshd":
                wait_for_sshd(index, deadline)
        write(work + "/hosts.json", json.dumps(inventory(work, key)))
        write(work + "/ansible.cfg", "")
        os.makedirs(work + "/out", exist_ok=True)
        # A link planted where the report goes is replaced, its target left as it was.
        write(work + "/out/victim", "keep\n")
        os.symlink(work + "/out/victim", work + "/out/install.lines")

        status, output, report = run_playbook(work, "install", "-e", "diskmodel_deb=" + deb)
        check_run("install", status, output, report, ROWS, 2)
        with open(work + "/out/victim", encoding="utf-8") as victim:
            if victim.read() != "keep\n":
                fail("the report was written through a link")
        check_hosts_left_clean(work, hosts_dir, processes)
        installed = installs(hosts_dir)

        status, output, report = run_playbook(work, "report", "-e", "diskmodel_deb=" + deb, "--limit", "again")
        check_run("report", status, output, report, [row for row in ROWS if row.get("again")], 0)
        if installs(hosts_dir) != installed:
            fail("report: a host that has the version installed the package again")

        check_interrupt(work, report)

        # A report that cannot be written: every line still printed, and status 2.
        status, output, report = run_playbook(work, "unwritable", "--limit", "again",
                                              report=work + "/out/missing/unwritable.lines")
        lines = [json.dumps(escaped("%s: %s" % (row["name"], row["line"])), ensure_ascii=False)
                 for row in ROWS if row.get("again")]
        if status != 2 or "the report could not be written" not in output or not all(l in output for l in lines):
            print(output)
            fail("unwritable: exit status %d, or a line or the reason not printed" % status)

        # A bound that is not a whole number is refused before any host is touched.
        status, output, report = run_playbook(work, "bound", "--limit", "again", "-e", "diskmodel_timeout=5s")
        if status != 2 or "must be a whole number" not in output or "TASK [Install" in output:
            print(output)
            fail("bound: exit status %d, or no reason, or a host was reached" % status)
    finally:
        end_hosts(processes)
    print("fleet_faults_test: ok")



def end_hosts(processes):
    """Ends the hosts' unshare processes. unshare waits for its child with SIGTERM ignored; when
    it is killed, its child, the host's first process, is killed too, and with it the rest of the
    host."""
    for process in processes:
        process.kill()
    for process in processes:
        process.wait()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return
    if os.geteuid() != 0:
        skip("the hosts' namespaces and roots need root")
    for tool in ("ansible-playbook", "unshare", "ip", "ssh", "ssh-keygen", "useradd", "sudo", "dpkg-deb"):
        if not shutil.which(tool):
            skip(tool + " not found")
    if not os.path.exists("/usr/sbin/sshd"):
        skip("/usr/sbin/sshd not found (openssh-server)")
    installed = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "diskmodel"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    if installed == "installed":
        skip("diskmodel is installed on this machine, and so would be in every host's root")
    work = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/fleet-faults")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    deb = build_package(work)
    print(subprocess.run(["ansible-playbook", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0])
    # A network and mount namespace of the test's own: the hosts' addresses and mounts go with it.
    status = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                             os.path.realpath(__file__), "--inside", work, deb]).returncode
    sys.exit(status)


if __name__ == "__main__":
    main()
