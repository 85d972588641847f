#!/usr/bin/env python3
"""Idle cost and quit latency of sorvel on a real pty.

Usage:
    cmake -S . -B build-idle -DCMAKE_BUILD_TYPE=Release
    cmake --build build-idle -j4 --target sorvel
    python3 bench/idle_quit_bench.py            # 60 s per idle phase, 5 runs
    python3 bench/idle_quit_bench.py --quick    # 5 s per idle phase

Each run starts sorvel on a pty pair this script makes (the program's
controlling terminal, 25x80, TERM=xterm, LANG=C.UTF-8) with SORVEL_COM1 naming
the slave of a second pty whose master is held and never written.  The script
answers the dialogue with two Enters (sorvel.dat in a fresh temp directory, the
default settings), waits for the row of 79 hyphens, lets the program settle,
measures it idle with the line open, and quits it with F1 (ESC O P), timing
the key until waitpid returns.  The first run also measures the idle program
at the file-name prompt and idles --seconds in both places; the other runs
idle --short-seconds and are there for the quit latency.

CPU is the sum of the first field of /proc/PID/task/*/schedstat (ns), shown as
a percentage of one core; wake-ups are voluntary_ctxt_switches (and
nonvoluntary) summed over the tasks, per second.  Options: --sorvel PATH,
--seconds S, --short-seconds S, --runs N, --settle S, --quick, --keep-temp.
The table goes to stdout, progress to stderr; the exit status is 1 when a run
failed or sorvel did not exit with status 0.  Not run by ctest.  The machines
are shared and noisy: read the figures as orders of magnitude.
"""

import argparse
import collections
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
from pathlib import Path

from proc_figures import BenchError, cpu_ns, status_field, task_texts

REPO = Path(__file__).resolve().parent.parent
DEFAULT_SORVEL = REPO / "build-idle" / "sorvel"

FILE_PROMPT = b"tiedostoon"
SETTINGS_PROMPT = b"portista:"
SEPARATOR_ROW = b"-" * 79
ENTER = b"\r"
F1_KEY = b"\x1bOP"
SCREEN_ROWS, SCREEN_COLUMNS = 25, 80

START_TIMEOUT = 10.0  # for each screen state of the dialogue
EXIT_TIMEOUT = 10.0
NS_PER_S = 1_000_000_000


class Terminated(Exception):
    """SIGTERM or SIGHUP: stop and clean up."""


class Sample:
    """CPU time and context switches of every task of a process, now."""

    def __init__(self, pid):
        self.cpu_ns = cpu_ns(pid)
        statuses = list(task_texts(pid, "status"))
        self.tasks = len(statuses)
        self.voluntary = sum(status_field(t, "voluntary_ctxt_switches:") for t in statuses)
        self.involuntary = sum(status_field(t, "nonvoluntary_ctxt_switches:") for t in statuses)
        self.time_ns = time.monotonic_ns()


class IdleFigures:
    """What the program used between two samples."""

    def __init__(self, before, after, screen_bytes):
        self.seconds = (after.time_ns - before.time_ns) / NS_PER_S
        self.cpu_ns = after.cpu_ns - before.cpu_ns
        self.cpu_percent = 100.0 * self.cpu_ns / (after.time_ns - before.time_ns)
        self.voluntary_per_s = (after.voluntary - before.voluntary) / self.seconds
        self.involuntary_per_s = (after.involuntary - before.involuntary) / self.seconds
        self.wakeups_per_s = self.voluntary_per_s + self.involuntary_per_s
        self.tasks = max(before.tasks, after.tasks)
        self.screen_bytes = screen_bytes
        self.cpu_ns_before = before.cpu_ns  # since the start: shows the counters are live
        self.switches_before = before.voluntary + before.involuntary


# --- ptys and the program ----------------------------------------------------

def open_pty(rows=None, columns=None):
    master, slave = os.openpty()
    if rows:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def close_quietly(fd):
    if fd is not None:
        try:
            os.close(fd)
        except OSError:
            pass


