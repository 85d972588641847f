#!/usr/bin/env python3
"""A UART testbed that cannot run here (its tools missing) is skipped (77) for a
user and fails (1) with the reason when CI is set, both in the prepare step and
in a scenario.  No guest is booted: the tools are hidden by an empty PATH."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# (what, the CI variable or None for unset, the exit status, the prefix of the reason)
CASES = [
    ("a user's run skips", None, 77, "SKIP: "),
    ("CI=true fails", "true", 1, "FAIL: "),
    ("CI=1 fails", "1", 1, "FAIL: "),
    ("CI=false is a user's run", "false", 77, "SKIP: "),
    ("an empty CI is a user's run", "", 77, "SKIP: "),
]


def bare_path(directory):
    """A PATH of only what prepare.sh needs before its check: no QEMU, socat or tmux."""
    tools = os.path.join(directory, "bin")
    os.mkdir(tools)
    for tool in ("dirname", "mkdir", "rm"):
        os.symlink(f"/bin/{tool}" if os.path.exists(f"/bin/{tool}") else f"/usr/bin/{tool}",
                   os.path.join(tools, tool))
    return tools


class CannotRun(unittest.TestCase):
    def run_with_ci(self, command, ci, path):
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        env["PATH"] = path
        if ci is not None:
            env["CI"] = ci
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)

    def test_the_prepare_step_names_what_is_missing(self):
        for what, ci, status, prefix in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="sorvel-uart-cannot-") as directory:
                bed = os.path.join(directory, "bed")
                result = self.run_with_ci(["/bin/bash", os.path.join(HERE, "prepare.sh"), sys.executable, bed],
                                          ci, bare_path(directory))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(prefix), result.stdout)
                self.assertIn("qemu-system-x86", result.stdout)
                with open(os.path.join(bed, "skip-reason")) as reason:
                    self.assertIn("qemu-system-x86", reason.read())

    def test_a_scenario_names_what_is_missing(self):
        for what, ci, status, prefix in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="sorvel-uart-cannot-") as directory:
                command = [sys.executable, os.path.join(HERE, "scenarios.py"), "--bed", directory, "termios"]
                result = self.run_with_ci(command, ci, os.path.join(directory, "no-tools"))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(prefix), result.stdout)
                self.assertIn("qemu-system-x86_64 is not installed", result.stdout)

    def test_a_scenario_passes_on_the_reason_of_the_prepare_step(self):
        for what, ci, status, prefix in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="sorvel-uart-cannot-") as bed:
                with open(os.path.join(bed, "skip-reason"), "w") as reason:
                    reason.write("cannot download the kernel package\n")
                tools = os.path.join(bed, "tools")
                os.mkdir(tools)
                for tool in ("qemu-system-x86_64", "tmux", "socat"):  # present, never run
                    os.symlink("/bin/false", os.path.join(tools, tool))
                command = [sys.executable, os.path.join(HERE, "scenarios.py"), "--bed", bed, "termios"]
                result = self.run_with_ci(command, ci, tools)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(result.stdout.splitlines()[0].split(" (CI is set")[0],
                                 prefix + "cannot download the kernel package")


if __name__ == "__main__":
    unittest.main()
