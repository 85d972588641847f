#!/usr/bin/env python3
"""The rack bench on the smallest run that still uses every part of it: its
byte-for-byte check catches a capture that is not exact, one line at one speed
gives an exact capture for each tool with the table's columns (and a second
sorvel with --sorvel-args), the console server's and the local device's
returns are measured, and Ctrl-C leaves no process of it behind.  No timing
or CPU figure is judged here: that is what the bench reports.

    rack_bench_test.py --sorvel BUILD/sorvel --rack-feed BUILD/bench/rack_feed
"""

import argparse
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "rack_bench.py")
PEERS = ("tio", "picocom", "ser2net")
COLUMNS = ["lines", "bit/s", "tool", "exact", "MB", "CPU ms/MB", "x cat", "x picocom", "% core/line",
           "wake-ups/s/line", "PSS KiB/process", "backlog max B"]
ARGS = None


# A stand-in for sorvel that captures its line as sorvel would, except that
# it drops the line's 101st byte: the bench must see it.
DROPPING_SORVEL = """#!PYTHON
import os, signal, sys, tty
device = sys.argv[sys.argv.index("--com1") + 1]
line = os.open(device, os.O_RDONLY | os.O_NOCTTY)
tty.setraw(line)
out = os.open("capture.bin", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
sys.stderr.write("time event=capture pass=1\\n")
sys.stderr.flush()
taken = 0
while True:
    data = os.read(line, 65536)
    if taken <= 100 < taken + len(data):
        data = data[:100 - taken] + data[101 - taken:]
        taken += 1
    taken += len(data)
    os.write(out, data)
"""


def missing_peers():
    return [name for name in PEERS if shutil.which(name) is None]


