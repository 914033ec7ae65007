#!/usr/bin/env python3
"""Times docs/fleet.yml on a fleet of sshd hosts beside parallel-ssh on the same hosts: for each
number of forks, a first run that installs the package, a report run with it installed already,
and `parallel-ssh -p FORKS ... sudo diskmodel`. Prints seconds per host and the ratio to
parallel-ssh, as a Markdown table. Each host checks that its line carries its own model.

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
import time

# No compiled copy of it left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "fleet"))
import fleet_faults_test as fleet  # noqa: E402  (the hosts and the package build)


def timed(argv, env, cwd):
    started = time.monotonic()
    done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, errors="surrogateescape")
    return time.monotonic() - started, done


def one_fleet(work, deb, rows, forks):
    """Starts the hosts, runs the three commands on them and returns their seconds."""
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
        expected = "".join("%s: %s\n" % (row["name"], row["line"]) for row in rows)
        seconds = {}
        for run in ("install", "report"):
            report = "%s/%s-%d.lines" % (work, run, forks)
            took, done = timed(["ansible-playbook", "-i", work + "/hosts.json", "-f", str(forks),
                                fleet.SOURCE_DIR + "/docs/fleet.yml", "-e", "diskmodel_deb=" + deb,
                                "-e", "diskmodel_report=" + report], env, work)
            with open(report, encoding="utf-8") as lines:
                if done.returncode != 0 or lines.read() != expected:
                    print(done.stdout[-5000:], file=sys.stderr)
                    fleet.fail("%s run at forks %d: status %d or lines not as expected" % (run, forks, done.returncode))
            seconds[run] = took
        out = "%s/pssh-%d" % (work, forks)
        took, done = timed(["parallel-ssh", "-h", work + "/pssh-hosts", "-l", fleet.USER, "-p", str(forks),
                            "-o", out, "-x", "-i %s -o UserKnownHostsFile=%s/known_hosts -o StrictHostKeyChecking=yes"
                            % (key, work), "--", "sudo", "diskmodel"], env, work)
        if done.returncode != 0:
            print(done.stdout[-5000:], file=sys.stderr)
            fleet.fail("parallel-ssh at forks %d: status %d" % (forks, done.returncode))
        seconds["pssh"] = took
        return seconds
    finally:
        fleet.end_hosts(processes)
        subprocess.run(["umount", "--lazy", hosts_dir], check=False)


def inside(args, deb):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    rows = [{"name": "host%03d" % i, "model": "Bench Disk %03d" % i, "line": "Bench Disk %03d" % i}
            for i in range(args.hosts)]
    print("| forks | first run (install), s/host | report run, s/host | parallel-ssh, s/host "
          "| first run / parallel-ssh | report run / parallel-ssh |")
    print("| --- | --- | --- | --- | --- | --- |", flush=True)
    for forks in args.forks:
        s = one_fleet(args.work, deb, rows, forks)
        n = args.hosts
        print("| %d | %.3f | %.3f | %.4f | %.0f | %.0f |" % (
            forks, s["install"] / n, s["report"] / n, s["pssh"] / n, s["install"] / s["pssh"],
            s["report"] / s["pssh"]), flush=True)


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
    for tool in ("parallel-ssh", "ansible-playbook", "unshare", "ip", "useradd"):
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
