"""The releases' table (scripts/releases) and CI's plan made from it (scripts/releases.py): the
reader refuses a line it cannot act on (a mistyped kind above all, which would silently drop what
only the early-warning leg gets), and the plan runs every leg of both tables once, as each
architecture's line says, a leg new or changed since the commit compared with first.

usage: python3 releases_test.py SCRIPTS_DIR
"""

import contextlib
import io
import os
import sys
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "scripts")
sys.path.insert(0, SCRIPTS)
import architectures  # noqa: E402
import releases  # noqa: E402

ARCHES = ["amd64", "i386", "arm64"]
GOOD = """# release version kind architectures
bookworm 12 supported amd64 i386 arm64:by-hand
testing 14 early-warning amd64
"""
HOST = ("bookworm", "amd64")


def run(argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        status = releases.main(argv)
    return status, out.getvalue()


class Reader(unittest.TestCase):
    def test_reader_takes_a_good_table(self):
        rows = releases.parse(GOOD, ARCHES)
        self.assertEqual(rows[0], {"release": "bookworm", "version": "12", "kind": "supported",
                                   "ci": ["amd64", "i386"], "by-hand": ["arm64"]})
        self.assertEqual((rows[1]["kind"], rows[1]["ci"]), ("early-warning", ["amd64"]))

    def test_reader_refuses_a_line_it_cannot_act_on(self):
        # One change to the good table a row.
        cases = {
            "mistyped kind": GOOD.replace("early-warning", "early_warning"),
            "kind of another word": GOOD.replace("supported", "stable"),
            "version no number": GOOD.replace(" 12 ", " twelve "),
            "architecture without a line": GOOD.replace("i386", "i368"),
            "mistyped by-hand": GOOD.replace("arm64:by-hand", "arm64:byhand"),
            "architecture twice": GOOD.replace("i386", "i386 amd64:by-hand"),
            "release twice": GOOD + "bookworm 12 supported i386\n",
            "no architecture": GOOD.replace(" amd64\n", "\n"),
            "no release": "# only comments\n",
        }
        for name, text in cases.items():
            with self.subTest(case=name), self.assertRaises(releases.TableError):
                releases.parse(text, ARCHES)

    def test_the_table_reads(self):
        rows = releases.read_table()
        self.assertTrue(any(row["kind"] == "early-warning" for row in rows))

    def test_commands_answer_for_exactly_the_table(self):
        rows = releases.read_table()
        first = rows[0]
        cases = [
            (["get", first["release"], "kind"], 0, first["kind"] + "\n"),
            (["get", first["release"], "ci"], 0, " ".join(first["ci"]) + "\n"),
            (["get", first["release"][:3], "kind"], 2, ""),
            (["get", first["release"], "kin"], 2, ""),
            (["get", first["release"], "release"], 2, ""),
            (["default", first["release"]], 0, releases.default_release(rows, first["release"]) + "\n"),
            (["pla"], 2, ""),
            (["plan", "--host", "bookworm"], 2, ""),
        ]
        for argv, status, output in cases:
            with self.subTest(argv=argv):
                self.assertEqual(run(argv), (status, output))
        self.assertNotEqual(releases.default_release(rows, first["release"]), first["release"])


class Plan(unittest.TestCase):
    def setUp(self):
        self.arch_rows = architectures.read_table()[1]
        self.rows = releases.read_table(arch_rows=self.arch_rows)
        self.legs, self.by_hand = releases.make_plan(self.rows, self.arch_rows, HOST)

    def test_every_leg_of_the_table_runs_once_and_as_its_architecture_says(self):
        arch_of = {row["arch"]: row for row in self.arch_rows}
        for release_row in self.rows:
            for arch in release_row["ci"] + release_row["by-hand"]:
                with self.subTest(leg=(release_row["release"], arch)):
                    planned = [leg for leg in self.legs + self.by_hand
                               if (leg["release"], leg["arch"]) == (release_row["release"], arch)]
                    self.assertEqual(len(planned), 1)
                    leg, row = planned[0], arch_of[arch]
                    self.assertEqual(leg in self.by_hand, arch in release_row["by-hand"])
                    if (release_row["release"], arch) == HOST:
                        self.assertEqual((leg["prepare"], leg["command"]), ("-", "scripts/check.sh"))
                        continue
                    command = f"scripts/check-in-debian-root.sh {release_row['release']} {arch}"
                    self.assertEqual(leg["command"], command)
                    self.assertEqual(leg["prepare"], command.replace(".sh", ".sh --prepare"))
                    self.assertIn(f"Debian {release_row['version']}, {release_row['kind']}", leg["what"])
                    if row["runs"] == "native":
                        self.assertIn(f"root of {arch} on this machine's kernel", leg["what"])
                        continue
                    for fact in (row["qemu"], f"-M {row['machine']}", f"{row['memory']} MiB",
                                 f"linux-image-{row['kernel']}",
                                 "with valgrind" if row["valgrind"] == "yes" else "without valgrind",
                                 "and the asan fault rows" if row["asan"] == "yes" else "without asan",
                                 f"linux-image-{row['kernel']}" + ("" if row["cmdline"] == "-" else f" and {row['cmdline']}"),
                                 "no emulated-disk guests" if row["guests"] == "no" else "the emulated-disk guests"):
                        self.assertIn(fact, leg["what"])
        self.assertEqual(len(self.legs) + len(self.by_hand),
                         sum(len(row["ci"] + row["by-hand"]) for row in self.rows))

    def test_the_hosts_leg_first_then_the_tables_order(self):
        self.assertEqual(self.legs[0]["command"], "scripts/check.sh")
        order = [(row["release"], arch) for row in self.rows for arch in row["ci"] if (row["release"], arch) != HOST]
        self.assertEqual([(leg["release"], leg["arch"]) for leg in self.legs[1:]], order)

    def test_the_machines_own_leg_runs_where_the_tables_do_not_name_it(self):
        legs, _ = releases.make_plan(self.rows, self.arch_rows, ("sid", "amd64"))
        self.assertEqual((legs[0]["name"], legs[0]["command"]), ("sid amd64 (this machine)", "scripts/check.sh"))
        self.assertEqual(len(legs), len(self.legs) + 1)
        self.assertEqual(sum(leg["command"] == "scripts/check.sh" for leg in legs), 1)

    def test_a_leg_new_or_changed_runs_first(self):
        arch_of = {row["arch"]: dict(row) for row in self.arch_rows}
        machine = next(row["arch"] for row in self.arch_rows if row["runs"] == "machine"
                       and any(row["arch"] in r["ci"] for r in self.rows))
        last = self.rows[-1]
        old_rows = [dict(row) for row in self.rows]
        # Then: the last release's line had another kind, and the last CI leg of the first release
        # was not there; a machine's memory was another.
        old_rows[-1]["kind"] = "supported" if last["kind"] != "supported" else "early-warning"
        old_rows[0]["ci"] = self.rows[0]["ci"][:-1]
        arch_of[machine]["memory"] = "1"
        legs, _ = releases.make_plan(self.rows, self.arch_rows, HOST, (old_rows, list(arch_of.values())))
        expected = {(last["release"], arch) for arch in last["ci"]} | {(self.rows[0]["release"], self.rows[0]["ci"][-1])}
        expected |= {(row["release"], machine) for row in self.rows if machine in row["ci"]}
        first = [(leg["release"], leg["arch"]) for leg in legs[:len(expected)]]
        self.assertEqual(set(first), expected)
        self.assertTrue(all(leg["new"] for leg in legs[:len(expected)]))
        self.assertFalse(any(leg["new"] for leg in legs[len(expected):]))
        unchanged, _ = releases.make_plan(self.rows, self.arch_rows, HOST, (self.rows, self.arch_rows))
        self.assertEqual(unchanged, self.legs)

    def test_a_commit_that_is_not_there_leaves_the_order(self):
        self.assertIsNone(releases.old_tables("no-such-commit"))

    def test_commands_print_the_plan(self):
        status, output = run(["legs", "--host", *HOST, "--since", "no-such-commit"])
        self.assertEqual(status, 0)
        self.assertEqual(output, "".join(f"{leg['name']}\t{leg['prepare']}\t{leg['command']}\n" for leg in self.legs))
        status, output = run(["plan", "--host", *HOST, "--since", "no-such-commit"])
        self.assertEqual(status, 0)
        for leg in self.legs:
            self.assertIn(f"{leg['name']}: {leg['command']}\n  {leg['what']}\n", output)
        for leg in self.by_hand:
            self.assertIn(f"{leg['name']}: left out of CI, run by hand: {leg['command']}\n", output)


if __name__ == "__main__":
    unittest.main()
