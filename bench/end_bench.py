#!/usr/bin/env python3
"""What an end costs in bytes and in time, on real ptys.

Usage:
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j4 --target sorvel
    python3 bench/end_bench.py                 # 30 trials of each kind
    python3 bench/end_bench.py --trials 5

Each trial starts sorvel on a terminal pty of its own (25x80, TERM=xterm,
LANG=C.UTF-8) with SORVEL_COM1 naming the slave of a second pty.  The script
holds that slave open too (set raw, so the settings put back at the end keep
it raw) and answers the dialogue with two Enters.

- quit, sigterm, sigkill: the line is fed as fast as the program takes it; once
  the capture file holds 200 kB, F1 (ESC O P), SIGTERM or SIGKILL, with the
  feed going on until the program has gone.  Then the script reads back what
  the kernel still holds for the line: lost = sent - file - still held.  The
  bytes are compared in order as well.  A SIGKILL loses what the program had
  taken off the line and not written yet: the receive ring's content.
- stalled: the capture file is a FIFO (pipe size 4 kB) whose reader never
  reads, fed more than the pipe and the ring hold; once the pipe is full,
  SIGTERM (or F1 with --stalled-key), timed until waitpid returns.

The table goes to stdout, progress to stderr; exit status 1 when a trial
failed.  Not run by ctest.  The machines are shared and noisy.
"""

import argparse
import errno
import fcntl
import os
import select
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FILE_PROMPT = b"tiedostoon"
SETTINGS_PROMPT = b"portista:"
SEPARATOR_ROW = b"-" * 79
F1_KEY = b"\x1bOP"
F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096
END_AT = 200_000
TIMEOUT = 20.0


class TrialError(Exception):
    pass


class Run:
    """One sorvel on a terminal pty, its line's master and a held slave."""

    def __init__(self, binary, work, answer=b""):
        self.work = work
        self.terminal, terminal_slave = os.openpty()
        fcntl.ioctl(terminal_slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.line, self.line_slave = os.openpty()
        tty.setraw(self.line_slave)
        os.set_blocking(self.line, False)
        os.set_blocking(self.line_slave, False)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "LANG": "C.UTF-8",
               "SORVEL_COM1": os.ttyname(self.line_slave)}
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.setsid()
                fcntl.ioctl(terminal_slave, termios.TIOCSCTTY, 0)
                for target in (0, 1, 2):
                    os.dup2(terminal_slave, target)
                os.closerange(3, os.sysconf("SC_OPEN_MAX"))
                os.chdir(work)
                os.execve(binary, [binary], env)
            finally:
                os._exit(127)
        os.close(terminal_slave)
        self.pidfd = os.pidfd_open(self.pid)
        self.output = bytearray()
        self.status = None
        self.sent = bytearray()
        self._expect(FILE_PROMPT)
        os.write(self.terminal, answer + b"\r")
        self._expect(SETTINGS_PROMPT)
        os.write(self.terminal, b"\r")
        self._expect(SEPARATOR_ROW)

    def _drain(self):
        try:
            self.output += os.read(self.terminal, 65536)
        except OSError as error:
            if error.errno != errno.EIO:
                raise

    def _expect(self, marker):
        deadline = time.monotonic() + TIMEOUT
        while marker not in self.output:
            if time.monotonic() > deadline:
                raise TrialError(f"no {marker!r} on the screen")
            readable, _, _ = select.select([self.terminal, self.pidfd], [], [], 0.5)
            if self.pidfd in readable:
                raise TrialError("sorvel ended during the dialogue")
            if self.terminal in readable:
                self._drain()

    def ended(self):
        if self.status is None and select.select([self.pidfd], [], [], 0)[0]:
            self.status = os.waitpid(self.pid, 0)[1]
        return self.status is not None

    def offer(self, data):
        try:
            count = os.write(self.line, data)
        except BlockingIOError:
            return 0
        self.sent += data[:count]
        return count

    def file_size(self, name="sorvel.dat"):
        try:
            return os.path.getsize(os.path.join(self.work, name))
        except FileNotFoundError:
            return 0

    def wait_end(self):
        deadline = time.monotonic() + TIMEOUT
        while not self.ended():
            if time.monotonic() > deadline:
                raise TrialError("sorvel did not end")
            readable, _, _ = select.select([self.terminal, self.pidfd], [], [], 0.5)
            if self.terminal in readable:
                self._drain()

    def still_held(self, expected):
        left = bytearray()
        deadline = time.monotonic() + 5
        while len(left) < expected and time.monotonic() < deadline:
            try:
                left += os.read(self.line_slave, 65536)
            except BlockingIOError:
                select.select([self.line_slave], [], [], 0.05)
        return bytes(left)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        for fd in (self.pidfd, self.terminal, self.line, self.line_slave):
            try:
                os.close(fd)
            except OSError:
                pass


