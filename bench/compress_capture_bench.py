#!/usr/bin/env python3
"""The capture's cost of --compress at 115200 bit/s.

Two headless captures run side by side in the same run, each on a pty line of
its own fed the same paced console-like text stream (11520 bytes a second) by
one sender thread, both with --rotate 64K, one with --compress: their CPU
(all threads, the compressor's too, /proc schedstat) is compared per MB.

    python3 bench/compress_capture_bench.py --sorvel build/sorvel [--seconds 60]
"""

import argparse
import os
import re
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

RATE = 11520  # bytes a second at 115200 bit/s, 8N1


def console_text(size):
    lines, total, i = [], 0, 0
    while total < size:
        line = (f"[{i * 0.0137:12.6f}] app[{i % 7 + 300}]: sensor t={20 + i % 9}.{i % 10} C "
                f"rh={40 + i % 30}% seq={i * 2654435761 % 100000} state=OK\r\n")
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines).encode()[:size]


class Line:
    def __init__(self):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)

    def close(self):
        os.close(self.master)
        os.close(self._slave)


class Capture:
    def __init__(self, sorvel, line, extra):
        self.dir = tempfile.mkdtemp(prefix="sorvel-compress-bench-")
        self.process = subprocess.Popen(
            [sorvel, "--no-screen", "--high-speed", "--file", "cap.bin", "--line", "COM1:115200,n,8,1",
             "--com1", line.path, "--rotate", "64K", "--events", "events.log", *extra],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_open(self):
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.dir, "cap.bin")):
            if time.monotonic() > deadline:
                raise SystemExit("the capture file did not appear")
            time.sleep(0.02)
        time.sleep(0.2)

    def journal_count(self, event):
        with open(os.path.join(self.dir, "events.log")) as journal:
            return len(re.findall(rf" event={event} ", journal.read()))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    sorvel = os.path.abspath(args.sorvel)
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    data = console_text(int(RATE * args.seconds) + RATE)
    lines = [Line(), Line()]
    captures = [Capture(sorvel, lines[0], []), Capture(sorvel, lines[1], ["--compress"])]
    try:
        for capture in captures:
            capture.wait_open()
        before = [(cpu_ns(c.process.pid), switches(c.process.pid)) for c in captures]
        sent = 0
        per_chunk = RATE // 100
        start = time.monotonic()
        while time.monotonic() - start < args.seconds:
            delay = start + sent / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            for line in lines:
                os.write(line.master, data[sent:sent + per_chunk])
            sent += per_chunk
        time.sleep(2)  # the last rotation's compression
        elapsed = time.monotonic() - start
        after = [(cpu_ns(c.process.pid), switches(c.process.pid)) for c in captures]
        mb = sent / 1e6
        cpu = []
        for name, capture, b, a in zip(("--rotate 64K", "--rotate 64K --compress"), captures, before, after):
            seconds = (a[0] - b[0]) / 1e9
            cpu.append(seconds)
            print(f"{name}: {sent} bytes, CPU {seconds:.3f} s ({seconds / mb:.3f} s per MB), "
                  f"{(a[1] - b[1]) / elapsed:.0f} wake-ups/s, {capture.journal_count('rotate')} rotations, "
                  f"{capture.journal_count('compress')} compressions")
        print(f"CPU with --compress / without: {cpu[1] / cpu[0]:.2f}")
        for capture in captures:
            capture.process.send_signal(signal.SIGTERM)
            capture.process.wait(10)
    finally:
        for capture in captures:
            capture.close()
        for line in lines:
            line.close()
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
