"""CI's leg runner (scripts/run-legs.py): each leg's closing line names its last CTest summary or
its failure, every line of a leg comes under its name, and the exit status says whether all
passed.

usage: python3 run_legs_test.py SCRIPTS_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
PASSED = "100% tests passed, 0 tests failed out of 3"
FAILED = "67% tests passed, 1 tests failed out of 3"

# name, command, the closing line's text after "ci: NAME: "
LEGS = [
    ("passes", f"echo '{FAILED}'; echo '{PASSED}'", PASSED),
    ("fails", f"echo '{FAILED}'; exit 8", f"FAILED with status 8 (last CTest summary: {FAILED})"),
    ("fails-early", "echo no tests; exit 3", "FAILED with status 3"),
    ("no-ctest", "echo built", "no CTest summary"),
    ("summary-not-at-line-start", f"echo 'said: {PASSED}'", "no CTest summary"),
]


def run_legs(legs, jobs="2"):
    with tempfile.TemporaryDirectory() as logs:
        return subprocess.run(
            [sys.executable, os.path.join(SCRIPTS, "run-legs.py"), logs] + [f"{n}={c}" for n, c, _ in legs],
            capture_output=True, text=True, env=dict(os.environ, LEG_JOBS=jobs), timeout=60, check=False)


class RunLegs(unittest.TestCase):
    def test_each_leg_closes_with_its_summary_or_its_failure(self):
        result = run_legs(LEGS)
        closing = [line for line in result.stdout.splitlines() if line.startswith("ci: ") and " [" in line]
        for (name, _, expected), line in zip(LEGS, closing):
            with self.subTest(leg=name):
                self.assertRegex(line, rf"^ci: {name}: {expected.replace('(', '[(]').replace(')', '[)]')} \[0 min \d\d s\]$")
        self.assertEqual(len(closing), len(LEGS))

    def test_every_line_of_a_leg_comes_under_its_name(self):
        result = run_legs([("one", "echo first; echo second >&2", "")])
        self.assertIn("one| first\n", result.stdout)
        self.assertIn("one| second\n", result.stdout)

    def test_status_says_whether_every_leg_passed(self):
        for legs, status in ((LEGS[:1], 0), (LEGS[3:4], 0), (LEGS, 1), (LEGS[2:3] + LEGS[:1], 1)):
            with self.subTest(legs=[name for name, _, _ in legs]):
                self.assertEqual(run_legs(legs, jobs="1").returncode, status)


if __name__ == "__main__":
    unittest.main()
