#!/usr/bin/env python3
"""CI cannot pass with a test left out: a GoogleTest case that skips fails
its binary when CI is set (the project's test main), a Python end-to-end test
that cannot run fails under CI (harness.cannot_run) and skips otherwise, and
a --gtest_filter that names no test fails (scripts/gtest-filtered.sh).

    ci_skips_test.py --probe BUILD/tests/skip_probe"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
FILTERED = os.path.join(ROOT, "scripts", "gtest-filtered.sh")
PROBE = None
EMULATOR = []


def environment(ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci:
        env["CI"] = "true"
    return env


def run(command, ci):
    # The probe wherever it comes in the command, under the cross build's emulator.
    if PROBE in command:
        at = command.index(PROBE)
        command = [*command[:at], *EMULATOR, *command[at:]]
    return subprocess.run(command, env=environment(ci), capture_output=True, text=True, timeout=60)


class GoogleTestSkips(unittest.TestCase):

    def test_a_skipped_case_fails_only_under_ci(self):
        cases = [
            ("a passing case, CI", "Probe.Passes", True, 0),
            ("a skipped case, no CI", "Probe.Skips", False, 0),
            ("a skipped case, CI", "Probe.Skips", True, 1),
            ("both, CI", "Probe.*", True, 1),
        ]
        for name, pattern, ci, status in cases:
            with self.subTest(name):
                done = run([PROBE, f"--gtest_filter={pattern}"], ci)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if status:
                    self.assertIn("Probe.Skips was skipped", done.stderr)

    def test_a_filter_that_names_no_test_fails(self):
        done = run(["bash", FILTERED, "NoSuchSuite.*", PROBE], True)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("names no test", done.stderr)
        done = run(["bash", FILTERED, "Probe.Passes", PROBE], True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 cases", done.stdout)
        self.assertIn("[  PASSED  ] 1 test", done.stdout)


# A module as an end-to-end test is, using the harness's verdict.
CANNOT_RUN_MODULE = textwrap.dedent(f"""
    import sys, unittest
    sys.dont_write_bytecode = True
    sys.path.insert(0, {os.path.join(ROOT, "tests", "e2e")!r})
    import harness

    class Needs(unittest.TestCase):
        def test_needs_something_missing(self):
            harness.cannot_run(self, "the probe's missing tool")

    unittest.main()
""")


class PythonSkips(unittest.TestCase):

    def test_a_test_that_cannot_run_fails_under_ci_and_skips_otherwise(self):
        with tempfile.TemporaryDirectory(prefix="sorvel-ci-skips-") as directory:
            module = os.path.join(directory, "probe_test.py")
            with open(module, "w") as source:
                source.write(CANNOT_RUN_MODULE)
            without = run([sys.executable, module], False)
            self.assertEqual(without.returncode, 0, without.stderr)
            self.assertIn("skipped=1", without.stderr)
            under = run([sys.executable, module], True)
            self.assertEqual(under.returncode, 1, under.stderr)
            self.assertIn("cannot run under CI: the probe's missing tool", under.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--emulator", default="", help="the cross build's emulator, as ;-separated words")
    args, rest = parser.parse_known_args()
    EMULATOR = [word for word in args.emulator.split(";") if word]
    PROBE = os.path.abspath(args.probe)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
