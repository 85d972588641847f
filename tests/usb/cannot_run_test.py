"""The USB testbed where it cannot run: skipped (77) with the reason for a user,
failed (1) with the reason when CI is set, so that CI never goes quietly green.

Runs prepare.sh with a PATH that lacks QEMU, then a scenario on the bed that
prepare.sh left; no guest is booted.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# What prepare.sh runs before it looks for QEMU, and what it looks for after.
TOOLS = ("bash", "dirname", "mkdir", "rm", "tee", "cat", "ldd", "busybox", "cpio", "apt-get", "dpkg-deb")

CASES = [
    # (CI, expected status, expected start of the reason)
    (None, 77, "SKIP:"),
    ("", 77, "SKIP:"),
    ("false", 77, "SKIP:"),
    ("true", 1, "FAIL:"),
]


class CannotRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sorvel-usb-cannot-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in TOOLS:
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(self.bin, tool))
        self.program = os.path.join(self.dir, "program")
        with open(self.program, "w") as program:
            program.write("#!/bin/sh\n")
        os.chmod(self.program, 0o755)
        self.bed = os.path.join(self.dir, "bed")

    def environment(self, ci, path):
        env = {key: value for key, value in os.environ.items() if key != "CI"}
        env["PATH"] = path
        if ci is not None:
            env["CI"] = ci
        return env

    def test_prepare_without_qemu(self):
        for ci, status, start in CASES:
            with self.subTest(CI=ci):
                result = subprocess.run(
                    ["bash", os.path.join(HERE, "prepare.sh"), self.program, self.program, self.bed],
                    env=self.environment(ci, self.bin), capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(start), result.stdout)
                self.assertIn("qemu-system-x86", result.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.bed, "ready")))

    def test_scenario_on_a_bed_that_could_not_be_made(self):
        os.makedirs(self.bed, exist_ok=True)
        with open(os.path.join(self.bed, "skip-reason"), "w") as reason:
            reason.write("SKIP: cannot download udev from Debian's archive\n")
        path = os.environ.get("PATH", "")
        if shutil.which("qemu-system-x86_64") is None:
            # Without QEMU the scenario stops at that, with the same rule.
            expected_reason = "qemu-system-x86_64 is not installed"
        else:
            expected_reason = "cannot download udev"
        for ci, status, start in CASES:
            with self.subTest(CI=ci):
                result = subprocess.run(
                    [sys.executable, os.path.join(HERE, "scenarios.py"), "--bed", self.bed, "idle_unplug_return"],
                    env=self.environment(ci, path), capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(start), result.stdout)
                self.assertIn(expected_reason, result.stdout)


if __name__ == "__main__":
    unittest.main()
