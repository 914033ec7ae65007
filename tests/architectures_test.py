"""The table of architectures and its reader (scripts/architectures.py): every architecture a
release names has a line, every line's columns hold what the scripts act on, the reader refuses a
table it cannot act on, and its commands answer for exactly the architectures and columns there.

usage: python3 architectures_test.py SCRIPTS_DIR
"""

import contextlib
import io
import os
import subprocess
import sys
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
sys.path.insert(0, SCRIPTS)
import architectures  # noqa: E402

HEADER = "# arch runs binfmt bus hvc memory guests valgrind\n"
NATIVE = "amd64 native - pci 0 4096 ide yes\n"
MACHINE = "s390x machine qemu-s390x ccw 0 4096 no yes\n"


def run(argv):
    """The reader's exit status and standard output for the command line ARGV."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = architectures.main(argv)
    return status, out.getvalue()


class Table(unittest.TestCase):
    def setUp(self):
        self.header, self.rows = architectures.read_table()

    def test_every_architecture_of_a_release_has_a_line(self):
        import releases  # noqa: E402 # its reader refuses an architecture without a line
        named = {arch for row in releases.read_table() for arch in row["ci"] + row["by-hand"]}
        self.assertTrue(named)
        self.assertEqual(named - {row["arch"] for row in self.rows}, set())

    def test_reader_takes_a_good_table(self):
        header, rows = architectures.parse(HEADER + NATIVE + MACHINE)
        self.assertEqual(header, HEADER.split()[1:])
        self.assertEqual([row["arch"] for row in rows], ["amd64", "s390x"])
        self.assertEqual(rows[1]["bus"], "ccw")

    def test_reader_refuses_a_table_it_cannot_act_on(self):
        # One change to a good table a row: what the scripts would otherwise act on wrongly.
        cases = {
            "repeated row": HEADER + NATIVE + MACHINE + MACHINE.replace("4096", "2048"),
            "typo in runs": HEADER + NATIVE + MACHINE.replace("machine", "machin"),
            "typo in bus": HEADER + NATIVE + MACHINE.replace("ccw", "cw"),
            "typo in guests": HEADER + NATIVE.replace("ide", "IDE") + MACHINE,
            "typo in valgrind": HEADER + NATIVE + MACHINE.replace("yes", "ja"),
            "memory no number": HEADER + NATIVE + MACHINE.replace("4096", "4G"),
            "machine without handler": HEADER + NATIVE + MACHINE.replace("qemu-s390x", "-"),
            "native with handler": HEADER + NATIVE.replace(" - ", " qemu-x86_64 ") + MACHINE,
            "missing column": HEADER + NATIVE + MACHINE.replace(" 0 ", " "),
            "row before header": NATIVE + HEADER + MACHINE,
            "no header": NATIVE,
        }
        for name, text in cases.items():
            with self.subTest(case=name), self.assertRaises(architectures.TableError):
                architectures.parse(text)

    def test_commands_answer_for_exactly_the_table(self):
        first = self.rows[0]
        cases = [
            (["list"], 0, "".join(row["arch"] + "\n" for row in self.rows)),
            (["get", first["arch"], "runs", "uname"], 0, f"{first['runs']}\n{first['uname']}\n"),
            (["has", first["arch"]], 0, ""),
            # A prefix of an architecture, of several (arm: arm64, armhf) or of a command is none.
            (["has", first["arch"][:3]], 1, ""),
            (["has", "arm"], 1, ""),
            (["has", first["arch"] + "x"], 1, ""),
            (["get", "arm", "runs"], 2, ""),
            (["shell", first["arch"][:3]], 2, ""),
            (["li"], 2, ""),
            (["list", "extra"], 2, ""),
            (["get", "no-such-arch", "runs"], 2, ""),
            (["get", first["arch"], "no-such-column"], 2, ""),
            (["get", first["arch"], "run"], 2, ""),
            (["get", first["arch"]], 2, ""),
            (["shell"], 2, ""),
        ]
        for argv, status, output in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv), (status, output))

    def test_shell_gives_sh_every_column_as_it_is(self):
        for row in self.rows:
            with self.subTest(arch=row["arch"]):
                status, output = run(["shell", row["arch"]])
                self.assertEqual(status, 0)
                names = " ".join(f'"$fact_{column.replace("-", "_")}"' for column in self.header)
                shown = subprocess.run(["sh", "-c", f'eval "$1"; printf "%s\\n" {names}', "sh", output],
                                       capture_output=True, text=True, check=True).stdout
                self.assertEqual(shown, "".join(row[column] + "\n" for column in self.header))

if __name__ == "__main__":
    unittest.main()
