"""docs/fleet_report.py, which says what came of each host of docs/fleet.yml: a table of the results
that ansible-core 2.14 (Debian 12), 2.19 (Debian 13) and testing's handed it, one row a reason,
each against the line it gives, and the report written from them.

recorded_results.json holds, for each ansible-core, the result of each row's host as the playbook
hands it over (made by tests/fleet/fleet_faults_test.py's hosts, and for "not installed", "install
failed" and "Ansible's bound" by the playbook run on the machine itself, the last one with the
step's bound lowered under a dpkg-query that sleeps).

usage: python3 fleet_report_test.py DOCS_DIR
"""

import base64
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
DOCS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "docs")
sys.path.insert(0, DOCS)
sys.dont_write_bytecode = True
import fleet_report  # noqa: E402

with open(os.path.join(HERE, "recorded_results.json"), encoding="utf-8") as recorded:
    RECORDED = json.load(recorded)

# A recorded row and the line it gives after "HOST: ": a model's bytes, or the reason.
ROWS = {
    "model": b"WDC WD10EZEX-00BN5A0",
    "empty model": b"",
    "model not UTF-8": b"Disk \xe9\xff",
    "separators in the model": "A\u2028B\u0085C\x0bD\x1cE".encode("utf-8"),
    "error": b"error",
    "unreachable": "unreachable",
    "lost while diskmodel runs": "unreachable",
    "first step hangs": "timed out",
    "diskmodel hangs": "timed out",
    "Ansible's bound": "timed out",
    "sudo refused": "no sudo",
    "dpkg locked": "dpkg locked",
    "dpkg interrupted": "dpkg interrupted",
    "install failed": "install failed",
    "not installed": "not installed",
}
# ansible-core 2.14 gives a step ended by its own bound no mark, and no status, as it gives a sudo
# that wanted a password: that host reads "no sudo".
ON_2_14 = {"Ansible's bound": "no sudo"}


def answered(line):
    """A result whose step answered with the line given, as the recorded ones do."""
    return {"unreachable": False, "timedout": False, "rc": 0, "stdout": "\r\n%s\r\n" % line}


# Rows that no fault of the fault test gives, each the recorded kind of result with another answer.
MADE = [
    ("killed before its bound (status 137)", answered("diskmodel-fleet ran 137 - 1 5"),
     "no report (exit status 137)"),
    ("killed at its bound after SIGTERM (137)", answered("diskmodel-fleet ran 137 - 10 5"), "timed out"),
    ("no model line", answered("diskmodel-fleet ran 1 %s 0 5" % base64.b64encode(b"Hello World!\n").decode()),
     "no report (exit status 1)"),
    ("install ended by its bound", answered("diskmodel-fleet install-failed 124 - 601 601"), "timed out"),
    ("install failed at status 124 before its bound", answered("diskmodel-fleet install-failed 124 - 3 601"),
     "install failed"),
    ("lock held at the bound of the install", answered("diskmodel-fleet dpkg-locked 124 - 601 601"), "timed out"),
    ("sudo not found", {"unreachable": False, "timedout": False, "rc": 127, "stdout": "sh: 1: sudo: not found\r\n"},
     "no sudo"),
    ("the script cut short", answered("diskmodel-fleet ran 0"), "no answer"),
    ("output not base64", answered("diskmodel-fleet ran 0 ~~~ 0 5"), "no answer"),
    ("not root after sudo", answered("diskmodel-fleet no-root - - - -"), "no sudo"),
    # As ansible-core 2.14 handed over a step whose host wrote bytes that are not UTF-8 on its
    # terminal: Python's surrogate escapes.
    ("bytes that are not UTF-8 beside the answer",
     answered("\udcff\udcfe\r\n\r\ndiskmodel-fleet ran 0 SGVsbG8gV29ybGQhCk1vZGVsOiBEaXNrIOn/Cg== 0 5"),
     b"Disk \xe9\xff"),
    ("an answer in the output before the last", answered("diskmodel-fleet not-installed - - - -\r\n"
                                                         "diskmodel-fleet dpkg-interrupted - - - -"),
     "dpkg interrupted"),
]


def lineOf(expected):
    return expected if isinstance(expected, bytes) else expected.encode("ascii")


