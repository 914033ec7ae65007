#!/usr/bin/env python3
"""Runs CI's legs side by side, as many at once as the cores allow, and says how each went.

usage: run-legs.py LOG_DIR NAME=COMMAND...

Each COMMAND runs through sh with no standard input, its output kept in LOG_DIR and shown as it
comes, each line under its leg's name. While every leg is quiet, a line every 25 s says which
still run. The legs start in the order given; LEG_JOBS legs run at once (default: one for every
two usable cores, as nproc counts them, at least one: a leg's builds and emulated machines keep
two cores busy). At the end come each leg's time and its last CTest summary, or its failure.
The exit status is 0 when every leg passed, 1 otherwise.
"""

import os
import re
import subprocess
import sys
import threading
import time

SUMMARY = re.compile(r"^[0-9]+% tests passed")
QUIET = 25


class Leg:
    def __init__(self, name, command, log_dir):
        self.name, self.command = name, command
        self.log = os.path.join(log_dir, re.sub(r"[^A-Za-z0-9.-]+", "-", name) + ".log")
        self.status = None
        self.running = False
        self.seconds = 0
        self.summary = ""


def run(leg, output, slots):
    with slots:
        started = time.monotonic()
        leg.running = True
        output.say(f"{leg.name}: starts: {leg.command}")
        with open(leg.log, "wb") as log, subprocess.Popen(
                ["sh", "-c", leg.command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT) as process:
            for raw in process.stdout:
                log.write(raw)
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if SUMMARY.match(line):
                    leg.summary = line
                output.say(f"{leg.name}| {line}")
            leg.status = process.wait()
        leg.seconds = int(time.monotonic() - started)
        leg.running = False
        output.say(f"{leg.name}: ends with status {leg.status} after {minutes(leg.seconds)}")


def minutes(seconds):
    return f"{seconds // 60} min {seconds % 60:02d} s"


class Output:
    """Lines from every leg, one at a time, and when each last came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = time.monotonic()

    def say(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
            self.last = time.monotonic()


def jobs():
    if os.environ.get("LEG_JOBS"):
        return max(1, int(os.environ["LEG_JOBS"]))
    return max(1, len(os.sched_getaffinity(0)) // 2)


def main(argv):
    if len(argv) < 2 or any("=" not in arg for arg in argv[1:]):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    log_dir = argv[0]
    os.makedirs(log_dir, exist_ok=True)
    legs = [Leg(*arg.split("=", 1), log_dir) for arg in argv[1:]]
    output = Output()
    count = jobs()
    output.say(f"ci: {len(legs)} legs, {count} at once")
    slots = threading.Semaphore(count)
    started = time.monotonic()
    threads = [threading.Thread(target=run, args=(leg, output, slots)) for leg in legs]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        time.sleep(0.2)
        if time.monotonic() - output.last >= QUIET:
            running = ", ".join(leg.name for leg in legs if leg.running)
            waiting = sum(1 for leg in legs if leg.status is None and not leg.running)
            output.say(f"ci: [{int(time.monotonic() - started)} s] still running: {running}"
                       + (f" ({waiting} waiting)" if waiting else ""))
    print("ci: the legs:")
    for leg in legs:
        summary = leg.summary or "no CTest summary"
        if leg.status != 0:
            summary = f"FAILED with status {leg.status}" + (f" (last CTest summary: {leg.summary})" if leg.summary else "")
        print(f"ci: {leg.name}: {summary} [{minutes(leg.seconds)}]")
    print(f"ci: all legs in {minutes(int(time.monotonic() - started))} on {len(os.sched_getaffinity(0))} cores")
    return 0 if all(leg.status == 0 for leg in legs) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