def loss_trial(binary, kind):
    work = tempfile.mkdtemp(prefix="sorvel-end-")
    run = None
    try:
        run = Run(binary, work)
        data = bytes(i % 255 for i in range(8_000_000))  # no 0xFF: the marked line doubles it
        view = memoryview(data)
        ending = False
        deadline = time.monotonic() + 60
        while not run.ended():
            if time.monotonic() > deadline:
                raise TrialError("the burst did not reach the capture file")
            if view:
                view = view[run.offer(view[:4096]):]
            readable, _, _ = select.select([run.terminal, run.pidfd], [run.line], [], 0.01)
            if run.terminal in readable:
                run._drain()
            if not ending and run.file_size() >= END_AT:
                ending = True
                if kind == "quit":
                    os.write(run.terminal, F1_KEY)
                else:
                    os.kill(run.pid, signal.SIGTERM if kind == "sigterm" else signal.SIGKILL)
        sent = bytes(run.sent)
        with open(os.path.join(work, "sorvel.dat"), "rb") as captured:
            content = captured.read()
        left = run.still_held(len(sent) - len(content))
        lost = len(sent) - len(content) - len(left)
        in_order = lost != 0 or content + left == sent
        if kind == "sigkill":
            # What was kept is still a prefix: only the ring's bytes are missing.
            in_order = sent.startswith(content)
        return lost, in_order, run.status
    finally:
        if run:
            run.close()
        shutil.rmtree(work, ignore_errors=True)


def stalled_trial(binary, use_key):
    work = tempfile.mkdtemp(prefix="sorvel-end-")
    run = reader = None
    try:
        os.mkfifo(os.path.join(work, "pipe"))
        reader = os.open(os.path.join(work, "pipe"), os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(reader, F_SETPIPE_SZ, PIPE_SIZE)
        run = Run(binary, work, answer=b"pipe")
        data = bytes(range(32, 127)) * 100
        view = memoryview(data)
        deadline = time.monotonic() + TIMEOUT
        while True:
            held = int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)
            if held >= PIPE_SIZE and not view:
                break
            if time.monotonic() > deadline:
                raise TrialError("the FIFO never filled")
            if view:
                view = view[run.offer(view[:4096]):]
            readable, _, _ = select.select([run.terminal], [], [], 0.01)
            if readable:
                run._drain()
        time.sleep(0.05)  # the line's rest into the ring: the program waits for the FIFO
        start = time.perf_counter()
        if use_key:
            os.write(run.terminal, F1_KEY)
        else:
            os.kill(run.pid, signal.SIGTERM)
        select.select([run.pidfd], [], [], TIMEOUT)
        elapsed = time.perf_counter() - start
        if not run.ended():
            raise TrialError("sorvel did not end while the FIFO was stalled")
        return elapsed, run.status
    finally:
        if run:
            run.close()
        if reader is not None:
            os.close(reader)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sorvel", default=str(REPO / "build" / "sorvel"))
    parser.add_argument("--trials", type=int, default=30)
    parser.add_argument("--kinds", default="quit,sigterm,sigkill,stalled")
    parser.add_argument("--stalled-key", action="store_true", help="end the stalled trials with F1")
    args = parser.parse_args()
    failures = 0
    rows = []
    for kind in args.kinds.split(","):
        figures, statuses = [], []
        for trial in range(args.trials):
            try:
                if kind == "stalled":
                    elapsed, status = stalled_trial(args.sorvel, args.stalled_key)
                    figures.append(elapsed * 1000)
                else:
                    lost, in_order, status = loss_trial(args.sorvel, kind)
                    if not in_order:
                        raise TrialError("the bytes kept are not those sent, in order")
                    figures.append(lost)
                statuses.append(status)
            except TrialError as error:
                failures += 1
                print(f"{kind} trial {trial + 1}: {error}", file=sys.stderr)
            print(f"{kind} trial {trial + 1} done", file=sys.stderr)
        if not figures:
            rows.append((kind, "no trial measured"))
            continue
        unit = "ms from the signal to exit" if kind == "stalled" else "bytes lost per trial"
        clean = sum(1 for s in statuses if os.WIFEXITED(s) and os.WEXITSTATUS(s) == 0)
        rows.append((kind, f"{len(figures)} trials, {unit}: min {min(figures):.0f}, "
                           f"median {statistics.median(figures):.0f}, max {max(figures):.0f}, "
                           f"total {sum(figures):.0f}; exit status 0 in {clean}"))
    for kind, text in rows:
        print(f"{kind:8} {text}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
