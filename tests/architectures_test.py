"""The table of architectures against the releases' lines and itself: every architecture a
release names has a line, and every line's columns hold what the scripts act on.

usage: python3 architectures_test.py SCRIPTS_DIR
"""

import os
import sys
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
sys.path.insert(0, SCRIPTS)
import architectures  # noqa: E402

# What each column may hold, where the scripts decide by it.
CHOICES = {"runs": {"native", "machine"}, "bus": {"pci", "ccw"}, "guests": {"yes", "ide", "no"},
           "valgrind": {"yes", "no"}}


class Table(unittest.TestCase):
    def setUp(self):
        self.header, self.rows = architectures.read_table()

    def test_every_architecture_of_a_release_has_a_line(self):
        with open(os.path.join(SCRIPTS, "releases"), encoding="utf-8") as releases:
            named = {arch for line in releases if line.strip() and not line.startswith("#")
                     for arch in line.split()[3:]}
        self.assertTrue(named)
        self.assertEqual(named - {row["arch"] for row in self.rows}, set())

    def test_columns_hold_what_the_scripts_act_on(self):
        for row in self.rows:
            for column, choices in CHOICES.items():
                with self.subTest(arch=row["arch"], column=column):
                    self.assertIn(row[column], choices)
            with self.subTest(arch=row["arch"], column="numbers"):
                self.assertTrue(row["hvc"].isdigit() and row["memory"].isdigit())
            with self.subTest(arch=row["arch"], column="machine"):
                # A whole machine needs its qemu-user handler while its root is made.
                self.assertEqual(row["binfmt"] == "-", row["runs"] == "native")

    def test_lines_are_unique(self):
        arches = [row["arch"] for row in self.rows]
        self.assertEqual(len(arches), len(set(arches)))

    def test_reader_refuses_what_the_table_lacks(self):
        for argv in (["get", "no-such-arch", "runs"], ["get", self.rows[0]["arch"], "no-such-column"],
                     ["get", self.rows[0]["arch"]], ["shell"]):
            with self.subTest(argv=argv):
                self.assertEqual(architectures.main(argv), 2)


if __name__ == "__main__":
    unittest.main()
