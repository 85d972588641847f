#!/usr/bin/env python3
"""Rack bench: N lines at once on one host, sorvel beside cat, tio and picocom.

For every cell (lines x speed) each tool in turn gets N fresh pty lines from
bench/rack_feed, fed side by side in paced chunks (10 ms by default), one
process per line as a unit would run them; every capture is checked byte for
byte against what its line was sent.  Per tool and cell: CPU per MB (all
threads, /proc/PID/task/*/schedstat), % of a core per line, wake-ups per
second (voluntary_ctxt_switches) and PSS per process (/proc/PID/smaps_rollup).
Then the console server's return: ser2net in front of a pty, restarted
--restarts times, the time from its listening again to sorvel's first captured
byte, against a local device's return (a pty behind a symbolic link, pulled
and plugged again).

    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j4 --target sorvel rack_feed
    python3 bench/rack_bench.py                       # every cell and 20 returns of each: about 10 minutes
    python3 bench/rack_bench.py --quick               # about 1.5 minutes
    python3 bench/rack_bench.py --lines 1,16 --speeds 115200 --sorvel-args "--timing"

The Markdown table goes to stdout, progress to stderr, every figure to --json
FILE.  Status 1 when a capture was not exact, a sorvel did not end with 0, or
a phase could not be measured.  Every process it starts is ended, and its temp
directory removed, also on Ctrl-C or SIGTERM.  See bench/README.md.
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proc_figures import BenchError, cpu_ns, switches  # noqa: E402

MB = 1_000_000
STANDARD_TOP_SPEED = 9600  # sorvel takes higher speeds only with --high-speed
READY_SECONDS = 30.0
SETTLE_SECONDS = 0.3       # after every reader has its line open, before the feed
STALL_SECONDS = 1.5        # a capture that stops growing this long after the feed is done
STOP_SECONDS = 10.0
RETURN_TIMEOUT = 15.0
PROBE_PERIOD = 0.001
VERIFY_JOBS = 6

COLUMNS = ["lines", "bit/s", "tool", "exact", "MB", "CPU ms/MB", "x cat", "x picocom",
           "% core/line", "wake-ups/s/line", "PSS KiB/process", "backlog max B"]


def progress(text):
    print(text, file=sys.stderr, flush=True)


# --- every process the bench starts, ended on the way out -------------------

class Processes:
    """Each child runs in a session of its own (a signal to the bench's
    terminal does not reach it, and picocom's own signal to its process group
    does not reach the bench); the bench ends every one it started."""

    def __init__(self):
        self.running = []

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, start_new_session=True, **kwargs)
        self.running.append(process)
        return process

    def end(self, process, timeout=STOP_SECONDS):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def end_all(self):
        for process in list(self.running):
            if process.poll() is None:
                process.kill()
            process.wait()
        self.running.clear()


PROCESSES = Processes()


def end_on_signal(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


# --- /proc figures -----------------------------------------------------------

def pss_kib(pid):
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except (FileNotFoundError, ProcessLookupError):
        raise BenchError(f"process {pid} is gone")
    for line in text.splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise BenchError("no Pss in smaps_rollup")


def has_open(pid, path):
    """True once the process holds PATH open."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except (FileNotFoundError, ProcessLookupError):
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            continue
    return False


def wait_until(predicate, seconds, what, interval=0.005):
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise BenchError(f"timed out after {seconds:.0f} s waiting for {what}")
        time.sleep(interval)


