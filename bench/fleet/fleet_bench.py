#!/usr/bin/env python3
"""Times docs/fleet.yml on a fleet of sshd hosts beside parallel-ssh on the same hosts: for each
number of forks, parallel-scp and `parallel-ssh ... apt-get install` of the package, then
`parallel-ssh -p FORKS ... sudo diskmodel`; with the package purged again, the playbook's first
run that installs it and a report run with it installed already. Prints the seconds, the
playbook's ratio to parallel-ssh and the peak memory of each command's processes on this machine,
as a Markdown table. Each run's report is checked to carry each host's own model.

The hosts are the fault test's (tests/fleet/fleet_faults_test.py), without the faults: an sshd a
host in a network namespace of the benchmark's own, each host's own root an overlay over this
machine's. A fresh fleet is started for each number of forks, so each first run installs.

usage: bench/fleet/fleet_bench.py [--hosts N] [--forks 5,20,50] [--work DIR]
As root, on a machine where diskmodel is not installed; with what `scripts/install-deps.sh test`
installs and pssh. DISKMODEL_DEB=FILE takes that package instead of building one.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

# No compiled copy of it left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "fleet"))
import fleet_faults_test as fleet  # noqa: E402  (the hosts and the package build)


def tree_pss(root):
    """The proportional set size of process root and all it started, in bytes: each page that
    processes share counted once between them, as forked workers share most of theirs."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8", errors="replace") as stat:
                children.setdefault(int(stat.read().rsplit(")", 1)[1].split()[1]), []).append(int(pid))
        except (OSError, IndexError, ValueError):
            continue
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as rollup:
                total += sum(int(line.split()[1]) * 1024 for line in rollup if line.startswith("Pss:"))
        except (OSError, ValueError):
            continue
    return total


