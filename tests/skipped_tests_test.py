"""The closing "Skipped: NAME: REASON" lines (scripts/skipped-tests.py), read from the JUnit file
that this machine's CTest writes for a small project of its own: a script that skips with exit
77, a GoogleTest row that skips, one that passes and one that fails.

usage: python3 skipped_tests_test.py SCRIPTS_DIR CMAKE
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "cmake"
CTEST = os.path.join(os.path.dirname(CMAKE), "ctest") if os.path.dirname(CMAKE) else "ctest"

# What GoogleTest prints for a row that calls GTEST_SKIP() << "no pseudo-terminal here".
GTEST_SKIP_OUTPUT = r"""[ RUN      ] Input.Terminal
fault_test.cpp:251: Skipped
no pseudo-terminal here

[  SKIPPED ] Input.Terminal (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Input.Terminal"""

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
add_test(NAME Script.Skips COMMAND sh -c "echo 'check-thing: skipped: hwinfo not found' >&2; exit 77")
set_tests_properties(Script.Skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Input.Terminal COMMAND sh -c "cat '${CMAKE_CURRENT_SOURCE_DIR}/gtest-output'")
set_tests_properties(Input.Terminal PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME Plain.Passes COMMAND sh -c "echo fine")
add_test(NAME Plain.Fails COMMAND sh -c "echo 'check-thing: skipped: not really'; exit 1")
"""


def skipped_lines(junit):
    done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "skipped-tests.py"), junit],
                          capture_output=True, text=True, timeout=60, check=False)
    return done.returncode, done.stdout.splitlines()


class SkippedTests(unittest.TestCase):
    def test_each_skipped_test_closes_the_run_with_its_reason(self):
        with tempfile.TemporaryDirectory() as work:
            source, build = os.path.join(work, "source"), os.path.join(work, "build")
            os.mkdir(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as lists:
                lists.write(PROJECT)
            with open(os.path.join(source, "gtest-output"), "w", encoding="utf-8") as output:
                output.write(GTEST_SKIP_OUTPUT + "\n")
            subprocess.run([CMAKE, "-S", source, "-B", build], capture_output=True, check=True, timeout=60)
            junit = os.path.join(build, "junit.xml")
            subprocess.run([CTEST, "--test-dir", build, "--output-junit", junit],
                           capture_output=True, check=False, timeout=60)
            status, lines = skipped_lines(junit)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(lines), [
            "Skipped: Input.Terminal: no pseudo-terminal here",
            "Skipped: Script.Skips: check-thing: skipped: hwinfo not found",
        ])

    def test_a_run_without_its_junit_file_prints_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(skipped_lines(os.path.join(work, "none.xml")), (0, []))


if __name__ == "__main__":
    unittest.main()