class Sorvel:
    """One sorvel process on a terminal pty of its own, with a held line."""

    def __init__(self, binary, work_dir):
        self.pid = None
        self.pidfd = None
        self.terminal = None
        self.line = None
        self.output = bytearray()
        self.terminal_open = True
        self.status = None
        terminal_slave = line_slave = None
        try:
            self.terminal, terminal_slave = open_pty(SCREEN_ROWS, SCREEN_COLUMNS)
            self.line, line_slave = open_pty()
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "TERM": "xterm",
                "LANG": "C.UTF-8",
                "SORVEL_COM1": os.ttyname(line_slave),
            }
            self.line_path = env["SORVEL_COM1"]
            self.pid = self._spawn(binary, work_dir, env, terminal_slave)
            self.pidfd = os.pidfd_open(self.pid)
        except BaseException:
            self.close()
            raise
        finally:
            # The program opens the line by its path; only the masters stay here,
            # so the terminal master reads EIO once the program has gone.
            close_quietly(terminal_slave)
            close_quietly(line_slave)

    @staticmethod
    def _spawn(binary, work_dir, env, terminal_slave):
        pid = os.fork()
        if pid:
            return pid
        try:  # the child: a session of its own with the pty as its terminal
            os.setsid()
            fcntl.ioctl(terminal_slave, termios.TIOCSCTTY, 0)
            for target in (0, 1, 2):
                os.dup2(terminal_slave, target)
            os.closerange(3, os.sysconf("SC_OPEN_MAX"))
            os.chdir(work_dir)
            os.execve(binary, [binary], env)
        finally:
            os._exit(127)

    # Output is drained on every wait, so the program never blocks on its screen.
    def _drain(self):
        try:
            chunk = os.read(self.terminal, 65536)
        except OSError as error:
            if error.errno != errno.EIO:
                raise
            chunk = b""
        if chunk:
            self.output += chunk
        else:
            self.terminal_open = False

    def _reap(self):
        _, status = os.waitpid(self.pid, 0)
        self.status = status
        self.pid = None
        return status

    def wait_for_output(self, marker, seconds, what):
        """Drains the terminal until marker shows in the output stream."""
        deadline = time.monotonic() + seconds
        while marker not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"no {what} within {seconds:.0f} s")
            readable, _, _ = select.select(self._watched(), [], [], left)
            if self.pidfd in readable:
                status = self._reap()
                raise BenchError(f"sorvel ended early ({describe_status(status)}) "
                                 f"waiting for {what}; output tail {bytes(self.output[-200:])!r}")
            if self.terminal in readable:
                self._drain()

    def drain_for(self, seconds):
        """Drains the terminal for seconds; returns the bytes the program drew."""
        start = len(self.output)
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select(self._watched(), [], [], left)
            if self.pidfd in readable:
                status = self._reap()
                raise BenchError(f"sorvel ended while idle ({describe_status(status)})")
            if self.terminal in readable:
                self._drain()
        return len(self.output) - start

    def holds_line_open(self):
        fd_dir = Path(f"/proc/{self.pid}/fd")
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(fd_dir / fd) == self.line_path:
                    return True
            except FileNotFoundError:
                continue
        return False

    def _watched(self):
        return [self.pidfd, self.terminal] if self.terminal_open else [self.pidfd]

    def send(self, data):
        os.write(self.terminal, data)

    def quit_with_f1(self):
        """Sends F1; returns (seconds until waitpid returned, wait status)."""
        start = time.perf_counter_ns()
        self.send(F1_KEY)
        deadline = time.monotonic() + EXIT_TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BenchError(f"sorvel did not end within {EXIT_TIMEOUT:.0f} s of F1")
            readable, _, _ = select.select(self._watched(), [], [], left)
            if self.pidfd in readable:
                status = self._reap()
                return (time.perf_counter_ns() - start) / NS_PER_S, status
            if self.terminal in readable:
                self._drain()

    def close(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                self._reap()
            except (ProcessLookupError, ChildProcessError):
                self.pid = None
        for name in ("pidfd", "terminal", "line"):
            close_quietly(getattr(self, name))
            setattr(self, name, None)


def describe_status(status):
    if os.WIFEXITED(status):
        return f"exit status {os.WEXITSTATUS(status)}"
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"wait status {status:#x}"


# --- one start / idle / quit cycle -------------------------------------------

class RunResult:
    def __init__(self):
        self.prompt_idle = None
        self.capture_idle = None
        self.quit_seconds = None
        self.exit_status = None


def measure_idle(program, seconds):
    before = Sample(program.pid)
    screen_bytes = program.drain_for(seconds)
    after = Sample(program.pid)
    return IdleFigures(before, after, screen_bytes)


def run_cycle(binary, work_dir, idle_seconds, settle_seconds, at_prompt_too):
    result = RunResult()
    program = Sorvel(binary, work_dir)
    try:
        program.wait_for_output(FILE_PROMPT, START_TIMEOUT, "file-name prompt")
        if at_prompt_too:
            program.drain_for(settle_seconds)
            result.prompt_idle = measure_idle(program, idle_seconds)
        program.send(ENTER)
        program.wait_for_output(SETTINGS_PROMPT, START_TIMEOUT, "settings prompt")
        program.send(ENTER)
        program.wait_for_output(SEPARATOR_ROW, START_TIMEOUT, "separator row")
        program.drain_for(settle_seconds)
        if not program.holds_line_open():
            raise BenchError(f"sorvel shows the separator but does not hold {program.line_path} open")
        result.capture_idle = measure_idle(program, idle_seconds)
        result.quit_seconds, status = program.quit_with_f1()
        result.exit_status = describe_status(status)
        if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
            raise BenchError(f"sorvel ended with {result.exit_status} after F1")
    finally:
        program.close()
    return result


# --- the table ---------------------------------------------------------------

def idle_rows(label, figures):
    return [
        (f"{label}: seconds measured", f"{figures.seconds:.2f}"),
        (f"{label}: CPU ms (all tasks)", f"{figures.cpu_ns / 1e6:.3f}"),
        (f"{label}: CPU % of a core", f"{figures.cpu_percent:.4f}"),
        (f"{label}: wake-ups per s (vol + invol)",
         f"{figures.wakeups_per_s:.2f} ({figures.voluntary_per_s:.2f} + "
         f"{figures.involuntary_per_s:.2f})"),
        (f"{label}: tasks / screen bytes drawn", f"{figures.tasks} / {figures.screen_bytes}"),
        (f"{label}: before it, CPU ms / switches",
         f"{figures.cpu_ns_before / 1e6:.3f} / {figures.switches_before}"),
    ]


def spread(values, scale, unit):
    return (f"{min(values) * scale:.2f} / {statistics.median(values) * scale:.2f} / "
            f"{max(values) * scale:.2f} {unit}")


def print_table(args, results, failures):
    rows = []
    long_run = next((r for r in results if r.prompt_idle), None)
    if long_run:
        rows += idle_rows("at file-name prompt", long_run.prompt_idle)
        rows += idle_rows("capturing, line open", long_run.capture_idle)
    short = [r.capture_idle for r in results if r is not long_run]
    if short:
        rows.append((f"short idles ({len(short)} x {args.short_seconds:g} s): CPU % min/med/max",
                     spread([f.cpu_percent for f in short], 1, "%")))
        rows.append(("short idles: wake-ups per s min/med/max",
                     spread([f.wakeups_per_s for f in short], 1, "/s")))
    quits = [r.quit_seconds for r in results if r.quit_seconds is not None]
    if quits:
        rows.append((f"F1 -> waitpid ({len(quits)} runs) min/med/max", spread(quits, 1e3, "ms")))
    statuses = collections.Counter(r.exit_status for r in results if r.exit_status)
    rows.append(("exit after F1", ", ".join(f"{status} ({count} of {args.runs})"
                                             for status, count in statuses.items()) or "-"))
    rows += [(f"failed run {number}", reason) for number, reason in failures]

    width = max(len(label) for label, _ in rows)
    print(f"sorvel idle and quit ({args.sorvel})")
    print("-" * (width + 24))
    for label, value in rows:
        print(f"{label:<{width}}  {value}")


# --- main ----------------------------------------------------------------------

def parse_args():
    parser = argparse.ArgumentParser(description="Idle cost and quit latency of sorvel.")
    parser.add_argument("--sorvel", default=str(DEFAULT_SORVEL), help="the program to measure")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="idle interval of the first run, at the prompt and capturing")
    parser.add_argument("--short-seconds", type=float, default=2.0,
                        help="idle interval of the other runs")
    parser.add_argument("--runs", type=int, default=5, help="start/idle/quit cycles")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds to let the screen settle before measuring")
    parser.add_argument("--quick", action="store_true", help="--seconds 5 --short-seconds 1")
    parser.add_argument("--keep-temp", action="store_true", help="leave the temp directory")
    args = parser.parse_args()
    if args.quick:
        args.seconds, args.short_seconds = 5.0, 1.0
    if args.runs < 1 or args.seconds <= 0 or args.short_seconds <= 0 or args.settle < 0:
        parser.error("--runs must be at least 1 and the intervals positive")
    if not os.access(args.sorvel, os.X_OK):
        parser.error(f"{args.sorvel} is not an executable (build the sorvel target first)")
    # The program starts in a temp directory: a relative path would name nothing there.
    args.sorvel = str(Path(args.sorvel).resolve())
    return args


