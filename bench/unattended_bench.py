#!/usr/bin/env python3
"""What unattended capture costs, and how soon a returned device is captured
again, beside tio (its automatic reconnect) and picocom restarted by a loop.

Usage:
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4 --target sorvel
    python3 bench/unattended_bench.py --sorvel build/sorvel            # about 4 minutes
    python3 bench/unattended_bench.py --sorvel build/sorvel --quick    # about 1 minute

Each device is a symbolic link to a pty slave, as udev links a USB adapter;
the script holds the master.  sorvel runs with --no-screen --file cap.dat
--line COM1:9600,n,8,1 --com1 LINK, stdin and stdout on /dev/null, its journal
(stderr) in a file the script reads.  Phases:

- idle: capturing, nothing arriving, --idle-seconds (60; --quick 10).
- replug, --pulls times (20; --quick 5), sorvel, tio and picocom side by side,
  each on a device of its own, pulled and plugged at the same moments: while
  plugged, a numbered line ("L000123\n", one write) goes onto each line every
  50 ms; each pull closes the master and removes the link, and the device
  comes back after a random gap of 0.3 to 3.3 s (time 0: the link is there).
  From then on one "." every millisecond goes onto the line until the first
  "." or line reaches that tool's file: the time to it is the return figure
  (min / median / p99).  Lines lost per pull: the numbered lines written
  that are not in the file, over the pulls.  tio runs as `tio -b 9600 --log
  --log-file FILE LINK` (it reconnects by itself); picocom as
  `while :; do picocom -q -b 9600 --noreset -g FILE LINK; sleep 1; done`;
  both in a tmux pane of their own, as they need a terminal.  Left out, with
  the reason, when tio, picocom or tmux is not installed.
- missing: the device stays away for --missing-seconds (60; --quick 10).

CPU is the sum of the first field of /proc/PID/task/*/schedstat, wake-ups the
voluntary and involuntary context switches, per second.  The table goes to
stdout, progress to stderr; status 1 when a phase failed or sorvel did not end
with status 0 after SIGTERM.  Not run by ctest; shared machines are noisy.
"""

import argparse
import contextlib
import os
import math
import random
import re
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


LINE_PERIOD = 0.050
PROBE_PERIOD = 0.001
NUMBERED = re.compile(rb"L(\d{6})\n")
RETURN_TIMEOUT = 15.0


class Subject:
    """One tool capturing one device into one file, as the replug phase sees it."""

    def __init__(self, name, device, capture_path):
        self.name = name
        self.device = device
        self.capture_path = Path(capture_path)
        self.written = 0
        self.latencies = []
        self.watch_from = 0
        self.seen = True

    def size(self):
        try:
            return self.capture_path.stat().st_size
        except FileNotFoundError:
            return 0

    def write_line(self, number):
        if self.device.master is None:
            return
        try:
            if os.write(self.device.master, b"L%06d\n" % number) > 0:
                self.written += 1
        except BlockingIOError:
            pass  # the tool is not reading: the line never reached it

    def start_watching(self):
        """At the device's return: the first byte after this point is the figure."""
        self.watch_from = self.size()
        self.seen = False

    def arrived(self):
        """True once a probe or a line written since the return is in the file."""
        if self.size() <= self.watch_from:
            return False
        with open(self.capture_path, "rb") as capture:
            capture.seek(self.watch_from)
            fresh = capture.read()
        return b"." in fresh or NUMBERED.search(fresh) is not None

    def lines_found(self):
        try:
            content = self.capture_path.read_bytes()
        except FileNotFoundError:
            return 0
        return len(set(NUMBERED.findall(content)))


class Panes:
    """Tools that need a terminal, each in a tmux pane of a private server."""

    def __init__(self):
        self.socket = f"sorvel-unattended-bench-{os.getpid()}"
        self.started = False

    def start(self, name, command):
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", name,
                        "-x", "80", "-y", "25", command], check=True)
        self.started = True

    def close(self):
        if self.started:
            subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)


def peer_subjects(work, panes):
    """tio and picocom, each on a device of its own; a row of reasons for those left out."""
    subjects, left_out = [], []
    if shutil.which("tmux") is None:
        return subjects, ["tio, picocom: tmux is not installed"]
    peers = [
        ("tio", lambda link, log: f"exec tio -b 9600 --log --log-file {log} {link}"),
        ("picocom", lambda link, log: f"while :; do picocom -q -b 9600 --noreset -g {log} {link}; sleep 1; done"),
    ]
    for name, command in peers:
        if shutil.which(name) is None:
            left_out.append(f"{name}: not installed")
            continue
        (work / name).mkdir()
        device = Device(str(work / name / "ttyUSB0"))
        device.plug()
        log = work / f"{name}.log"
        panes.start(name, command(device.path, log))
        subjects.append(Subject(name, device, log))
    return subjects, left_out


