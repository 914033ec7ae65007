#!/usr/bin/env python3
"""Prints a line for each test that CTest's last run skipped, with the reason the test gave:
"Skipped: NAME: REASON". CTest runs it after its own summary (CTEST_CUSTOM_POST_TEST, which the
top CMakeLists.txt writes), so that the run's closing lines say why, not only that, a test did
not run.

usage: skipped-tests.py JUNIT_FILE

JUNIT_FILE is the run's --output-junit file, which the test presets name. Without it (a run
without a preset) nothing is printed. The status is always 0: the summary never changes a run's.
"""

import sys
import xml.etree.ElementTree as ET


def reason_of(output, fallback):
    """The reason in a skipped test's output: a GoogleTest skip's message (the lines between
    "FILE:LINE: Skipped" and "[  SKIPPED ]"), or else the output's last line, where a script that
    exits 77 says why (check-common.sh's skip)."""
    lines = [line.strip() for line in output.splitlines()]
    for start, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for later in lines[start + 1:]:
                if later.startswith("[  SKIPPED ]"):
                    break
                if later:
                    message.append(later)
            return " ".join(message) or "(no message)"
    given = [line for line in lines if line]
    return given[-1] if given else fallback


def main():
    try:
        cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ET.ParseError, IndexError):
        return 0
    for case in cases:
        # "notrun" is CTest's status for a skip (a SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION)
        # and for a test whose fixture failed; a disabled test is "disabled", and configure
        # says why.
        if case.get("status") != "notrun":
            continue
        skipped = case.find("skipped")
        fallback = skipped.get("message", "") if skipped is not None else ""
        output = case.findtext("system-out") or ""
        print(f"Skipped: {case.get('name')}: {reason_of(output, fallback)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
