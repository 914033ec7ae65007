"""CI's leg runner (scripts/run-legs.py): each leg's closing line names its CTest summaries or
its failure and log, every line of a leg comes under its name, a leg past its bound is ended, an
interrupt ends the legs that run and starts no other, and the exit status says how it went.

usage: python3 run_legs_test.py SCRIPTS_DIR
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
PASSED = "100% tests passed, 0 tests failed out of 3"
FAILED = "67% tests passed, 1 tests failed out of 3"
LOG = r"; its log: /\S+/{}\.log"

# name, command, the closing line's text after "ci: NAME: " (a regular expression)
LEGS = [
    ("passes", f"echo '{FAILED}'; echo '{PASSED}'", re.escape(f"{FAILED}; {PASSED}")),
    ("fails", f"echo '{FAILED}'; exit 8", re.escape(f"FAILED with status 8 (CTest: {FAILED})") + LOG.format("fails")),
    ("fails-after-passing", f"echo '{PASSED}'; exit 1",
     re.escape(f"FAILED with status 1 (CTest: {PASSED})") + LOG.format("fails-after-passing")),
    ("fails-early", "echo no tests; exit 3", "FAILED with status 3" + LOG.format("fails-early")),
    ("no-ctest", "echo built", "no CTest summary"),
    ("summary-not-at-line-start", f"echo 'said: {PASSED}'", "no CTest summary"),
    ("equals-sign", "echo a=b", "no CTest summary"),
]


def start_legs(legs, logs, blocked=(), **settings):
    """Starts the runner, with the signals BLOCKED blocked as a caller may have left them."""
    return subprocess.Popen(
        [sys.executable, os.path.join(SCRIPTS, "run-legs.py"), logs] + [f"{n}={c}" for n, c, _ in legs],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=dict(os.environ, **{"LEG_JOBS": "2", **settings}),
        preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, blocked))


def run_legs(legs, **settings):
    with tempfile.TemporaryDirectory() as logs, start_legs(legs, logs, **settings) as runner:
        output = runner.communicate(timeout=60)[0]
        return runner.returncode, output


def closing_lines(output):
    return [line for line in output.splitlines() if line.startswith("ci: ") and " [" in line and "still running" not in line]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


class RunLegs(unittest.TestCase):
    def assert_closes(self, output, legs):
        closing = closing_lines(output)
        for (name, _, expected), line in zip(legs, closing):
            with self.subTest(leg=name):
                self.assertRegex(line, rf"^ci: {re.escape(name)}: {expected} \[0 min \d\d s\]$")
        self.assertEqual(len(closing), len(legs), output)

    def test_each_leg_closes_with_its_summaries_or_its_failure(self):
        status, output = run_legs(LEGS)
        self.assert_closes(output, LEGS)
        self.assertIn("equals-sign| a=b\n", output)
        self.assertEqual(status, 1)

    def test_every_line_of_a_leg_comes_under_its_name(self):
        _, output = run_legs([("one", "echo first; echo second >&2", "")])
        self.assertIn("one| first\n", output)
        self.assertIn("one| second\n", output)

    def test_status_says_whether_every_leg_passed(self):
        for legs, status in ((LEGS[:1], 0), (LEGS[4:5], 0), (LEGS, 1), (LEGS[2:3], 1), (LEGS[3:4] + LEGS[:1], 1)):
            with self.subTest(legs=[name for name, _, _ in legs]):
                self.assertEqual(run_legs(legs, LEG_JOBS="1")[0], status)

    def test_a_setting_that_is_no_positive_whole_number_is_refused(self):
        for setting in ({"LEG_JOBS": "0"}, {"LEG_JOBS": "two"}, {"LEG_TIMEOUT": "5s"}, {"STOP_GRACE": "-1"}):
            with self.subTest(setting=setting):
                status, output = run_legs(LEGS[:1], **setting)
                self.assertEqual(status, 2)
                self.assertRegex(output, r"^run-legs: \w+=\S+: not a positive whole number\n$")

    def test_a_leg_past_its_bound_fails_and_ends(self):
        status, output = run_legs([("hangs", "echo pid $$; exec sleep 60", ""), LEGS[0]], LEG_TIMEOUT="1")
        self.assert_closes(output, [("hangs", "", r"FAILED, past its bound of 0 min 01 s \(LEG_TIMEOUT\), killed by SIGTERM"
                                     + LOG.format("hangs")), LEGS[0]])
        self.assertEqual(status, 1)
        self.assertFalse(alive(int(re.search(r"hangs\| pid (\d+)", output).group(1))))

    def test_an_interrupt_ends_the_legs_that_run_and_starts_no_other(self):
        # The running leg's shell cleans up for a second after SIGTERM, so that a second SIGINT
        # meets it; its child, in the leg's session, must end too. The child says its own id once
        # it runs: a signal that comes before the shell's child has dropped the shell's trap is
        # the shell's, and the child would live on.
        leg = "trap 'sleep 1; echo cleaned up; exit 143' TERM; sh -c 'echo pid $$; exec sleep 60' & wait"
        for sent in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, (signal.SIGINT, signal.SIGINT)):
            first = sent[0] if isinstance(sent, tuple) else sent
            # The signal blocked where the runner starts, as CI's roots gave it.
            with self.subTest(signal=sent), tempfile.TemporaryDirectory() as logs, \
                    start_legs([("runs", leg, ""), LEGS[0]], logs, blocked={first}, LEG_JOBS="1") as runner:
                lines = []
                for line in runner.stdout:
                    lines.append(line)
                    if line.startswith("runs| pid "):
                        break
                for number, each in enumerate(sent if isinstance(sent, tuple) else (sent,)):
                    time.sleep(0.3 * number)
                    runner.send_signal(each)
                try:
                    output = "".join(lines) + runner.communicate(timeout=30)[0]
                except subprocess.TimeoutExpired as timeout:
                    runner.kill()
                    self.fail("the runner did not end: " + "".join(lines) + (timeout.output or b"").decode() + runner.communicate()[0])
                self.assertEqual(runner.returncode, 128 + first, output)
                self.assertIn("runs| cleaned up\n", output)
                self.assert_closes(output, [("runs", "", "FAILED, interrupted, with status 143" + LOG.format("runs")),
                                            (LEGS[0][0], "", "not started: interrupted")])
                self.assertFalse(alive(int(re.search(r"runs\| pid (\d+)", output).group(1))))


if __name__ == "__main__":
    # A caller that started this in the background may have SIGINT ignored, which the commands
    # under test would inherit and could not trap.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unittest.main()