class Reasons(unittest.TestCase):
    def test_every_ansible_core_records_every_row(self):
        for version, rows in RECORDED.items():
            with self.subTest(version=version):
                self.assertEqual(sorted(rows), sorted(ROWS))

    def test_each_recorded_result_gives_its_line(self):
        for version, rows in RECORDED.items():
            for row, result in rows.items():
                expected = ROWS[row]
                if version.startswith("ansible-core 2.14."):
                    expected = ON_2_14.get(row, expected)
                with self.subTest(version=version, row=row):
                    text, objects, _ = fleet_report.makeReport([["web1", result]])
                    self.assertEqual(text, b"web1: " + lineOf(expected) + b"\n")
                    self.assertEqual(objects[0]["name"], "web1")
                    if isinstance(expected, bytes):
                        self.assertEqual(base64.b64decode(objects[0]["model_base64"]), expected)
                        self.assertNotIn("reason", objects[0])
                    else:
                        self.assertEqual(objects[0]["reason"], expected)

    def test_each_made_result_gives_its_line(self):
        for row, result, expected in MADE:
            with self.subTest(row=row):
                text, objects, _ = fleet_report.makeReport([["web1", result]])
                self.assertEqual(text, b"web1: " + lineOf(expected) + b"\n")
                if not isinstance(expected, bytes):
                    self.assertEqual(objects[0].get("reason"), expected)


class Report(unittest.TestCase):
    def test_terminal_shows_every_control_and_separator_escaped(self):
        cases = [
            (b"plain SSD 1TB", "plain SSD 1TB"),
            (b"Apacer\r", "Apacer\\r"),
            (b"Disk\x1b[2J", "Disk\\x1b[2J"),
            ("A\u2028B\u2029C\u0085D\x0bE\x0cF\x1cG\x1dH\x1eI\x7f".encode("utf-8"),
             "A\\u2028B\\u2029C\\x85D\\x0bE\\x0cF\\x1cG\\x1dH\\x1eI\\x7f"),
            ("zero\u200bwidth".encode("utf-8"), "zero\\u200bwidth"),
            (b"Disk \xe9\xff", "Disk \\xe9\\xff"),
            (b"back\\slash", "back\\\\slash"),
            ("Crucial \u00e9t\u00e9".encode("utf-8"), "Crucial \u00e9t\u00e9"),
        ]
        for model, shown in cases:
            with self.subTest(model=model):
                self.assertEqual(fleet_report.escapeForTerminal(model), shown)
                self.assertEqual(len(shown.splitlines()), 1)

    def test_report_files_hold_each_host_once_and_the_models_bytes(self):
        model = "A\u2028B\u0085C\x0bD\x1cE".encode("utf-8") + b"\xff"
        output = base64.b64encode(b"Hello World!\nModel: " + model + b"\n").decode()
        hosts = [["web1", answered("diskmodel-fleet ran 0 %s 0 5" % output)],
                 ["web2", {"unreachable": True, "timedout": False, "rc": None, "stdout": ""}]]
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "models.txt")
            os.symlink(os.path.join(folder, "victim"), report)
            with open(os.path.join(folder, "input"), "w", encoding="utf-8") as data:
                json.dump(hosts, data)
            with open(os.path.join(folder, "input"), encoding="utf-8") as stdin, \
                    open(os.path.join(folder, "output"), "w", encoding="utf-8") as stdout:
                saved = sys.stdin, sys.stdout, sys.argv
                sys.stdin, sys.stdout, sys.argv = stdin, stdout, ["fleet_report.py", report]
                try:
                    fleet_report.main()
                finally:
                    sys.stdin, sys.stdout, sys.argv = saved
            with open(report, "rb") as lines:
                self.assertEqual(lines.read(), b"web1: " + model + b"\nweb2: unreachable\n")
            self.assertFalse(os.path.islink(report) or os.path.exists(os.path.join(folder, "victim")))
            with open(report + ".json", encoding="ascii") as data:
                objects = json.load(data)["hosts"]
            self.assertEqual(objects, [{"name": "web1", "model_base64": base64.b64encode(model).decode(),
                                        "exit_status": 0},
                                       {"name": "web2", "reason": "unreachable"}])
            with open(os.path.join(folder, "output"), encoding="utf-8") as stdout:
                printed = json.load(stdout)
            self.assertEqual(printed["lines"], ["web1: A\\u2028B\\x85C\\x0bD\\x1cE\\xff", "web2: unreachable"])
            self.assertEqual((printed["missing"], printed["error"]), (1, ""))


if __name__ == "__main__":
    unittest.main()