def probe_until_arrived(subjects, started, timeout, number):
    """Writes a "." every millisecond and a numbered line every 50 ms until
    each subject has something in its file; records the times."""
    next_line = started + LINE_PERIOD
    while any(not s.seen for s in subjects):
        now = time.monotonic()
        for subject in subjects:
            if subject.seen:
                continue
            if subject.arrived():
                subject.seen = True
                subject.latencies.append(now - started)
            elif now - started > timeout:
                subject.seen = True
                subject.latencies.append(math.inf)
            else:
                with contextlib.suppress(BlockingIOError):
                    os.write(subject.device.master, b".")
        if now >= next_line:
            number += 1
            for subject in subjects:
                subject.write_line(number)
            next_line += LINE_PERIOD
        time.sleep(PROBE_PERIOD)
    return number, next_line


def stream_for(subjects, seconds, number, next_line):
    """Numbered lines every 50 ms onto every plugged device for `seconds`."""
    end = time.monotonic() + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            return number, next_line
        if now >= next_line:
            number += 1
            for subject in subjects:
                subject.write_line(number)
            next_line += LINE_PERIOD
        time.sleep(max(0.0, min(next_line, end) - time.monotonic()))


def replug_phase(subjects, pulls):
    """The pulls, the same for every subject; returns nothing, fills the subjects."""
    for subject in subjects:
        subject.start_watching()
    number, next_line = probe_until_arrived(subjects, time.monotonic(), RETURN_TIMEOUT, 0)
    for subject in subjects:
        subject.latencies.clear()
        subject.written = 0
    baseline = {subject.name: subject.lines_found() for subject in subjects}
    for pull in range(pulls):
        number, next_line = stream_for(subjects, random.uniform(1.0, 1.5), number, time.monotonic())
        for subject in subjects:
            subject.device.pull()
        time.sleep(random.uniform(0.3, 3.3))
        for subject in subjects:
            subject.device.plug()
            subject.start_watching()
        number, next_line = probe_until_arrived(subjects, time.monotonic(), RETURN_TIMEOUT, number)
        progress(f"pull {pull + 1}/{pulls}: " + ", ".join(
            f"{s.name} {s.latencies[-1] * 1000:.0f} ms" for s in subjects))
    stream_for(subjects, 1.0, number, time.monotonic())
    return baseline


def percentile(sorted_values, fraction):
    """Nearest rank."""
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def replug_rows(subjects, baseline, pulls):
    rows = []
    for subject in subjects:
        ms = sorted(latency * 1000 for latency in subject.latencies)
        lost = subject.written - (subject.lines_found() - baseline[subject.name])
        rows.append((f"replug, {subject.name} ({pulls} pulls, 0.3-3.3 s gaps)",
                     f"return to first byte min {ms[0]:.1f} / median {statistics.median(ms):.1f} / "
                     f"p99 {percentile(ms, 0.99):.1f} ms; {lost / pulls:.1f} lines lost per pull"))
    return rows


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

    def last(self, name, **fields):
        return [e for e in self.events()
                if e.get("event") == name and all(e.get(k) == v for k, v in fields.items())][-1]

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

        panes = Panes()
        try:
            peers, left_out = peer_subjects(work, panes)
            subjects = [Subject("sorvel", run.device, run.capture_path), *peers]
            progress(f"replug, {args.pulls} pulls: {', '.join(s.name for s in subjects)}")
            baseline = replug_phase(subjects, args.pulls)
            rows.extend(replug_rows(subjects, baseline, args.pulls))
            rows.extend((f"replug, {reason.split(':')[0]}", f"left out: {reason}") for reason in left_out)
            returned = run.count("capture", reason="device-returned")
            rows.append(("sorvel passes started by the device's return", f"{returned} of {args.pulls} pulls"))
        finally:
            for peer in peers if "peers" in locals() else []:
                peer.device.pull()
            panes.close()

        progress(f"device missing, {args.missing_seconds:.0f} s")
        missing_before = run.count("error", code="68")
        run.device.pull()
        run.wait_until(lambda: run.count("error", code="68") > missing_before, "a pass that finds the device missing")
        first_missing = int(run.last("error", code="68")["pass"])
        missing_since = time.monotonic()
        time.sleep(0.5)
        before = Sample(run.pid)
        time.sleep(args.missing_seconds)
        cpu, wakeups, seconds = usage_between(before, Sample(run.pid))
        # The journal folds the repeated failures: the passes tried are told
        # by the pass number of the capture when the device is back.
        captures = run.count("capture")
        run.device.plug()
        run.wait_until(lambda: run.count("capture") > captures, "capture after the device's absence")
        tries = int(run.last("capture")["pass"]) - first_missing - 1
        rows.append((f"device missing ({seconds:.0f} s)",
                     f"{cpu:.4f} % CPU, {wakeups:.1f} wake-ups/s, "
                     f"{tries / (time.monotonic() - missing_since):.2f} opens tried/s"))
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
