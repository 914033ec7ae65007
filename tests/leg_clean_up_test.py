"""A leg's clean-up (scripts/root-common.sh), on a stand-in of its mounted stage
(tests/legs/stand-in-leg.sh): whatever TMPDIR is (relative, through a link, holding a blank) and
however the leg ends (at its end, or at SIGINT once or twice, SIGTERM, SIGHUP), the folder bound
where the root's /dev would be keeps its files, and no mount, process or folder is left.

usage: python3 leg_clean_up_test.py PROJECT_DIR (as root)
"""

import glob
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROJECT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
LEG = os.path.join(PROJECT, "tests", "legs", "stand-in-leg.sh")


def mount_points():
    with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as table:
        return [line.split()[4].encode().decode("unicode_escape") for line in table]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


class LegCleanUp(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="leg-clean-up.")
        self.stand_in = os.path.join(self.top, "dev")
        os.mkdir(self.stand_in)
        self.canary = os.path.join(self.stand_in, "null")
        open(self.canary, "w", encoding="utf-8").close()
        os.makedirs(os.path.join(self.top, "real", "with blank"))
        os.symlink("real", os.path.join(self.top, "link"))

    def tearDown(self):
        for mount in sorted((m for m in mount_points() if m.startswith(self.top + "/")), reverse=True):
            subprocess.run(["umount", "--lazy", mount], check=False)
        subprocess.run(["rm", "-rf", "--one-file-system", self.top], check=True)

    def run_leg(self, tmpdir, signals, expected_status):
        """Runs the stand-in leg from the test's folder with TMPDIR as given, sends the signals
        once it is mounted, a second one while the first's clean-up runs, and checks what is left."""
        with subprocess.Popen(["sh", LEG, self.stand_in] + ([] if signals else ["exit"]), cwd=self.top,
                              env=dict(os.environ, TMPDIR=tmpdir), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, start_new_session=True) as leg:
            output, pids = self.interrupt(leg, signals)
            output += leg.communicate(timeout=60)[0]
            status = leg.returncode
        self.assertEqual(status, expected_status, output)
        self.assertTrue(os.path.exists(self.canary), "the stand-in /dev lost its files:\n" + output)
        self.assertEqual([m for m in mount_points() if m.startswith(self.top + "/")], [], output)
        self.assertEqual(len(pids), 2, output)
        time.sleep(0.2)
        self.assertEqual([pid for pid in pids if alive(pid)], [], output)
        self.assertEqual(glob.glob(os.path.join(self.top, "real", "**", "diskmodel-*"), recursive=True), [], output)

    @staticmethod
    def interrupt(leg, signals):
        lines, pids = [], []
        for line in leg.stdout:
            lines.append(line)
            if line.startswith("pid "):
                pids.append(int(line.split()[1]))
            if "mounted\n" in lines and len(pids) == 2:
                break
        for number, sent in enumerate(signals):
            if number:
                time.sleep(0.5)
            # SIGINT as the terminal sends it, to the leg's process group.
            (os.killpg if sent == signal.SIGINT else os.kill)(leg.pid, sent)
        return "".join(lines), pids

    def test_no_tmpdir_lets_removal_reach_through_a_mount(self):
        for tmpdir in ("real/with blank", "link/with blank", os.path.join(self.top, "link")):
            for signals, status in (((), 0), ((signal.SIGINT, signal.SIGINT), 130)):
                with self.subTest(tmpdir=tmpdir, signals=signals):
                    self.run_leg(tmpdir, signals, status)

    def test_every_interrupt_ends_the_leg_clean(self):
        for sent, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sent.name):
                self.run_leg("link/with blank", (sent,), status)


if __name__ == "__main__":
    # A caller that started this in the background may have SIGINT ignored, which the commands
    # under test would inherit and could not trap.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if os.geteuid() != 0:
        print("skipped: the leg mounts, as root")
        sys.exit(77)
    unittest.main()
