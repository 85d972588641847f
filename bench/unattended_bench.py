#!/usr/bin/env python3
"""What unattended capture costs: sorvel --no-screen on a device that is pulled
and plugged back at its path.

Usage:
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4 --target sorvel
    python3 bench/unattended_bench.py --sorvel build/sorvel            # about 4 minutes
    python3 bench/unattended_bench.py --sorvel build/sorvel --quick    # about 40 s

The device is a symbolic link to a pty slave, as udev links a USB adapter; the
script holds the master.  sorvel runs with --no-screen --file cap.dat --line
COM1:9600,n,8,1 --com1 LINK, stdin and stdout on /dev/null, its journal
(stderr) in a file the script reads.  Three phases:

- idle: capturing, nothing arriving, --idle-seconds (60; --quick 10).
- resume, --pulls times (20; --quick 5): the master is closed and the link
  removed; once a pass has found the device missing (error 68 in the journal)
  the script waits a random 0..2 s, so the return falls anywhere in the retry
  cycle, then makes a new pty and points the link at it (time 0), and writes
  one byte every millisecond until the capture file grows.  The figure is the
  time from the link's appearance to the file's growth: min, median, max.
- missing: the device stays away for --missing-seconds (60; --quick 10).

CPU is the sum of the first field of /proc/PID/task/*/schedstat, wake-ups the
voluntary and involuntary context switches, per second.  The table goes to
stdout, progress to stderr; status 1 when a phase failed or sorvel did not end
with status 0 after SIGTERM.  Not run by ctest; shared machines are noisy.
"""

import argparse
import contextlib
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_figures import BenchError, cpu_ns, status_field, task_texts

LINE = "COM1:9600,n,8,1"
TIMEOUT = 20.0
NS_PER_S = 1_000_000_000


def progress(text):
    print(text, file=sys.stderr, flush=True)


class Sample:
    def __init__(self, pid):
        self.cpu_ns = cpu_ns(pid)
        statuses = list(task_texts(pid, "status"))
        self.switches = sum(status_field(t, "voluntary_ctxt_switches:") +
                            status_field(t, "nonvoluntary_ctxt_switches:") for t in statuses)
        self.time_ns = time.monotonic_ns()


def usage_between(before, after):
    seconds = (after.time_ns - before.time_ns) / NS_PER_S
    return (100.0 * (after.cpu_ns - before.cpu_ns) / (after.time_ns - before.time_ns),
            (after.switches - before.switches) / seconds, seconds)


class Device:
    """A pty at a fixed path (a symlink), pulled and plugged again."""

    def __init__(self, path):
        self.path = path
        self.master = self.slave = None

    def plug(self):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        staging = self.path + ".new"
        os.symlink(os.ttyname(self.slave), staging)
        os.replace(staging, self.path)

    def pull(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def offer(self, data):
        with contextlib.suppress(BlockingIOError):
            os.write(self.master, data)


class Run:
    def __init__(self, sorvel, work):
        self.work = work
        self.device = Device(str(work / "ttyUSB0"))
        self.device.plug()
        self.journal_path = work / "journal"
        self.capture_path = work / "cap.dat"
        with open(os.devnull, "r+b") as null, open(self.journal_path, "wb") as journal:
            self.process = subprocess.Popen(
                [sorvel, "--no-screen", "--file", "cap.dat", "--line", LINE, "--com1", self.device.path],
                cwd=work, stdin=null, stdout=null, stderr=journal)
        self.pid = self.process.pid

    def events(self):
        lines = self.journal_path.read_text().split("\n")[:-1]
        return [dict(field.split("=", 1) for field in line.split(" ")[1:] if "=" in field) for line in lines]

    def count(self, name, **fields):
        return sum(1 for e in self.events()
                   if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()))

    def wait_until(self, predicate, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not predicate():
            if self.process.poll() is not None:
                raise BenchError(f"sorvel ended ({self.process.returncode}) waiting for {what}")
            if time.monotonic() > deadline:
                raise BenchError(f"no {what} within {timeout} s")
            time.sleep(0.005)

    def captured(self):
        try:
            return self.capture_path.stat().st_size
        except FileNotFoundError:
            return 0

    def resume_once(self):
        captures = self.count("capture")
        missing = self.count("error", code="68")
        self.device.pull()
        self.wait_until(lambda: self.count("error", code="68") > missing, "pass that finds the device missing")
        time.sleep(random.uniform(0.0, 2.0))
        size = self.captured()
        self.device.plug()
        appeared = time.monotonic()
        deadline = appeared + TIMEOUT
        while self.captured() == size:
            if time.monotonic() > deadline:
                raise BenchError("the returned device was not captured")
            self.device.offer(b"x")
            time.sleep(0.001)
        latency = time.monotonic() - appeared
        self.wait_until(lambda: self.count("capture") > captures, "capture pass in the journal")
        return latency

    def end(self):
        self.device.pull()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sorvel", default="build/sorvel")
    parser.add_argument("--pulls", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--missing-seconds", type=float, default=60)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.quick:
        args.pulls, args.idle_seconds, args.missing_seconds = 5, 10, 10
    random.seed(args.seed)
    work = Path(tempfile.mkdtemp(prefix="sorvel-unattended-bench-"))
    run = None
    failed = False
    rows = []
    try:
        run = Run(os.path.abspath(args.sorvel), work)
        run.wait_until(lambda: run.count("capture") > 0, "first capture pass")
        time.sleep(1.0)
        progress(f"idle, capturing, {args.idle_seconds:.0f} s")
        before = Sample(run.pid)
        time.sleep(args.idle_seconds)
        cpu, wakeups, seconds = usage_between(before, Sample(run.pid))
        rows.append((f"idle capturing, --no-screen ({seconds:.0f} s)", f"{cpu:.4f} % CPU, {wakeups:.2f} wake-ups/s"))

        latencies = []
        for pull in range(args.pulls):
            latencies.append(run.resume_once())
            progress(f"pull {pull + 1}/{args.pulls}: captured {latencies[-1] * 1000:.0f} ms after the device appeared")
        ms = sorted(latency * 1000 for latency in latencies)
        rows.append((f"device appears to first byte captured ({len(ms)} pulls)",
                     f"min {ms[0]:.0f} / median {statistics.median(ms):.0f} / max {ms[-1]:.0f} ms"))

        progress(f"device missing, {args.missing_seconds:.0f} s")
        run.device.pull()
        run.wait_until(lambda: run.count("error", code="57") + run.count("error", code="68") > 0, "the failure")
        time.sleep(0.5)
        passes = run.count("error", code="68")
        before = Sample(run.pid)
        time.sleep(args.missing_seconds)
        cpu, wakeups, seconds = usage_between(before, Sample(run.pid))
        tries = run.count("error", code="68") - passes
        rows.append((f"device missing ({seconds:.0f} s)",
                     f"{cpu:.4f} % CPU, {wakeups:.1f} wake-ups/s, {tries / seconds:.2f} opens tried/s"))
    except BenchError as error:
        progress(f"failed: {error}")
        failed = True
    finally:
        status = run.end() if run is not None else None
        if run is not None and status != 0:
            progress(f"sorvel ended with status {status} after SIGTERM")
            failed = True
        shutil.rmtree(work, ignore_errors=True)
    width = max((len(name) for name, _ in rows), default=0)
    for name, value in rows:
        print(f"{name.ljust(width)}  {value}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