def timed(argv, env, cwd):
    """Runs the command; its seconds, its result and the peak of its processes' memory."""
    started = time.monotonic()
    process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="surrogateescape")
    peak = [0]

    def sample():
        while process.poll() is None:
            peak[0] = max(peak[0], tree_pss(process.pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    output = process.communicate()[0]
    took = time.monotonic() - started
    sampler.join()
    return took, subprocess.CompletedProcess(argv, process.returncode, output), peak[0]


def one_fleet(work, deb, rows, forks):
    """Starts the hosts, runs the commands on them and returns their seconds and memory peaks."""
    hosts_dir = os.path.join(work, "hosts")
    os.makedirs(hosts_dir, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", hosts_dir], check=True)
    key = os.path.join(work, "id")
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    with open(key + ".pub", encoding="ascii") as public:
        base = fleet.make_base(hosts_dir, public.read())
    processes, known = [], []
    fleet.ROWS = rows
    try:
        for index, row in enumerate(rows):
            process, line = fleet.start_host(hosts_dir, base, index, row)
            processes.append(process)
            known.append(line)
        fleet.write(work + "/known_hosts", "\n".join(known) + "\n")
        deadline = time.monotonic() + 60
        for index in range(len(rows)):
            fleet.wait_for_sshd(index, deadline)
        fleet.write(work + "/hosts.json", json.dumps(fleet.inventory(work, key)))
        fleet.write(work + "/ansible.cfg", "")
        fleet.write(work + "/pssh-hosts", "".join(fleet.address(i) + "\n" for i in range(len(rows))))
        env = dict(os.environ, HOME=work, ANSIBLE_CONFIG=work + "/ansible.cfg", ANSIBLE_HOME=work + "/ansible",
                   ANSIBLE_NOCOLOR="True")
        expected = b"".join(fleet.lineOf(row) for row in rows)
        pssh = ["-h", work + "/pssh-hosts", "-l", fleet.USER, "-p", str(forks),
                "-x", "-i %s -o UserKnownHostsFile=%s/known_hosts -o StrictHostKeyChecking=yes" % (key, work)]
        measured = {}

        def check(name, done):
            if done.returncode != 0:
                print(done.stdout[-5000:], file=sys.stderr)
                fleet.fail("%s at forks %d: status %d" % (name, forks, done.returncode))

        # parallel-ssh's copy and install, and then the package removed again for the playbook.
        took, done, peak = timed(["parallel-scp", *pssh, deb, "/tmp/diskmodel.deb"], env, work)
        check("parallel-scp", done)
        took2, done, peak2 = timed(["parallel-ssh", *pssh, "-t", "600", "--", "sudo", "DEBIAN_FRONTEND=noninteractive",
                                    "apt-get", "install", "--yes", "--no-install-recommends", "/tmp/diskmodel.deb"],
                                   env, work)
        check("parallel-ssh apt-get install", done)
        measured["pssh install"] = (took + took2, max(peak, peak2))
        took, done, peak = timed(["parallel-ssh", *pssh, "-o", "%s/pssh-%d" % (work, forks), "--",
                                  "sudo", "diskmodel"], env, work)
        check("parallel-ssh", done)
        measured["pssh report"] = (took, peak)
        done = timed(["parallel-ssh", *pssh, "--", "sudo", "dpkg", "--purge", "diskmodel"], env, work)[1]
        check("parallel-ssh dpkg --purge", done)
        for run in ("install", "report"):
            report = "%s/%s-%d.lines" % (work, run, forks)
            took, done, peak = timed(["ansible-playbook", "-i", work + "/hosts.json", "-f", str(forks),
                                      fleet.SOURCE_DIR + "/docs/fleet.yml", "-e", "diskmodel_deb=" + deb,
                                      "-e", "diskmodel_report=" + report], env, work)
            with open(report, "rb") as lines:
                if done.returncode != 0 or lines.read() != expected:
                    print(done.stdout[-5000:], file=sys.stderr)
                    fleet.fail("%s run at forks %d: status %d or lines not as expected" % (run, forks, done.returncode))
            measured[run] = (took, peak)
        return measured
    finally:
        fleet.end_hosts(processes)
        subprocess.run(["umount", "--lazy", hosts_dir], check=False)


def inside(args, deb):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    rows = [{"name": "host%03d" % i, "model": "Bench Disk %03d" % i, "line": "Bench Disk %03d" % i}
            for i in range(args.hosts)]
    print("| forks | install run, s | pscp + apt-get install, s | ratio | report run, s | parallel-ssh, s "
          "| ratio | controller peak, MiB: install run, report run, parallel-ssh |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |", flush=True)
    mib = 1024 * 1024
    for forks in args.forks:
        m = one_fleet(args.work, deb, rows, forks)
        print("| %d | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.0f, %.0f, %.0f |" % (
            forks, m["install"][0], m["pssh install"][0], m["install"][0] / m["pssh install"][0],
            m["report"][0], m["pssh report"][0], m["report"][0] / m["pssh report"][0],
            m["install"][1] / mib, m["report"][1] / mib, m["pssh report"][1] / mib), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--forks", type=lambda text: [int(f) for f in text.split(",")], default=[5, 20, 50])
    parser.add_argument("--work", default="build/bench-fleet")
    parser.add_argument("--inside", metavar="DEB")
    args = parser.parse_args()
    if args.inside:
        inside(args, args.inside)
        return
    if os.geteuid() != 0:
        fleet.fail("needs root")
    if not 1 <= args.hosts <= 250:
        fleet.fail("--hosts takes 1 to 250 (one loopback address each)")
    for tool in ("parallel-ssh", "parallel-scp", "ansible-playbook", "unshare", "ip", "useradd"):
        if not shutil.which(tool):
            fleet.fail(tool + " not found")
    args.work = os.path.realpath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    deb = fleet.build_package(args.work)
    print(subprocess.run(["ansible-playbook", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
          + ", %d hosts, %d cores" % (args.hosts, len(os.sched_getaffinity(0))), flush=True)
    sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                             os.path.realpath(__file__), "--hosts", str(args.hosts), "--forks",
                             ",".join(map(str, args.forks)), "--work", args.work, "--inside", deb]).returncode)


if __name__ == "__main__":
    main()