def size_of(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


# --- the tools ---------------------------------------------------------------

class Reader:
    """One tool capturing one line into one file."""

    def __init__(self, tool, slave, directory, speed):
        self.tool, self.slave, self.speed = tool, slave, speed
        self.directory = directory
        self.capture = os.path.join(directory, "capture.bin")
        self.journal = os.path.join(directory, "journal.log")
        self.stdin_w = None
        self.process = None

    def start(self):
        self.tool.prepare(self)
        stdin = subprocess.DEVNULL
        if self.tool.held_stdin:
            # An idle pipe as standard input: the tool reads no key and ends
            # when it is closed.
            read_end, self.stdin_w = os.pipe()
            stdin = read_end
        with open(self.journal, "wb") as journal:
            out = open(self.capture, "wb") if self.tool.to_stdout else subprocess.DEVNULL
            try:
                self.process = PROCESSES.start(self.tool.command(self), cwd=self.directory, stdin=stdin,
                                               stdout=out, stderr=journal)
            finally:
                if out is not subprocess.DEVNULL:
                    out.close()
                if stdin is not subprocess.DEVNULL:
                    os.close(stdin)

    def ready(self):
        if self.process.poll() is not None:
            tail = Path(self.journal).read_text(errors="replace").strip()[-200:]
            raise BenchError(f"{self.tool.name} ended with {self.process.returncode} at the start: {tail}")
        return self.tool.ready(self)

    def stop(self):
        """Ends the tool its own way; returns its exit status (None: killed)."""
        if self.stdin_w is not None:
            os.close(self.stdin_w)
            self.stdin_w = None
        if self.tool.stop_signal is not None and self.process.poll() is None:
            self.process.send_signal(self.tool.stop_signal)
        try:
            status = self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
        PROCESSES.end(self.process)
        return status


class Tool:
    name = ""
    held_stdin = False      # an idle pipe as stdin, closed to end it
    to_stdout = False       # the capture is its standard output
    stop_signal = signal.SIGTERM
    clean_exits = (0,)

    def available(self):
        """None, or why the tool cannot take part."""
        return None if shutil.which(self.binary()) else f"{self.binary()} is not installed"

    def binary(self):
        return self.name

    def prepare(self, reader):
        pass

    def ready(self, reader):
        return has_open(reader.process.pid, reader.slave)


class Sorvel(Tool):
    def __init__(self, path, extra, label):
        self.path, self.extra, self.name = path, extra, label

    def binary(self):
        return self.path

    def available(self):
        return None if os.access(self.path, os.X_OK) else f"{self.path} is not built"

    def command(self, reader):
        high = ["--high-speed"] if reader.speed > STANDARD_TOP_SPEED else []
        return [self.path, "--no-screen", "--file", "capture.bin", "--line", f"COM1:{reader.speed},n,8,1",
                "--com1", reader.slave, *high, *self.extra]

    def ready(self, reader):
        # The journal (standard error) tells when the capture pass has begun.
        return b"event=capture" in Path(reader.journal).read_bytes()


class Cat(Tool):
    name = "cat"
    to_stdout = True
    clean_exits = (0, -signal.SIGTERM)

    def prepare(self, reader):
        stty = subprocess.run(["stty", "-F", reader.slave, "raw", "-echo"], capture_output=True, text=True)
        if stty.returncode != 0:
            raise BenchError(f"stty raw on the line failed: {stty.stderr.strip()}")

    def command(self, reader):
        return ["cat", reader.slave]


class Tio(Tool):
    # Headless: standard input an idle pipe, its terminal output to
    # /dev/null, every byte logged to the file; it ends (and flushes its log)
    # when standard input ends.
    name = "tio"
    held_stdin = True
    stop_signal = None

    def command(self, reader):
        return ["tio", "-b", str(reader.speed), "--mute", "-l", "--log-file", reader.capture, reader.slave]


class Picocom(Tool):
    # Headless as tio: with no terminal on standard input it sets none raw,
    # copies the line to standard output (/dev/null) and logs it; it ends
    # when standard input ends.
    name = "picocom"
    held_stdin = True
    stop_signal = None

    def command(self, reader):
        return ["picocom", "-q", "-b", str(reader.speed), "--noreset", "--nolock", "-g", reader.capture,
                reader.slave]


# --- the feeder --------------------------------------------------------------

class Feed:
    """bench/rack_feed: N lines, paced, each its own seeded stream."""

    def __init__(self, binary, lines, speed, seconds, chunk_ms, seed, work):
        self.binary, self.seed = binary, seed
        self.process = PROCESSES.start(
            [binary, "--lines", str(lines), "--baud", str(speed), "--seconds", str(seconds), "--chunk-ms",
             str(chunk_ms), "--seed", str(seed), "--drain-seconds", str(max(5.0, seconds))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=work)
        self.slaves = []
        for line in self.process.stdout:
            line = line.strip()
            if line == "ready":
                break
            self.slaves.append(line.split("=", 1)[1])
        if len(self.slaves) != lines:
            raise BenchError(f"rack_feed opened {len(self.slaves)} of {lines} lines")

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    @staticmethod
    def fields(line):
        return dict(field.split("=", 1) for field in line.split() if "=" in field)

    def wait_done(self):
        """(sent per line, backlog_max per line, feed seconds)."""
        sent, backlog = [], []
        for line in self.process.stdout:
            fields = self.fields(line)
            if line.startswith("feed"):
                return sent, backlog, float(fields["seconds"])
            sent.append(int(fields["sent"]))
            backlog.append(int(fields["backlog_max"]))
        raise BenchError("rack_feed ended before the feed was done")

    def close(self):
        """Ends the hold; the bytes each reader sent back onto its line."""
        self.process.stdin.close()
        readback = [int(self.fields(line)["readback"]) for line in self.process.stdout if "readback=" in line]
        PROCESSES.end(self.process)
        return readback

    def verify(self, path, line, count):
        run = subprocess.run([self.binary, "--verify", path, "--seed", str(self.seed + line), "--bytes", str(count)],
                             capture_output=True, text=True)
        return run.returncode == 0, run.stdout.strip() or run.stderr.strip()


# --- one cell, one tool ------------------------------------------------------

def wait_captured(readers, sent):
    """Until every file holds what its line was sent, or stops growing."""
    last_sizes, last_change = None, time.monotonic()
    while True:
        sizes = [size_of(r.capture) for r in readers]
        if all(size >= want for size, want in zip(sizes, sent)):
            return
        now = time.monotonic()
        if sizes != last_sizes:
            last_sizes, last_change = sizes, now
        elif now - last_change > STALL_SECONDS:
            return
        time.sleep(0.02)


def measure(tool, lines, speed, args, work):
    """Figures of one tool reading `lines` lines at `speed`."""
    cell = work / f"{tool.name.replace(' ', '_')}-{lines}-{speed}"
    cell.mkdir()
    feed = Feed(args.rack_feed, lines, speed, args.seconds, args.chunk_ms, args.seed, str(cell))
    readers = []
    try:
        for index, slave in enumerate(feed.slaves):
            directory = cell / str(index)
            directory.mkdir()
            reader = Reader(tool, slave, str(directory), speed)
            reader.start()
            readers.append(reader)
        wait_until(lambda: all(r.ready() for r in readers), READY_SECONDS, f"{tool.name} to open its lines",
                   interval=0.02)
        time.sleep(SETTLE_SECONDS)
        pids = [r.process.pid for r in readers]
        cpu_before = sum(cpu_ns(pid) for pid in pids)
        wake_before = sum(switches(pid) for pid in pids)
        feed.go()
        sent, backlog, seconds = feed.wait_done()
        pss = [pss_kib(pid) for pid in pids]
        wait_captured(readers, sent)
        cpu = sum(cpu_ns(pid) for pid in pids) - cpu_before
        wakeups = sum(switches(pid) for pid in pids) - wake_before
        statuses = [r.stop() for r in readers]
        with concurrent.futures.ThreadPoolExecutor(VERIFY_JOBS) as pool:
            checks = list(pool.map(lambda i: feed.verify(readers[i].capture, i, sent[i]), range(lines)))
        readback = feed.close()
    finally:
        for reader in readers:
            if reader.process is not None:
                PROCESSES.end(reader.process)
        PROCESSES.end(feed.process)
        shutil.rmtree(cell, ignore_errors=True)
    total = sum(sent)
    bad_exits = [s for s in statuses if s not in tool.clean_exits]
    return {
        "lines": lines, "speed": speed, "tool": tool.name,
        "exact_lines": sum(1 for ok, _ in checks if ok),
        "first_difference": next((what for ok, what in checks if not ok), None),
        "bytes": total, "feed_seconds": round(seconds, 3),
        "cpu_ms_per_mb": 1000 * cpu / 1e9 / (total / MB) if total else None,
        "core_percent_per_line": 100 * cpu / 1e9 / seconds / lines,
        "wakeups_per_s_per_line": wakeups / seconds / lines,
        "pss_kib_mean": statistics.mean(pss), "pss_kib_max": max(pss),
        "backlog_max": max(backlog), "readback": sum(readback),
        "bad_exits": bad_exits,
    }


# --- the console server's return against a local device's ------------------

def listening(port):
    """True while something listens on 127.0.0.1:PORT (/proc/net/tcp: no
    probe connection, which ser2net would take for a client)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        return any(f[1] == want and f[3] == "0A" for f in (line.split() for line in table))


def free_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Device:
    """A pty, its slave held raw by the bench; behind a symbolic link when
    given one, so it can be pulled and plugged like a USB adapter."""

    def __init__(self, link=None):
        self.link = link
        self.master = self.slave = None

    def plug(self):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        tty.setraw(self.slave)
        if self.link:
            staging = self.link + ".new"
            os.symlink(os.ttyname(self.slave), staging)
            os.replace(staging, self.link)

    def pull(self):
        if self.link and os.path.lexists(self.link):
            os.unlink(self.link)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def path(self):
        return self.link or os.ttyname(self.slave)

    def write(self, data):
        try:
            os.write(self.master, data)
            return True
        except BlockingIOError:
            return False

    def drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except (BlockingIOError, OSError):
            pass


class Ser2net:
    def __init__(self, directory, device):
        self.port = free_port()
        self.config = os.path.join(directory, "ser2net.yaml")
        with open(self.config, "w") as config:
            config.write(f"connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                         f"  connector: serialdev,{device},9600n81,local\n")
        self.process = None

    def start(self):
        """Starts it; returns the moment it listens."""
        self.process = PROCESSES.start(["ser2net", "-n", "-c", self.config, "-d"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port), 10, "ser2net to listen", interval=0.0005)
        return time.monotonic()

    def stop(self):
        if self.process is not None:
            PROCESSES.end(self.process)
            self.process = None


def start_sorvel(binary, directory, device):
    journal = open(os.path.join(directory, "journal.log"), "wb")
    with journal:
        return PROCESSES.start([binary, "--no-screen", "--file", "capture.bin", "--line", "COM1:9600,n,8,1",
                                "--com1", device], cwd=directory, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=journal)


class Probes:
    """Numbered probe lines ("P000123\\n") onto a device every millisecond,
    until one reaches the capture file: the return time, and which of those
    written once the line could carry them never arrived."""

    def __init__(self, capture):
        self.capture = capture
        self.number = 0

    def run(self, device, since, carrying):
        """`since`: the moment of the return; `carrying()`: True once bytes
        written reach the far end (the server holds the device open)."""
        start_size = size_of(self.capture)
        counted = []
        first = None
        end_of_tail = None
        while True:
            now = time.monotonic()
            if first is None and size_of(self.capture) > start_size:
                first = now - since
                end_of_tail = now + 0.1  # a tenth of a second more, then the count
            if end_of_tail is not None and now >= end_of_tail:
                break
            if now - since > RETURN_TIMEOUT:
                break
            self.number += 1
            if device.write(b"P%06d\n" % self.number) and carrying():
                counted.append(self.number)
            device.drain()
            time.sleep(PROBE_PERIOD)
        wait_until(lambda: self._settled(), 5, "the capture to settle", interval=0.05)
        with open(self.capture, "rb") as capture:
            capture.seek(start_size)
            arrived = {int(line[1:]) for line in capture.read().split(b"\n") if line[:1] == b"P" and len(line) == 7}
        lost = sum(1 for n in counted if n not in arrived)
        return (math.inf if first is None else first), lost

    def _settled(self):
        before = size_of(self.capture)
        time.sleep(0.2)
        return size_of(self.capture) == before


def holds(pid, path):
    """A test that turns true, and stays so, once the process holds PATH
    open: from then on what is written onto the line reaches it."""
    seen = []

    def test():
        if not seen and has_open(pid, path):
            seen.append(True)
        return bool(seen)
    return test


def server_returns(binary, restarts, work, rng):
    directory = str(work / "server")
    os.mkdir(directory)
    device = Device()
    device.plug()
    server = Ser2net(directory, os.ttyname(device.slave))
    sorvel = None
    results = []
    try:
        server.start()
        sorvel = start_sorvel(binary, directory, f"rfc2217://127.0.0.1:{server.port}")
        journal = Path(directory, "journal.log")
        wait_until(lambda: b"event=capture" in journal.read_bytes(), 30, "sorvel's capture through ser2net")
        probes = Probes(os.path.join(directory, "capture.bin"))
        probes.run(device, time.monotonic(), lambda: True)
        for restart in range(restarts):
            server.stop()
            time.sleep(rng.uniform(0.3, 1.5))
            tty.setraw(device.slave)
            termios.tcflush(device.slave, termios.TCIFLUSH)
            back = server.start()
            latency, lost = probes.run(device, back, holds(server.process.pid, os.ttyname(device.slave)))
            results.append((latency, lost))
            progress(f"  server restart {restart + 1}/{restarts}: {latency * 1000:.1f} ms, {lost} probes lost")
    finally:
        if sorvel is not None:
            PROCESSES.end(sorvel)
        server.stop()
        device.pull()
    return results


def local_returns(binary, restarts, work, rng):
    directory = str(work / "local")
    os.mkdir(directory)
    device = Device(os.path.join(directory, "ttyUSB0"))
    device.plug()
    sorvel = None
    results = []
    try:
        sorvel = start_sorvel(binary, directory, device.link)
        journal = Path(directory, "journal.log")
        wait_until(lambda: b"event=capture" in journal.read_bytes(), 30, "sorvel's capture of the device")
        probes = Probes(os.path.join(directory, "capture.bin"))
        probes.run(device, time.monotonic(), lambda: True)
        for restart in range(restarts):
            device.pull()
            time.sleep(rng.uniform(0.3, 1.5))
            device.plug()
            back = time.monotonic()
            latency, lost = probes.run(device, back, holds(sorvel.pid, os.ttyname(device.slave)))
            results.append((latency, lost))
            progress(f"  device return {restart + 1}/{restarts}: {latency * 1000:.1f} ms, {lost} probes lost")
    finally:
        if sorvel is not None:
            PROCESSES.end(sorvel)
        device.pull()
    return results


def percentile(sorted_values, fraction):
    """Nearest rank."""
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def return_figures(results):
    ms = sorted(latency * 1000 for latency, _ in results)
    return {"returns": len(ms), "min_ms": ms[0], "median_ms": statistics.median(ms),
            "p99_ms": percentile(ms, 0.99), "probes_lost_per_return": statistics.mean(lost for _, lost in results)}


# --- the tables --------------------------------------------------------------

def number(value, digits=0):
    if value is None:
        return ""
    return f"{value:,.{digits}f}"


def ratio(value, floor):
    if value is None or not floor:
        return ""
    return f"{value / floor:.2f}"


def cell_rows(results):
    """Markdown rows of the cells, each tool's figures beside the floors of
    the same cell."""
    rows = []
    by_cell = {}
    for result in results:
        by_cell.setdefault((result["lines"], result["speed"]), []).append(result)
    for (lines, speed), cell in by_cell.items():
        floors = {r["tool"]: r.get("cpu_ms_per_mb") for r in cell if "left_out" not in r}
        for r in cell:
            if "left_out" in r:
                rows.append([str(lines), f"{speed:,}", r["tool"], f"left out: {r['left_out']}"] + [""] * 8)
                continue
            exact = f"{r['exact_lines']}/{lines}"
            rows.append([str(lines), f"{speed:,}", r["tool"], exact, number(r["bytes"] / MB, 2),
                         number(r["cpu_ms_per_mb"], 1), ratio(r["cpu_ms_per_mb"], floors.get("cat")),
                         ratio(r["cpu_ms_per_mb"], floors.get("picocom")), number(r["core_percent_per_line"], 2),
                         number(r["wakeups_per_s_per_line"], 1), number(r["pss_kib_mean"]),
                         number(r["backlog_max"])])
    return rows


def cell_notes(results):
    """What the table's columns do not show: a capture that differs, an end
    that was not clean, bytes a tool sent onto its line."""
    notes = []
    for r in results:
        if "left_out" in r:
            continue
        where = f"{r['lines']} lines at {r['speed']:,} bit/s, {r['tool']}"
        if r["first_difference"]:
            notes.append(f"- {where}: a capture {r['first_difference']}")
        if r["bad_exits"]:
            notes.append(f"- {where}: exit statuses {r['bad_exits']} (None: killed after {STOP_SECONDS:.0f} s)")
        if r["readback"]:
            notes.append(f"- {where}: {r['readback']} bytes sent onto the lines")
    return notes


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def return_table(returns):
    header = ["return", "n", "min ms", "median ms", "p99 ms", "probes lost per return"]
    rows = []
    for name, figures in returns.items():
        if "failed" in figures:
            rows.append([name, f"failed: {figures['failed']}", "", "", "", ""])
            continue
        rows.append([name, str(figures["returns"]), number(figures["min_ms"], 1), number(figures["median_ms"], 1),
                     number(figures["p99_ms"], 1), number(figures["probes_lost_per_return"], 1)])
    return markdown(header, rows)


# --- the run -----------------------------------------------------------------

def int_list(text):
    return [int(item.replace("_", "").replace(",", "")) for item in text.split(",") if item]


def joined_sorvel_args(argv):
    """`--sorvel-args --timing` as `--sorvel-args=--timing`: a value that
    begins with a dash would otherwise be taken for an option of the bench."""
    joined = list(argv)
    for i, arg in enumerate(joined[:-1]):
        if arg == "--sorvel-args":
            joined[i:i + 2] = [f"--sorvel-args={joined[i + 1]}"]
            break
    return joined


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="build", help="where sorvel and bench/rack_feed are")
    parser.add_argument("--sorvel", help="the sorvel binary (default BUILD/sorvel)")
    parser.add_argument("--rack-feed", help="the feeder (default BUILD/bench/rack_feed)")
    parser.add_argument("--lines", type=int_list, default=[1, 16, 48],
                        help="lines at once, e.g. 1,16,48 ('' measures only the returns)")
    parser.add_argument("--speeds", type=int_list, default=[9600, 115200, 921600, 4000000],
                        help="bit/s, e.g. 9600,115200")
    parser.add_argument("--tools", default="sorvel,cat,tio,picocom", help="any of sorvel,cat,tio,picocom")
    parser.add_argument("--seconds", type=float, default=8.0, help="feed per tool and cell (default 8)")
    parser.add_argument("--chunk-ms", type=int, default=10, help="the feed's chunk (default 10 ms)")
    parser.add_argument("--sorvel-args", default="",
                        help="extra arguments: sorvel runs both without and with them, as two tools")
    parser.add_argument("--restarts", type=int, default=20,
                        help="console server restarts and device returns (default 20; 0 leaves them out)")
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: 1 and 16 lines at 115200 and 4000000 bit/s, 3 s each, 3 returns")
    parser.add_argument("--json", help="every figure, machine-readable, into this file")
    parser.add_argument("--keep-temp", action="store_true")
    args = parser.parse_args(joined_sorvel_args(sys.argv[1:]))
    if args.quick:
        args.lines, args.speeds, args.seconds, args.restarts = [1, 16], [115200, 4000000], 3.0, 3
    build = Path(args.build_dir)
    args.sorvel = os.path.abspath(args.sorvel or build / "sorvel")
    args.rack_feed = os.path.abspath(args.rack_feed or build / "bench" / "rack_feed")
    if not os.access(args.rack_feed, os.X_OK):
        parser.error(f"{args.rack_feed} is not built (cmake --build {build} --target rack_feed)")
    if args.seconds <= 0 or args.chunk_ms <= 0 or args.restarts < 0:
        parser.error("--seconds, --chunk-ms must be positive and --restarts not negative")
    return args


def tools_for(args):
    known = {"cat": Cat(), "tio": Tio(), "picocom": Picocom()}
    tools = []
    for name in args.tools.split(","):
        if name == "sorvel":
            tools.append(Sorvel(args.sorvel, [], "sorvel"))
            if args.sorvel_args:
                tools.append(Sorvel(args.sorvel, shlex.split(args.sorvel_args), f"sorvel {args.sorvel_args}"))
        elif name in known:
            tools.append(known[name])
        else:
            raise SystemExit(f"rack_bench: unknown tool {name}")
    return tools


def run(args, work):
    report = {"started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "seconds": args.seconds,
              "chunk_ms": args.chunk_ms, "sorvel_args": args.sorvel_args, "load_before": os.getloadavg()[0],
              "cells": [], "returns": {}}
    failed = False
    for lines in args.lines:
        for speed in args.speeds:
            for tool in tools_for(args):
                why = tool.available()
                if why is None:
                    progress(f"{lines} lines at {speed} bit/s: {tool.name}")
                    try:
                        result = measure(tool, lines, speed, args, work)
                    except BenchError as error:
                        why = str(error)
                if why is not None:
                    progress(f"{lines} lines at {speed} bit/s: {tool.name} left out: {why}")
                    report["cells"].append({"lines": lines, "speed": speed, "tool": tool.name, "left_out": why})
                    failed = failed or tool.name.startswith("sorvel")
                    continue
                if result["exact_lines"] != lines or (tool.name.startswith("sorvel") and result["bad_exits"]):
                    failed = True
                report["cells"].append(result)
    rng = random.Random(args.seed)
    if args.restarts:
        phases = [("local device replugged", local_returns)]
        if shutil.which("ser2net"):
            phases.append(("console server (ser2net) restarted", server_returns))
        else:
            report["returns"]["console server (ser2net) restarted"] = {"failed": "ser2net is not installed"}
            failed = True
        for name, phase in phases:
            progress(name)
            try:
                report["returns"][name] = return_figures(phase(args.sorvel, args.restarts, work, rng))
            except BenchError as error:
                report["returns"][name] = {"failed": str(error)}
                failed = True
    report["load_after"] = os.getloadavg()[0]
    return report, failed


def main():
    args = parse_args()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, end_on_signal)
    work = Path(tempfile.mkdtemp(prefix="sorvel-rack-bench-"))
    began = time.monotonic()
    try:
        report, failed = run(args, work)
    except KeyboardInterrupt:
        progress("rack_bench: interrupted; every process it started is ended")
        return 130
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)  # a second Ctrl-C does not cut the clean-up short
        PROCESSES.end_all()
        if args.keep_temp:
            progress(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    report["run_seconds"] = round(time.monotonic() - began, 1)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
    print(f"Rack bench {report['started']}: {args.seconds:g} s feed per tool and cell in {args.chunk_ms} ms chunks; "
          f"load average {report['load_before']:.1f} before, {report['load_after']:.1f} after; "
          f"run {report['run_seconds']:.0f} s. MB = 10^6 bytes; exact = lines whose capture is byte for byte "
          "what was sent; backlog = most bytes due that the line had not yet taken (0: the reader kept pace).\n")
    tables = []
    if report["cells"]:
        tables.append(markdown(COLUMNS, cell_rows(report["cells"])))
        notes = cell_notes(report["cells"])
        if notes:
            tables.append("\n".join(notes))
    if report["returns"]:
        tables.append(return_table(report["returns"]))
    print("\n\n".join(tables))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
