#!/usr/bin/env python3
"""Runs CI's legs side by side, as many at once as the cores allow, and says how each went.

usage: run-legs.py LOG_DIR NAME=COMMAND...

Each COMMAND runs through sh with no standard input, in a session of its own, its output kept in
LOG_DIR and shown as it comes, each line under its leg's name. While every leg is quiet, a line
every 25 s says which still run. The legs start in the order given; LEG_JOBS legs run at once
(default: one for every two usable cores, as nproc counts them, at least one: a leg's builds and
emulated machines keep two cores busy). A leg that runs past LEG_TIMEOUT seconds (default 2400)
is ended and fails. SIGINT, SIGTERM or SIGHUP, once or more, ends the legs that run (SIGTERM to
each one's session, which cleans up; SIGKILL to what is left after STOP_GRACE seconds, default
300) and starts no other. At the end come each leg's time and every CTest summary it printed, or
its failure with its log. The exit status is 0 when every leg passed, 128 + the signal's number
when interrupted, 1 otherwise.
"""

import os
import re
import signal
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
        self.process = None
        self.status = None
        self.started = None
        self.seconds = 0
        self.summaries = []
        self.ended_by = ""  # why the runner ended it, if it did

    def running(self):
        return self.process is not None and self.status is None

    def end(self, why, sent=signal.SIGTERM):
        """Sends the leg's session a signal, saying why the first time."""
        self.ended_by = self.ended_by or why
        try:
            os.killpg(self.process.pid, sent)
        except ProcessLookupError:
            pass


class Runner:
    def __init__(self, legs, jobs, bound, grace):
        self.legs, self.bound, self.grace = legs, bound, grace
        self.slots = threading.Semaphore(jobs)
        self.lock = threading.RLock()  # one line at a time, and no leg started once stopping; the
        # signal handler, which takes it too, runs in the main thread, which may hold it
        self.last = time.monotonic()
        self.stopped_by = None
        self.stop_time = None
        self.started = time.monotonic()

    def say(self, line):
        with self.lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
            self.last = time.monotonic()

    def run(self, leg):
        with self.slots:
            with self.lock:
                if self.stopped_by:
                    return
                leg.started = time.monotonic()
                leg.process = subprocess.Popen(
                    ["sh", "-c", leg.command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, start_new_session=True)
            self.say(f"{leg.name}: starts: {leg.command}")
            with open(leg.log, "wb") as log, leg.process:
                for raw in leg.process.stdout:
                    log.write(raw)
                    line = raw.decode("utf-8", "replace").rstrip("\r\n")
                    if SUMMARY.match(line):
                        leg.summaries.append(line)
                    self.say(f"{leg.name}| {line}")
                status = leg.process.wait()
            leg.seconds = int(time.monotonic() - leg.started)
            leg.status = status
            self.say(f"{leg.name}: ends with status {leg.status} after {minutes(leg.seconds)}")

    def stop(self, signum, _frame):
        with self.lock:
            first = self.stopped_by is None
            self.stopped_by = self.stopped_by or signum
            self.stop_time = self.stop_time or time.monotonic()
        names = ", ".join(leg.name for leg in self.legs if leg.running())
        if first:
            self.say(f"ci: {signal.Signals(signum).name}: ending the legs that run ({names or 'none'}), starting no other")
            for leg in self.legs:
                if leg.running():
                    leg.end("interrupted")
        else:
            self.say(f"ci: {signal.Signals(signum).name}: still waiting for the legs to clean up: {names}")

    def watch(self):
        """Ends the legs past their bound and, once stopping, those past the grace; says every
        QUIET seconds of silence which still run."""
        now = time.monotonic()
        for leg in self.legs:
            if not leg.running():
                continue
            if now - leg.started > self.bound and not leg.ended_by:
                self.say(f"ci: {leg.name}: past its bound of {minutes(self.bound)} (LEG_TIMEOUT): ending it")
                leg.end(f"past its bound of {minutes(self.bound)} (LEG_TIMEOUT)")
            deadline = self.stop_time if leg.ended_by == "interrupted" else leg.started + self.bound
            if leg.ended_by and now - deadline > self.grace:
                leg.end(leg.ended_by, signal.SIGKILL)
        if now - self.last >= QUIET:
            running = ", ".join(leg.name for leg in self.legs if leg.running())
            waiting = sum(1 for leg in self.legs if leg.process is None and not self.stopped_by)
            self.say(f"ci: [{int(now - self.started)} s] still running: {running}" + (f" ({waiting} waiting)" if waiting else ""))


def minutes(seconds):
    seconds = int(seconds)
    return f"{seconds // 60} min {seconds % 60:02d} s"


def closing_line(leg):
    summaries = "; ".join(leg.summaries)
    if leg.process is None:
        return "not started: interrupted"
    if leg.status == 0 and not leg.ended_by:
        return summaries or "no CTest summary"
    why = f"FAILED, {leg.ended_by}," if leg.ended_by else "FAILED"
    status = f"killed by {signal.Signals(-leg.status).name}" if leg.status < 0 else f"with status {leg.status}"
    return f"{why} {status}" + (f" (CTest: {summaries})" if summaries else "") + f"; its log: {leg.log}"


def whole_number(name, default):
    value = os.environ.get(name) or str(default)
    if not value.isdigit() or int(value) < 1:
        raise ValueError(f"{name}={value}: not a positive whole number")
    return int(value)


def main(argv):
    if len(argv) < 2 or any("=" not in arg or arg.startswith("=") for arg in argv[1:]):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        jobs = whole_number("LEG_JOBS", max(1, len(os.sched_getaffinity(0)) // 2))
        bound = whole_number("LEG_TIMEOUT", 2400)
        grace = whole_number("STOP_GRACE", 300)
    except ValueError as error:
        print(f"run-legs: {error}", file=sys.stderr)
        return 2
    log_dir = argv[0]
    os.makedirs(log_dir, exist_ok=True)
    legs = [Leg(*arg.split("=", 1), log_dir) for arg in argv[1:]]
    runner = Runner(legs, jobs, bound, grace)
    # A caller may have started this with them blocked, which a handler does not undo; the legs,
    # started from threads made after this, inherit the mask unblocked too.
    stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)
    for signum in stops:
        signal.signal(signum, runner.stop)
    runner.say(f"ci: {len(legs)} legs, {jobs} at once, each within {minutes(bound)}")
    threads = [threading.Thread(target=runner.run, args=(leg,), daemon=True) for leg in legs]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        time.sleep(0.2)
        runner.watch()
    print("ci: the legs:")
    for leg in legs:
        print(f"ci: {leg.name}: {closing_line(leg)} [{minutes(leg.seconds)}]")
    print(f"ci: all legs in {minutes(time.monotonic() - runner.started)} on {len(os.sched_getaffinity(0))} cores")
    if runner.stopped_by:
        return 128 + runner.stopped_by
    return 0 if all(leg.status == 0 and not leg.ended_by for leg in legs) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
