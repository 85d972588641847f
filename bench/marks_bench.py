#!/usr/bin/env python3
"""The cost of --mark, and how soon a marked line is in the journal.

Three headless captures run side by side in the same run, each on a pty line
of its own fed the same paced 115200 bit/s stream of console lines by one
sender thread: without marks, with 5 marks and with 50.  Their CPU (all
threads, /proc schedstat) is compared per MB.  Then, on one capture with
marks, lines that match are sent one at a time and the time from the write
of each line's LF into the pty to its event=mark line in the journal file is
taken (the journal polled every 0.2 ms).

    python3 bench/marks_bench.py --sorvel build/sorvel [--seconds 30] [--lines 50]
"""

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import shutil

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proc_figures import cpu_ns  # noqa: E402

SETTINGS = "COM1:115200,n,8,1"
RATE = 11520  # bytes a second at 115200 bit/s, 8N1

FIVE_MARKS = [
    "panic=Kernel panic - not syncing",
    "oops=Oops: |BUG: |Unable to handle kernel",
    r"boot=^U-Boot (SPL )?\d{4}\.\d{2}",
    "watchdog=(?i)watchdog.*(reset|expired|triggered)|WDT.*RESET",
    r"login=login: $",
]
FIFTY_MARKS = FIVE_MARKS + [rf"driver{i}=^\[ *\d+\.\d+\] drv{i}: .*(error|fail|timeout)" for i in range(45)]


def console_text(size, seed):
    """Boot-log-like lines with time stamps; every 200th a panic line."""
    rng = random.Random(seed)
    words = ["usb", "eth0", "mmc0", "link", "up", "probe", "irq", "clock", "regulator", "ok", "device", "mounted"]
    lines = []
    total = 0
    n = 0
    while total < size:
        n += 1
        stamp = f"[{n / 100:10.6f}] "
        if n % 200 == 0:
            text = stamp + "Kernel panic - not syncing: Attempted to kill init!\r\n"
        else:
            text = stamp + " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + "\r\n"
        lines.append(text.encode())
        total += len(text)
    return b"".join(lines)[:size]


class Line:
    def __init__(self):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)

    def close(self):
        os.close(self.master)
        os.close(self._slave)


class PacedSender(threading.Thread):
    """`data` at RATE bytes a second, in chunks due every 10 ms, to every line."""

    def __init__(self, lines, data):
        super().__init__(daemon=True)
        self.lines, self.data = lines, data
        self.sent = 0

    def run(self):
        per_chunk = RATE // 100
        start = time.monotonic()
        while self.sent < len(self.data):
            delay = start + self.sent / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            chunk = self.data[self.sent:self.sent + per_chunk]
            for line in self.lines:
                os.write(line.master, chunk)
            self.sent += len(chunk)


class Capture:
    def __init__(self, sorvel, line, marks):
        self.dir = tempfile.mkdtemp(prefix="sorvel-marks-bench-")
        args = [sorvel, "--no-screen", "--high-speed", "--file", "cap.bin", "--line", SETTINGS, "--com1", line.path,
                "--events", "events.log"]
        for mark in marks:
            args += ["--mark", mark]
        self.process = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def path(self, name):
        return os.path.join(self.dir, name)

    def wait_open(self):
        deadline = time.monotonic() + 10
        while b"event=capture" not in self.read("events.log"):
            if time.monotonic() > deadline:
                raise SystemExit("the capture did not start")
            time.sleep(0.02)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def size(self):
        return os.path.getsize(self.path("cap.bin")) if os.path.exists(self.path("cap.bin")) else 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def cost_run(sorvel, seconds):
    variants = [("no mark", []), ("5 marks", FIVE_MARKS), ("50 marks", FIFTY_MARKS)]
    lines = [Line() for _ in variants]
    captures = [Capture(sorvel, line, marks) for line, (_, marks) in zip(lines, variants)]
    try:
        for capture in captures:
            capture.wait_open()
        data = console_text(int(RATE * seconds), 7)
        before = [cpu_ns(c.process.pid) for c in captures]
        sender = PacedSender(lines, data)
        sender.start()
        sender.join()
        deadline = time.monotonic() + 10
        while any(c.size() < len(data) for c in captures) and time.monotonic() < deadline:
            time.sleep(0.02)
        after = [cpu_ns(c.process.pid) for c in captures]
        results = []
        for (name, _), capture, b, a in zip(variants, captures, before, after):
            marks = capture.read("events.log").count(b"event=mark")
            results.append((name, capture.size(), (a - b) / 1e9, marks))
        return len(data), results
    finally:
        for capture in captures:
            if capture.process.poll() is None:
                capture.stop()
        for line in lines:
            line.close()


def latency_run(sorvel, count):
    line = Line()
    capture = Capture(sorvel, line, FIVE_MARKS)
    try:
        capture.wait_open()
        delays = []
        for i in range(count):
            os.write(line.master, f"[{i:4d}.000000] Kernel panic - not syncing: test {i}\r".encode())
            time.sleep(0.05)
            seen = capture.read("events.log").count(b"event=mark")
            os.write(line.master, b"\n")
            sent = time.monotonic()
            deadline = sent + 2
            while capture.read("events.log").count(b"event=mark") == seen and time.monotonic() < deadline:
                time.sleep(0.0002)
            delays.append(time.monotonic() - sent)
            time.sleep(0.05)
        return delays
    finally:
        capture.stop()
        line.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--lines", type=int, default=50)
    args = parser.parse_args()
    sorvel = os.path.abspath(args.sorvel)
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    sent, results = cost_run(sorvel, args.seconds)
    base = results[0][2]
    for name, size, cpu, marks in results:
        print(f"115200 bit/s, {name}: {size} of {sent} bytes, CPU {cpu:.3f} s ({cpu / (size / 1e6):.3f} s per MB), "
              f"{marks} marks journaled, {cpu / base:.2f}x no mark")
    delays = sorted(latency_run(sorvel, args.lines))
    ms = [d * 1000 for d in delays]
    print(f"LF written to event=mark in the journal, {len(ms)} lines: median {statistics.median(ms):.2f} ms, "
          f"90th {ms[int(len(ms) * 0.9) - 1]:.2f} ms, max {ms[-1]:.2f} ms")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
