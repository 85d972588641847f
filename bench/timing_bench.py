#!/usr/bin/env python3
"""The cost of --timing, and how many records it writes.

Two headless captures run side by side in the same run, each on a pty line of
its own fed the same paced 9600 bit/s stream by a sender thread, one with
--timing and one without: their CPU (all threads, /proc schedstat) is compared
per MB.  Then one capture with --timing and --high-speed takes a paced
921600 bit/s stream.  For each, the records written per second.

    python3 bench/timing_bench.py --sorvel build/sorvel [--seconds 30]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proc_figures import cpu_ns, switches  # noqa: E402


class Line:
    def __init__(self):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)

    def close(self):
        os.close(self.master)
        os.close(self._slave)


class PacedSender(threading.Thread):
    """`rate` bytes a second for `seconds`, in chunks due every `period`."""

    def __init__(self, lines, rate, seconds, period=0.01):
        super().__init__(daemon=True)
        self.lines, self.rate, self.seconds, self.period = lines, rate, seconds, period
        self.sent = 0

    def run(self):
        chunk = bytes(range(256)) * (int(self.rate * self.period) // 256 + 1)
        per_chunk = int(self.rate * self.period)
        start = time.monotonic()
        while time.monotonic() - start < self.seconds:
            due = start + self.sent / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            data = chunk[:per_chunk]
            for line in self.lines:
                os.write(line.master, data)
            self.sent += per_chunk


class Capture:
    def __init__(self, sorvel, line, settings, extra):
        self.dir = tempfile.mkdtemp(prefix="sorvel-timing-bench-")
        self.process = subprocess.Popen(
            [sorvel, "--no-screen", "--file", "cap.bin", "--line", settings, "--com1", line.path, *extra],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_open(self):
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.dir, "cap.bin")):
            if time.monotonic() > deadline:
                raise SystemExit("the capture file did not appear")
            time.sleep(0.02)
        time.sleep(0.2)

    def figures(self):
        return cpu_ns(self.process.pid), switches(self.process.pid)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)

    def size(self, name="cap.bin"):
        path = os.path.join(self.dir, name)
        return os.path.getsize(path) if os.path.exists(path) else 0

    def records(self):
        path = os.path.join(self.dir, "cap.bin.timing")
        if not os.path.exists(path):
            return 0
        with open(path, "rb") as timing:
            return timing.read().count(b"\n")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def paced_run(sorvel, settings, rate, seconds, variants):
    lines = [Line() for _ in variants]
    captures = [Capture(sorvel, line, settings, extra) for line, extra in zip(lines, variants)]
    try:
        for capture in captures:
            capture.wait_open()
        before = [capture.figures() for capture in captures]
        sender = PacedSender(lines, rate, seconds)
        start = time.monotonic()
        sender.start()
        sender.join()
        deadline = time.monotonic() + 10
        while any(capture.size() < sender.sent for capture in captures) and time.monotonic() < deadline:
            time.sleep(0.02)
        elapsed = time.monotonic() - start
        after = [capture.figures() for capture in captures]
        results = []
        for capture, b, a in zip(captures, before, after):
            results.append({
                "bytes": capture.size(), "sent": sender.sent, "cpu_s": (a[0] - b[0]) / 1e9,
                "wakeups_per_s": (a[1] - b[1]) / elapsed, "records": capture.records(), "seconds": elapsed})
        for capture in captures:
            capture.stop()
        return results
    finally:
        for capture in captures:
            if capture.process.poll() is None:
                capture.process.kill()
            capture.close()
        for line in lines:
            line.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    sorvel = os.path.abspath(args.sorvel)
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")

    plain, timed = paced_run(sorvel, "COM1:9600,n,8,1", 960, args.seconds, [[], ["--timing"]])
    for name, result in (("without --timing", plain), ("with --timing", timed)):
        mb = result["bytes"] / 1e6
        print(f"9600 bit/s {name}: {result['bytes']} of {result['sent']} bytes, "
              f"CPU {result['cpu_s']:.3f} s ({result['cpu_s'] / mb:.2f} s per MB), "
              f"{result['wakeups_per_s']:.0f} wake-ups/s, {result['records'] / result['seconds']:.1f} records/s")
    print(f"9600 bit/s: CPU with --timing / without: {timed['cpu_s'] / plain['cpu_s']:.2f}")

    (fast,) = paced_run(sorvel, "COM1:921600,n,8,1", 92160, args.seconds, [["--timing", "--high-speed"]])
    mb = fast["bytes"] / 1e6
    print(f"921600 bit/s with --timing: {fast['bytes']} of {fast['sent']} bytes, "
          f"CPU {fast['cpu_s']:.3f} s ({fast['cpu_s'] / mb:.2f} s per MB), "
          f"{fast['wakeups_per_s']:.0f} wake-ups/s, {fast['records'] / fast['seconds']:.1f} records/s")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