def capture_with_cat(rack_feed, directory, seed):
    """What one rack_feed line sends, as `cat` on the raw line captures it."""
    feed = subprocess.Popen([rack_feed, "--lines", "1", "--baud", "115200", "--seconds", "1", "--seed", str(seed)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        slave = feed.stdout.readline().strip().split("=", 1)[1]
        assert feed.stdout.readline().strip() == "ready"
        subprocess.run(["stty", "-F", slave, "raw", "-echo"], check=True)
        path = os.path.join(directory, "good.bin")
        with open(path, "wb") as out:
            cat = subprocess.Popen(["cat", slave], stdout=out)
        try:
            deadline = time.monotonic() + 10
            while not any(os.path.realpath(f"/proc/{cat.pid}/fd/{fd}") == slave
                          for fd in os.listdir(f"/proc/{cat.pid}/fd")):
                assert time.monotonic() < deadline, "cat did not open the line"
                time.sleep(0.01)
            feed.stdin.write("go\n")
            feed.stdin.flush()
            sent = None
            for line in feed.stdout:
                if line.startswith("line=0 sent="):
                    sent = int(line.split()[1].split("=")[1])
                if line.startswith("feed"):
                    break
            while os.path.getsize(path) < sent and time.monotonic() < deadline:
                time.sleep(0.01)
        finally:
            cat.terminate()
            cat.wait()
        return path, sent
    finally:
        feed.stdin.close()
        feed.wait(10)


def verify(rack_feed, path, seed, count):
    run = subprocess.run([rack_feed, "--verify", path, "--seed", str(seed), "--bytes", str(count)],
                         capture_output=True, text=True)
    return run.returncode, run.stdout.strip()


# (what is done to an exact capture, what the check must say)
DAMAGE = [
    ("one byte changed in the middle", lambda data: data[:5000] + bytes([data[5000] ^ 1]) + data[5001:],
     "differs at=5000"),
    ("two bytes swapped", lambda data: data[:100] + data[101:102] + data[100:101] + data[102:], "differs at=100"),
    ("the last byte missing", lambda data: data[:-1], None),
    ("one byte too many", lambda data: data + b"x", None),
    ("empty", lambda data: b"", "differs at=0"),
]


class RackFeedCheck(unittest.TestCase):
    def test_an_exact_capture_passes_and_any_damage_is_found(self):
        with tempfile.TemporaryDirectory() as directory:
            path, sent = capture_with_cat(ARGS.rack_feed, directory, 7)
            self.assertGreater(sent, 5001)
            self.assertEqual(verify(ARGS.rack_feed, path, 7, sent), (0, "identical"))
            self.assertEqual(verify(ARGS.rack_feed, path, 8, sent)[0], 1, "another line's stream")
            with open(path, "rb") as good:
                data = good.read()
            for what, damage, says in DAMAGE:
                with self.subTest(what):
                    bad = os.path.join(directory, "bad.bin")
                    with open(bad, "wb") as out:
                        out.write(damage(data))
                    status, text = verify(ARGS.rack_feed, bad, 7, sent)
                    self.assertEqual(status, 1, text)
                    self.assertTrue(text.startswith(says or "differs at="), text)


class RackBenchRun(unittest.TestCase):
    def test_one_line_is_captured_exactly_by_every_tool_and_the_returns_are_measured(self):
        if os.environ.get("CI") and missing_peers():
            self.fail(f"not installed: {', '.join(missing_peers())} (the bench compares sorvel with them)")
        with tempfile.TemporaryDirectory() as directory:
            report_path = os.path.join(directory, "report.json")
            run = subprocess.run([sys.executable, BENCH, "--sorvel", ARGS.sorvel, "--rack-feed", ARGS.rack_feed,
                                  "--lines", "1", "--speeds", "115200", "--seconds", "2", "--restarts", "1",
                                  "--sorvel-args", "--timing", "--json", report_path],
                                 capture_output=True, text=True, timeout=150)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(report_path) as report_file:
                report = json.load(report_file)
        self.assertIn("| " + " | ".join(COLUMNS) + " |", run.stdout)
        cells = {cell["tool"]: cell for cell in report["cells"]}
        self.assertEqual(set(cells), {"sorvel", "sorvel --timing", "cat", "tio", "picocom"})
        for tool, cell in cells.items():
            with self.subTest(tool):
                if "left_out" in cell:
                    self.assertIn(tool, missing_peers(), cell["left_out"])
                    self.assertIn(f"| {tool} | left out: ", run.stdout)
                    continue
                self.assertEqual(cell["exact_lines"], 1, cell["first_difference"])
                self.assertEqual(cell["bytes"], 115200 // 10 * 2)
                self.assertEqual(cell["backlog_max"], 0)
                self.assertIn(f"| 1 | 115,200 | {tool} | 1/1 |", run.stdout)
        for phase in ("local device replugged", "console server (ser2net) restarted"):
            with self.subTest(phase):
                figures = report["returns"][phase]
                if "failed" in figures and "ser2net" in phase and "ser2net" in missing_peers():
                    continue
                self.assertEqual(figures.get("returns"), 1, figures)
                self.assertTrue(math.isfinite(figures["p99_ms"]), "the capture never came back")
                self.assertIn(f"| {phase} | 1 |", run.stdout)

    def test_a_capture_that_drops_a_byte_is_reported_and_fails_the_run(self):
        with tempfile.TemporaryDirectory() as directory:
            fake = os.path.join(directory, "dropping-sorvel")
            with open(fake, "w") as script:
                script.write(DROPPING_SORVEL.replace("PYTHON", sys.executable))
            os.chmod(fake, 0o755)
            report_path = os.path.join(directory, "report.json")
            run = subprocess.run([sys.executable, BENCH, "--sorvel", fake, "--rack-feed", ARGS.rack_feed,
                                  "--lines", "2", "--speeds", "115200", "--seconds", "1", "--tools", "sorvel",
                                  "--restarts", "0", "--json", report_path],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            with open(report_path) as report_file:
                (cell,) = json.load(report_file)["cells"]
        self.assertEqual(cell["exact_lines"], 0)
        self.assertTrue(cell["first_difference"].startswith("differs at=100 "), cell["first_difference"])
        self.assertIn("| 2 | 115,200 | sorvel | 0/2 |", run.stdout)

    def test_ctrl_c_ends_every_process_it_started(self):
        with tempfile.TemporaryDirectory() as directory:
            environment = dict(os.environ, TMPDIR=directory)
            bench = subprocess.Popen([sys.executable, BENCH, "--sorvel", ARGS.sorvel, "--rack-feed",
                                      ARGS.rack_feed, "--lines", "4", "--speeds", "9600", "--seconds", "30",
                                      "--tools", "sorvel,cat", "--restarts", "0"],
                                     env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                while len(processes_under(directory)) < 4:
                    self.assertIsNone(bench.poll(), "the bench ended before its readers started")
                    self.assertLess(time.monotonic(), deadline, "no readers started")
                    time.sleep(0.05)
                time.sleep(0.5)
                bench.send_signal(signal.SIGINT)
                status = bench.wait(30)
            finally:
                if bench.poll() is None:
                    bench.kill()
                    bench.wait()
            self.assertEqual(status, 130, bench.stderr.read())
            self.assertEqual(processes_under(directory), [])
            self.assertEqual(os.listdir(directory), [], "the bench's temp directory was left")


def processes_under(directory):
    """Processes (other than this one) whose working directory is inside
    DIRECTORY: every reader the bench starts runs in its cell's folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if cwd.startswith(os.path.realpath(directory) + "/") and int(pid) != os.getpid():
            found.append(int(pid))
    return found


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sorvel", required=True)
    parser.add_argument("--rack-feed", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