def raise_terminated(signum, _frame):
    raise Terminated(signal.Signals(signum).name)


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, raise_terminated)
    signal.signal(signal.SIGHUP, raise_terminated)
    temp_root = tempfile.mkdtemp(prefix="sorvel-idle-")
    results, failures = [], []
    try:
        for number in range(1, args.runs + 1):
            first = number == 1
            seconds = args.seconds if first else args.short_seconds
            work_dir = os.path.join(temp_root, f"run{number}")
            os.mkdir(work_dir)
            print(f"run {number}/{args.runs}: idle {seconds:g} s"
                  f"{' at the prompt and capturing' if first else ''}", file=sys.stderr)
            try:
                results.append(run_cycle(args.sorvel, work_dir, seconds, args.settle, first))
            except BenchError as error:
                failures.append((number, str(error)))
                print(f"run {number} failed: {error}", file=sys.stderr)
    except (KeyboardInterrupt, Terminated) as stop:
        print(f"stopped ({stop or 'SIGINT'})", file=sys.stderr)
        failures.append((len(results) + 1, "stopped"))
    finally:
        if args.keep_temp:
            print(f"temp directory kept: {temp_root}", file=sys.stderr)
        else:
            shutil.rmtree(temp_root, ignore_errors=True)
    print_table(args, results, failures)
    return 1 if failures or not results else 0


if __name__ == "__main__":
    sys.exit(main())
