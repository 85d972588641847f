#!/usr/bin/env python3
"""Capture benchmark: sorvel side by side with the floors of any capture.

Feeds a pty line (bench/line_sim) to four readers in turn and prints one
table: sorvel in tmux (answering its dialogue), picocom in tmux logging to a
file (an interactive peer), `cat` after `stty raw -echo` on the same kind of
line, and the bare one-byte write(2) loop (bench/one_byte_write).  Every figure comes from the same run, so compare the
columns, not the absolute numbers: these machines are shared and noisy.

See bench/README.md for what each row means.  Not run by ctest.
"""

import argparse
import copy
import json
import math
import os
import random
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

from proc_figures import BenchError, cpu_ns, load_average, peak_rss_kib, switches, write_counts

REPO = Path(__file__).resolve().parent.parent
MB = 1_000_000
SEPARATOR_ROW = "-" * 79
FILE_PROMPT = "tiedostoon :"
SETTINGS_PROMPT = "portista:"
F1_KEY_HEX = ["1b", "4f", "50"]  # ESC O P
POLL_INTERVAL = 0.005
STALL_SECONDS = 20.0  # a capture file that stops growing this long has stalled
LATENCY_CHARS = [chr(c) for c in range(33, 127)]  # 94 distinct printable bytes
HIGHEST_STANDARD_SPEED = 9600  # sorvel needs --high-speed above it

SUBJECT_NAMES = ["sorvel", "picocom", "cat", "one_byte_write"]
SUBJECT_TITLES = {"sorvel": "sorvel", "picocom": "picocom", "cat": "cat (raw)",
                  "one_byte_write": "1-byte write"}
PICOCOM_QUIT_HEX = ["01", "18"]  # C-a C-x: leave without resetting the line




class Deadline:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end


def wait_until(predicate, seconds, what):
    deadline = Deadline(seconds)
    while True:
        value = predicate()
        if value:
            return value
        if deadline.passed():
            raise BenchError(f"timed out after {seconds:.0f} s waiting for {what}")
        time.sleep(0.02)


# --- /proc figures -----------------------------------------------------------

class Sample:
    """CPU and wake-ups of a process at one moment."""

    def __init__(self, pid):
        self.time = time.monotonic()
        self.cpu = cpu_ns(pid)
        self.wakeups = switches(pid)
        self.writes = write_counts(pid)
        self.load = load_average()


# --- processes and temp files we own ----------------------------------------

class Cleanup:
    """Everything the run started or made, undone in reverse order."""

    def __init__(self):
        self.actions = []

    def add(self, action):
        self.actions.append(action)
        return action

    def mark(self):
        return len(self.actions)

    def run(self, down_to=0):
        """Undoes what was added since mark() returned down_to."""
        while len(self.actions) > down_to:
            action = self.actions.pop()
            try:
                action()
            except Exception as error:  # cleanup must go on past one failure
                print(f"cleanup: {error}", file=sys.stderr)


CLEANUP = Cleanup()


def stop_process(process, grace=3.0):
    if process.poll() is not None:
        return process.returncode
    process.terminate()
    try:
        return process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait(timeout=grace)


def close_stdin_and_stop(process):
    """Closes what we feed the process (it may have stopped reading) and ends it."""
    if process.stdin and not process.stdin.closed:
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
    stop_process(process)


class LineSim:
    """One bench/line_sim process: the far end of one pty line."""

    def __init__(self, exe, args, log_path):
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [str(exe), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log, bufsize=0)
        CLEANUP.add(self.close)
        self.buffer = b""
        self.values = {}
        self.slave = self.wait_for("slave", 10)

    def _read_lines(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 4096)
        if not chunk:
            raise BenchError("line_sim ended early (see its log)")
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            for field in line.decode().split():
                key, _, value = field.partition("=")
                self.values[key] = value
        return True

    def wait_for(self, key, seconds):
        deadline = Deadline(seconds)
        while key not in self.values:
            if deadline.passed():
                raise BenchError(f"line_sim did not report {key} within {seconds:.0f} s")
            self._read_lines(deadline.left())
        return self.values[key]

    def poll(self):
        """Takes whatever line_sim has reported so far, without waiting."""
        while self._read_lines(0):
            pass

    def go(self):
        self.process.stdin.write(b"go\n")

    def send(self, data):
        self.process.stdin.write(data)

    def finish(self):
        """Ends the hold and returns the bytes read back from the master."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            readback = int(self.wait_for("readback", 10))
        finally:
            stop_process(self.process)
        return readback, self.values.get("readback_head", "")

    def close(self):
        close_stdin_and_stop(self.process)
        self.log.close()


def line_is_raw(slave):
    """True once the reader has switched echo and line editing off."""
    fd = os.open(slave, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        lflag = termios.tcgetattr(fd)[3]
    finally:
        os.close(fd)
    return not (lflag & (termios.ICANON | termios.ECHO))


# --- tmux --------------------------------------------------------------------

def tmux_env():
    env = dict(os.environ)
    for name in ("LC_ALL", "LC_CTYPE", "TMUX", "TMUX_PANE"):
        env.pop(name, None)
    env["LANG"] = "C.UTF-8"
    return env


class Tmux:
    """A private tmux server with one 80x25 session and no status line.

    The pane runs `tmux wait-for GATE; COMMAND; echo $? > STATUS`: the gate
    holds the command until the options are set, and the shell records the
    exit status itself (tmux does not always reap a pane's process at once)."""

    counter = 0

    def __init__(self):
        Tmux.counter += 1
        self.socket = f"sorvel-bench-{os.getpid()}-{Tmux.counter}"
        self.session = "bench"
        self.status_path = None
        self.socket_path = None
        CLEANUP.add(self.kill)

    def run(self, *args, timeout=10):
        result = subprocess.run(["tmux", "-L", self.socket, *args], env=tmux_env(),
                                capture_output=True, encoding="utf-8", errors="replace",
                                timeout=timeout)
        if result.returncode != 0:
            raise BenchError(f"tmux {args[0]}: {result.stderr.strip()}")
        return result.stdout

    def start(self, command, cwd, program):
        """Runs command in the pane; returns the pid of its `program` process."""
        gate = f"go-{self.socket}"
        self.status_path = Path(cwd) / ".exit_status"
        wrapper = "tmux wait-for {0}; {1}; echo $? > {2}".format(
            gate, command, shlex.quote(str(self.status_path)))
        self.run("-f", "/dev/null", "new-session", "-d", "-s", self.session,
                 "-x", "80", "-y", "25", "-c", str(cwd), wrapper)
        self.socket_path = self.run("display-message", "-p", "#{socket_path}").strip()
        self.run("set", "-g", "status", "off", ";",
                 "set", "-g", "window-size", "manual", ";",
                 "wait-for", "-S", gate)
        shell_pid = int(self.display("#{pane_pid}"))
        return wait_until(lambda: child_running(shell_pid, program), 10,
                          f"{Path(program).name} to start in the pane")

    def display(self, fmt):
        return self.run("display-message", "-p", "-t", self.session, fmt).strip()

    def screen_rows(self):
        return self.run("capture-pane", "-p", "-t", self.session).split("\n")

    def row(self, number):
        rows = self.screen_rows()
        return rows[number - 1] if len(rows) >= number else ""

    def send_hex(self, *codes):
        self.run("send-keys", "-t", self.session, "-H", *codes)

    def send_text(self, text):
        self.run("send-keys", "-t", self.session, "-l", text)

    def exit_status(self, seconds):
        def recorded_status():
            try:
                text = self.status_path.read_text().strip()
            except FileNotFoundError:
                return None
            return describe_status(int(text)) if text else None
        try:
            return wait_until(recorded_status, seconds, "the program to end")
        except BenchError as error:
            screen = "\n".join(self.screen_rows())
            raise BenchError(f"{error}; screen:\n{screen}")

    def control_client(self):
        return ControlClient(self)

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=tmux_env(),
                       capture_output=True, timeout=10)
        if self.socket_path:  # the server leaves its socket file behind
            Path(self.socket_path).unlink(missing_ok=True)
            self.socket_path = None


def describe_status(status):
    """A shell's $?: 128 + n for a program that signal n ended."""
    if status > 128:
        try:
            return signal.Signals(status - 128).name
        except ValueError:
            pass
    return str(status)


def child_running(parent_pid, program):
    """The pid of parent_pid's child that runs `program` (after its exec)."""
    try:
        children = Path(f"/proc/{parent_pid}/task/{parent_pid}/children").read_text().split()
    except FileNotFoundError:
        raise BenchError("the pane's shell is gone")
    wanted = str(Path(program).resolve())
    for child in children:
        try:
            exe = os.readlink(f"/proc/{child}/exe")
            args = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        # A script shows its interpreter as exe and its own path in the arguments.
        if exe == wanted or wanted.encode() in args:
            return int(child)
    return None


class EscapeStripper:
    """Keeps the text of terminal output and drops its control sequences,
    carrying a sequence cut between two notifications over to the next."""

    def __init__(self):
        self.carry = b""

    def feed(self, data):
        data = self.carry + data
        self.carry = b""
        text = bytearray()
        i = 0
        while i < len(data):
            byte = data[i]
            if byte != 0x1B:
                if byte >= 0x20:
                    text.append(byte)
                i += 1
                continue
            end = self._sequence_end(data, i)
            if end is None:
                self.carry = data[i:]
                break
            i = end
        return bytes(text)

    @staticmethod
    def _sequence_end(data, start):
        if start + 1 >= len(data):
            return None
        kind = data[start + 1]
        if kind == ord("["):  # CSI: parameters, then one final byte 0x40..0x7E
            for j in range(start + 2, len(data)):
                if 0x40 <= data[j] <= 0x7E:
                    return j + 1
            return None
        if kind == ord("]"):  # OSC: up to BEL or ESC backslash
            for j in range(start + 2, len(data)):
                if data[j] == 0x07:
                    return j + 1
                if data[j] == 0x1B and j + 1 < len(data) and data[j + 1] == ord("\\"):
                    return j + 2
            return None
        if kind in b"()*+#%":  # charset and similar: one more byte
            return start + 3 if start + 2 < len(data) else None
        return start + 2


def decode_control_output(value):
    """tmux control mode writes bytes below 32 and backslash as \\ooo."""
    out = bytearray()
    i = 0
    while i < len(value):
        if value[i] == ord("\\") and i + 4 <= len(value) and value[i + 1:i + 4].isdigit():
            out.append(int(value[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(value[i])
            i += 1
    return bytes(out)


class ControlClient:
    """`tmux -C attach`: the pane's output arrives as %output notifications,
    stamped on arrival, so the screen never has to be polled."""

    def __init__(self, tmux):
        self.process = subprocess.Popen(
            ["tmux", "-L", tmux.socket, "-C", "attach", "-t", tmux.session],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=tmux_env(), bufsize=0)
        CLEANUP.add(self.close)
        self.buffer = b""
        self.stripper = EscapeStripper()
        self._wait_attached()

    def _wait_attached(self):
        deadline = Deadline(10)
        while not deadline.passed():
            for line in self._lines(deadline.left()):
                if line.startswith(b"%session-changed") or line.startswith(b"%end"):
                    return
        raise BenchError("control client did not attach")

    def _lines(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            return []
        chunk = os.read(self.process.stdout.fileno(), 65536)
        if not chunk:
            raise BenchError("control client ended")
        self.buffer += chunk
        *lines, self.buffer = self.buffer.split(b"\n")
        return lines

    def pane_text(self, timeout):
        """Text the pane printed within timeout, escapes removed."""
        text = b""
        for line in self._lines(timeout):
            if line.startswith(b"%output "):
                _, _, value = line.split(b" ", 2)
                text += self.stripper.feed(decode_control_output(value))
        return text

    def drain(self, quiet_seconds):
        deadline = Deadline(quiet_seconds)
        while not deadline.passed():
            self.pane_text(deadline.left())

    def close(self):
        close_stdin_and_stop(self.process)


# --- the three readers of the line -------------------------------------------

class Subject:
    """A reader of the line that captures into capture_path."""

    shows_echo = False

    def __init__(self, config, workdir):
        self.config = config
        self.workdir = workdir
        self.capture_path = workdir / "capture.bin"
        self.pid = None

    def start(self, slave):
        raise NotImplementedError

    def stop(self):
        raise NotImplementedError

    def start_echo(self, slave):
        raise BenchError("shows no echo")


class PaneSubject(Subject):
    """A reader that runs in a tmux pane, draws its echo there and quits on
    the keys in quit_keys."""

    shows_echo = True
    quit_keys = ()

    def stop(self):
        self.tmux.send_hex(*self.quit_keys)
        status = self.tmux.exit_status(10)
        self.tmux.kill()
        return status

    def start_echo(self, slave):
        self.start(slave)
        return self.tmux


class SorvelSubject(PaneSubject):
    quit_keys = F1_KEY_HEX

    def start(self, slave):
        self.tmux = Tmux()
        self.pid = self._launch(slave)
        self.capture_path = self.workdir / "sorvel.dat"
        self._answer_dialogue()

    def _launch(self, slave):
        command = "env SORVEL_COM1={} LANG=C.UTF-8 {}".format(
            shlex.quote(slave), shlex.quote(str(self.config.sorvel)))
        if self.config.baud > HIGHEST_STANDARD_SPEED:
            command += " --high-speed"
        return self.tmux.start(command, self.workdir, self.config.sorvel)

    def _wait_row(self, number, predicate, what):
        try:
            wait_until(lambda: predicate(self.tmux.row(number)), 15, what)
        except BenchError:
            screen = "\n".join(self.tmux.screen_rows())
            raise BenchError(f"sorvel never showed {what}; screen:\n{screen}")

    def _answer_dialogue(self):
        self._wait_row(10, lambda row: FILE_PROMPT in row, "the file-name prompt")
        self.tmux.send_hex("0d")  # Enter: sorvel.dat in the working directory
        self._wait_row(11, lambda row: SETTINGS_PROMPT in row, "the settings prompt")
        self.tmux.send_text(f"COM1:{self.config.baud},n,8,1")
        self.tmux.send_hex("0d")
        self._wait_row(12, lambda row: row.startswith(SEPARATOR_ROW), "the separator row")



class PicocomSubject(PaneSubject):
    """picocom on the raw line in a tmux pane, logging what arrives to the
    capture file: the line is put in raw mode first, as for cat, and picocom
    is told to leave it as it is (no init, no reset, no lock file)."""

    quit_keys = PICOCOM_QUIT_HEX

    def start(self, slave):
        self.tmux = Tmux()
        command = "stty raw -echo < {0} && {1} -q --noinit --noreset --nolock -g {2} {0}".format(
            shlex.quote(slave), shlex.quote(str(self.config.picocom)),
            shlex.quote(str(self.capture_path)))
        self.pid = self.tmux.start(command, self.workdir, self.config.picocom)
        # picocom opens its log after the line: once the file exists it reads.
        wait_until(lambda: self.capture_path.exists(), 10, "picocom to open its log file")



class CatSubject(Subject):
    tmux = None

    def start(self, slave):
        line = os.open(slave, os.O_RDONLY | os.O_NOCTTY)
        try:
            subprocess.run(["stty", "raw", "-echo"], stdin=line, check=True, timeout=10)
            self.output = open(self.capture_path, "ab")
            self.process = subprocess.Popen(["cat"], stdin=line, stdout=self.output)
        finally:
            os.close(line)
        CLEANUP.add(lambda: stop_process(self.process))
        self.pid = self.process.pid

    def stop(self):
        if self.tmux:
            return self._stop_pane()
        status = stop_process(self.process)
        self.output.close()
        return "SIGTERM" if status == -signal.SIGTERM else str(status)

    def start_echo(self, slave):
        """cat writing straight to a tmux pane: the floor of any echo."""
        self.tmux = Tmux()
        command = "stty raw -echo < {0} && cat < {0}".format(shlex.quote(slave))
        self.pid = self.tmux.start(command, self.workdir, shutil.which("cat"))
        wait_until(lambda: line_is_raw(slave), 10, "cat to put the line in raw mode")
        return self.tmux

    def _stop_pane(self):
        os.kill(self.pid, signal.SIGTERM)
        status = self.tmux.exit_status(10)
        self.tmux.kill()
        return status


class OneByteWriteSubject(Subject):
    def start(self, slave):
        self.process = subprocess.Popen([str(self.config.one_byte_write), slave,
                                         str(self.capture_path)])
        CLEANUP.add(lambda: stop_process(self.process))
        self.pid = self.process.pid
        wait_until(lambda: line_is_raw(slave) or self.process.poll() is not None, 10,
                   "one_byte_write to put the line in raw mode")
        if self.process.poll() is not None:
            raise BenchError(f"one_byte_write ended with {self.process.returncode}")

    def stop(self):
        return str(stop_process(self.process))


SUBJECT_CLASSES = {"sorvel": SorvelSubject, "picocom": PicocomSubject, "cat": CatSubject,
                   "one_byte_write": OneByteWriteSubject}


# --- comparing what was sent with what was captured --------------------------

def compare_files(sent_path, captured_path):
    """Returns (captured size, first differing offset or None)."""
    if not captured_path.exists():
        return 0, 0
    captured_size = captured_path.stat().st_size
    with open(sent_path, "rb") as sent, open(captured_path, "rb") as captured:
        offset = 0
        while True:
            a = sent.read(1 << 20)
            b = captured.read(1 << 20)
            if a != b:
                for i, (x, y) in enumerate(zip(a, b)):
                    if x != y:
                        return captured_size, offset + i
                return captured_size, offset + min(len(a), len(b))
            if not a:
                return captured_size, None
            offset += len(a)


def file_size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def wait_for_capture(sim, path, stall_seconds):
    """Polls the capture file until it holds every byte line_sim sent; returns
    the moment it did.  A file that stops growing for stall_seconds has
    stalled (the reader stopped taking bytes, or lost some)."""
    last_size, last_growth = -1, time.monotonic()
    while True:
        sim.poll()
        size = file_size(path)
        now = time.monotonic()
        if "sent" in sim.values and size >= int(sim.values["sent"]):
            return now
        if size != last_size:
            last_size, last_growth = size, now
        elif now - last_growth > stall_seconds:
            sent = sim.values.get("sent", "?")
            raise BenchError(f"capture stalled at {size} of {sent} bytes")
        time.sleep(POLL_INTERVAL)


# --- phases ------------------------------------------------------------------

class Phase:
    """One line_sim feed read by one subject, with the subject's figures."""

    def __init__(self, config, name, subject_name):
        self.config = config
        self.cleanup_mark = CLEANUP.mark()
        self.workdir = Path(tempfile.mkdtemp(prefix=f"{name}-{subject_name}-", dir=config.tempdir))
        self.subject = SUBJECT_CLASSES[subject_name](config, self.workdir)
        self.result = {}

    def line(self, args):
        return LineSim(self.config.line_sim, args, self.workdir / "line_sim.log")

    def finish(self, sim):
        self.result["peak_rss_kib"] = peak_rss_kib(self.subject.pid)
        self.result["exit"] = self.subject.stop()
        self.result["readback"], head = sim.finish()
        if head:
            self.result["readback_head"] = head

    def cleanup(self):
        """Ends what this phase started, even when it failed half-way, so
        that nothing of it runs on into the next phase."""
        CLEANUP.run(self.cleanup_mark)
        if not self.config.keep_temp:
            shutil.rmtree(self.workdir, ignore_errors=True)


def measure_feed(config, name, subject_name, sim_args):
    """Feeds the line after the subject is ready; returns the figures from
    'go' to the last byte in the capture file."""
    phase = Phase(config, name, subject_name)
    try:
        sent_path = phase.workdir / "sent.bin"
        sim = phase.line([*sim_args, "--sent", str(sent_path), "--wait-go", "--hold"])
        phase.subject.start(sim.slave)
        before = Sample(phase.subject.pid)
        sim.go()
        done_at = wait_for_capture(sim, phase.subject.capture_path, STALL_SECONDS)
        after = Sample(phase.subject.pid)
        sent = int(sim.values["sent"])
        captured, first_difference = compare_files(sent_path, phase.subject.capture_path)
        seconds = done_at - before.time
        phase.result.update(
            sent=sent, captured=captured, identical=first_difference is None and captured == sent,
            first_difference=first_difference, seconds=seconds,
            mb_per_s=sent / MB / seconds,
            cpu_ms_per_mb=(after.cpu - before.cpu) / 1e6 / (sent / MB),
            wakeups_per_s=(after.wakeups - before.wakeups) / seconds,
            backlog_max=int(sim.values.get("backlog_max", 0)))
        phase.result.update(echo_figures(phase.subject, before, after, sent, seconds))
        phase.finish(sim)
        return phase.result
    finally:
        phase.cleanup()


def echo_figures(subject, before, after, captured, seconds):
    """The screen's frames per second while the feed ran, and the machine's
    load around it.  sorvel writes each captured byte with its own write(2),
    so its other write calls are the frames it sent to the terminal."""
    figures = {"load_before": before.load, "load_after": after.load}
    if subject.shows_echo and before.writes and after.writes:
        # The capture file gets one write per run of the handler, not one per
        # byte, so the calls are counted whole: the file's and the terminal's.
        calls = after.writes[0] - before.writes[0]
        terminal_bytes = after.writes[1] - before.writes[1] - captured
        figures.update(write_calls_per_s=calls / seconds, terminal_bytes_per_s=terminal_bytes / seconds)
    return figures


def measure_burst(config, subject_name):
    return measure_feed(config, "burst", subject_name,
                        ["--fast", "--pattern", "random", "--seed", str(config.seed),
                         "--bytes", str(config.burst_bytes)])


def measure_paced(config, subject_name):
    return measure_feed(config, "paced", subject_name,
                        ["--baud", str(config.baud), "--chunk-ms", str(config.chunk_ms),
                         "--seconds", str(config.paced_seconds), "--pattern", "all256"])


def measure_idle(config, subject_name):
    phase = Phase(config, "idle", subject_name)
    try:
        sim = phase.line(["--wait-go", "--hold"])
        phase.subject.start(sim.slave)
        time.sleep(1.0)  # let the start-up drawing settle
        before = Sample(phase.subject.pid)
        time.sleep(config.idle_seconds)
        after = Sample(phase.subject.pid)
        seconds = after.time - before.time
        phase.result.update(
            seconds=seconds,
            cpu_percent=(after.cpu - before.cpu) / 1e9 / seconds * 100,
            wakeups_per_s=(after.wakeups - before.wakeups) / seconds)
        phase.finish(sim)
        return phase.result
    finally:
        phase.cleanup()


def measure_latency(config, subject_name):
    """A printable byte onto the line until the pane prints it."""
    phase = Phase(config, "latency", subject_name)
    try:
        sim = phase.line(["--pattern", "stdin"])
        tmux = phase.subject.start_echo(sim.slave)
        client = tmux.control_client()
        client.drain(0.3)
        rng = random.Random(config.seed)
        samples, missed = [], 0
        for index in range(config.latency_samples):
            client.drain(rng.uniform(0.010, 0.040))  # no lock-step with a frame clock
            char = LATENCY_CHARS[index % len(LATENCY_CHARS)].encode()
            sent_at = time.perf_counter()
            sim.send(char)
            deadline = Deadline(1.0)
            while not deadline.passed():
                if char in client.pane_text(deadline.left()):
                    samples.append((time.perf_counter() - sent_at) * 1000)
                    break
            else:
                missed += 1
        client.close()
        if not samples:
            raise BenchError("no echo arrived")
        samples.sort()
        phase.result.update(
            samples=len(samples), missed=missed,
            p50_ms=percentile(samples, 50), p99_ms=percentile(samples, 99),
            max_ms=samples[-1])
        phase.finish(sim)
        return phase.result
    finally:
        phase.cleanup()


def percentile(sorted_values, pct):
    """Nearest rank: the smallest sample with at least pct % at or below it."""
    rank = max(0, min(len(sorted_values) - 1, math.ceil(pct / 100 * len(sorted_values)) - 1))
    return sorted_values[rank]


PHASES = [
    ("burst", measure_burst, SUBJECT_NAMES),
    ("paced", measure_paced, SUBJECT_NAMES),
    ("idle", measure_idle, SUBJECT_NAMES),
    ("latency", measure_latency, ["sorvel", "picocom", "cat"]),
]


def rate_phase_name(rate):
    return f"paced {rate}"


def paced_at(rate):
    """The paced phase at `rate` bit/s for --rates, as long as --rate-seconds."""
    def measure(config, subject_name):
        at_rate = copy.copy(config)
        at_rate.baud = rate
        at_rate.paced_seconds = config.rate_seconds
        return measure_paced(at_rate, subject_name)
    return measure


def selected_phases(config):
    phases = [phase for phase in PHASES if phase[0] in config.phase_list]
    if "rates" in config.phase_list:
        phases += [(rate_phase_name(rate), paced_at(rate), SUBJECT_NAMES) for rate in config.rates]
    return phases


PHASE_NAMES = [phase[0] for phase in PHASES] + ["rates"]


def run_phases(config, subjects, log):
    results = {}
    for phase_name, measure, phase_subjects in selected_phases(config):
        for subject_name in phase_subjects:
            if subject_name not in subjects:
                continue
            log(f"{phase_name}: {subject_name} ...")
            started = time.monotonic()
            try:
                result = measure(config, subject_name)
            except (BenchError, OSError, subprocess.SubprocessError) as error:
                result = {"error": str(error)}
            result["wall_s"] = time.monotonic() - started
            results[(phase_name, subject_name)] = result
            log(f"{phase_name}: {subject_name}: " + summarize(result))
    return results


def summarize(result):
    if "error" in result:
        return "FAILED: " + result["error"].splitlines()[0]
    keys = ["sent", "captured", "identical", "mb_per_s", "cpu_ms_per_mb", "cpu_percent",
            "wakeups_per_s", "p50_ms", "p99_ms", "peak_rss_kib", "readback", "exit"]
    return " ".join(f"{k}={format_value(result[k])}" for k in keys if k in result)


def format_value(value):
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


# --- the table ---------------------------------------------------------------

def cell(results, phase, subject, key, fmt="{:.3g}"):
    result = results.get((phase, subject))
    if result is None:
        return "-"
    if "error" in result:
        return "failed"
    value = result.get(key)
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "NO"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return fmt.format(value)
    return str(value)


def ratio(results, phase, key, top, bottom):
    a = results.get((phase, top), {}).get(key)
    b = results.get((phase, bottom), {}).get(key)
    if a is None or not b:
        return None
    return a / b


def table_rows(config, results):
    burst_mb = config.burst_bytes / MB
    rows = []

    def add(label, key, phase, fmt="{:.3g}", target=""):
        rows.append([label] + [cell(results, phase, s, key, fmt) for s in SUBJECT_NAMES] + [target])

    def add_ratio(label, phase, key, bottom, target):
        value = ratio(results, phase, key, "sorvel", bottom)
        rows.append([label, "-" if value is None else f"{value:.2f}"]
                    + [""] * (len(SUBJECT_NAMES) - 1) + [target])

    add(f"burst {burst_mb:g} MB random: bytes sent", "sent", "burst", "{:d}")
    add("  bytes in capture file", "captured", "burst", "{:d}")
    add("  identical", "identical", "burst", target="yes")
    add("  MB/s, zero loss", "mb_per_s", "burst", "{:.3g}")
    add_ratio("  MB/s ratio to 1-byte write", "burst", "mb_per_s", "one_byte_write", ">= 0.80")
    add("  CPU ms per MB", "cpu_ms_per_mb", "burst", "{:.4g}")
    add(f"paced {config.baud} 8N1 {config.paced_seconds:g} s in {config.chunk_ms} ms chunks: bytes sent",
        "sent", "paced", "{:d}")
    add("  bytes in capture file", "captured", "paced", "{:d}")
    add("  identical", "identical", "paced", target="yes")
    add("  CPU ms per MB", "cpu_ms_per_mb", "paced", "{:.4g}")
    add_ratio("  CPU ratio to cat", "paced", "cpu_ms_per_mb", "cat", "<= 1.7")
    add_ratio("  CPU ratio to picocom", "paced", "cpu_ms_per_mb", "picocom", "<= 0.60")
    add("  wake-ups per s", "wakeups_per_s", "paced", "{:.1f}")
    add(f"idle {config.idle_seconds:g} s, line open: CPU % of a core", "cpu_percent", "idle",
        "{:.4f}", "< 0.01")
    add("  wake-ups per s", "wakeups_per_s", "idle", "{:.2f}", "a few")
    rows.append(["peak RSS (VmHWM) KiB"]
                + [max_over_phases(results, s, "peak_rss_kib") for s in SUBJECT_NAMES]
                + ["<= 4096"])
    add("echo latency p50 ms", "p50_ms", "latency", "{:.2f}")
    add("echo latency p99 ms", "p99_ms", "latency", "{:.2f}", "<= 20")
    add("  samples (missed)", "samples", "latency", "{:d}")
    rows.append(["bytes read back from the line"]
                + [sum_over_phases(results, s, "readback") for s in SUBJECT_NAMES] + ["0"])
    rows.append(["exit status at the end"]
                + [exits_over_phases(results, s) for s in SUBJECT_NAMES] + ["sorvel: 0"])
    fix_missed(rows, results)
    return rows


def fix_missed(rows, results):
    for row in rows:
        if row[0] == "  samples (missed)":
            for column, subject in enumerate(SUBJECT_NAMES, start=1):
                result = results.get(("latency", subject), {})
                if "samples" in result:
                    row[column] = f"{result['samples']} ({result['missed']})"


def over_phases(results, subject, key):
    return [r[key] for (phase, s), r in results.items() if s == subject and key in r]


def max_over_phases(results, subject, key):
    values = over_phases(results, subject, key)
    return str(max(values)) if values else "-"


def sum_over_phases(results, subject, key):
    values = over_phases(results, subject, key)
    return str(sum(values)) if values else "-"


def exits_over_phases(results, subject):
    values = sorted(set(over_phases(results, subject, "exit")))
    return ",".join(values) if values else "-"


def print_table(config, results, out):
    if any(phase in config.phase_list for phase, _, _ in PHASES):
        print_main_table(config, results, out)
    if config.rates and "rates" in config.phase_list:
        print_rates_table(config, results, out)
    failures = [(k, r["error"]) for k, r in results.items() if "error" in r]
    for (phase, subject), error in failures:
        print(f"\n{phase} / {subject} failed: {error}", file=out)


def print_main_table(config, results, out):
    header = ["figure"] + [SUBJECT_TITLES[s] for s in SUBJECT_NAMES] + ["target"]
    rows = [header] + table_rows(config, results)
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for index, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:-1], widths[1:-1])]
        cells.append(row[-1].ljust(widths[-1]))
        print("  ".join(cells).rstrip(), file=out)
        if index == 0:
            print("  ".join("-" * w for w in widths), file=out)


def rates_table_rows(config, results):
    rows = []
    for rate in config.rates:
        phase = rate_phase_name(rate)

        def add(label, key, fmt="{:.3g}", target=""):
            rows.append([label] + [cell(results, phase, s, key, fmt) for s in SUBJECT_NAMES] + [target])

        def add_ratio(label, key, bottom, target=""):
            value = ratio(results, phase, key, "sorvel", bottom)
            rows.append([label, "-" if value is None else f"{value:.2f}"] + [""] * (len(SUBJECT_NAMES) - 1)
                        + [target])

        add(f"paced {rate} 8N1 {config.rate_seconds:g} s: bytes sent", "sent", "{:d}")
        add("  bytes in capture file", "captured", "{:d}")
        add("  identical", "identical", target="yes")
        add("  most bytes due but not taken", "backlog_max", "{:d}")
        add("  CPU ms per MB", "cpu_ms_per_mb", "{:.4g}")
        add_ratio("  CPU ratio to cat", "cpu_ms_per_mb", "cat")
        add_ratio("  CPU ratio to 1-byte write", "cpu_ms_per_mb", "one_byte_write")
        add("  wake-ups per s", "wakeups_per_s", "{:.1f}")
        add("  write(2) calls per s, file + terminal", "write_calls_per_s", "{:.1f}", "<= ~160")
        add("  terminal bytes per s", "terminal_bytes_per_s", "{:.0f}")
        add("  load average before / after", "load_before", "{:.2f}")
        last = rows[-1]
        for column, subject in enumerate(SUBJECT_NAMES, start=1):
            after = results.get((phase, subject), {}).get("load_after")
            if after is not None and last[column] not in ("-", "failed"):
                last[column] += f" / {after:.2f}"
    return rows


def print_rates_table(config, results, out):
    """The paced phases of --rates, one block per rate."""
    header = ["figure"] + [SUBJECT_TITLES[s] for s in SUBJECT_NAMES] + ["target"]
    rows = [header] + rates_table_rows(config, results)
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    print(file=out)
    for index, row in enumerate(rows):
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:-1], widths[1:-1])]
        cells.append(row[-1].ljust(widths[-1]))
        print("  ".join(cells).rstrip(), file=out)
        if index == 0:
            print("  ".join("-" * w for w in widths), file=out)


# --- command line ------------------------------------------------------------

def find_program(explicit, candidates, what):
    if explicit:
        path = Path(explicit)
        if not path.is_file():
            raise SystemExit(f"{what}: {path} not found")
        return path.resolve()
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve()
    return None


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="5 MB burst, 10 s paced, 5 s idle, 200 latency samples")
    parser.add_argument("--build-dir", default=str(REPO / "build"),
                        help="where sorvel and bench/line_sim were built (default: build)")
    parser.add_argument("--sorvel", help="the sorvel binary (default: BUILD/sorvel)")
    parser.add_argument("--line-sim", help="default: BUILD/bench/line_sim")
    parser.add_argument("--one-byte-write", help="default: BUILD/bench/one_byte_write")
    parser.add_argument("--picocom", help="default: picocom on the PATH")
    parser.add_argument("--subjects", default=",".join(SUBJECT_NAMES),
                        help="comma-separated subset of " + ",".join(SUBJECT_NAMES))
    parser.add_argument("--burst-mb", type=float, help="burst size in MB (default 100)")
    parser.add_argument("--paced-seconds", type=float, help="paced stream length (default 60)")
    parser.add_argument("--idle-seconds", type=float, help="idle measurement (default 30)")
    parser.add_argument("--latency-samples", type=int, help="echo samples (default 500)")
    parser.add_argument("--baud", type=int, default=9600, help="paced rate, bit/s (default 9600)")
    parser.add_argument("--chunk-ms", type=int, default=10,
                        help="the paced feed's chunk length, ms (default 10; 1 brings about one byte "
                             "at a time at 9600 bit/s, as a UART without a FIFO)")
    parser.add_argument("--rates", default="",
                        help="comma-separated bit/s: a paced phase at each, sorvel with --high-speed "
                             "above 9600 (e.g. 115200,921600)")
    parser.add_argument("--rate-seconds", type=float, help="length of each --rates phase (default 60)")
    parser.add_argument("--phases", default=",".join(PHASE_NAMES),
                        help="comma-separated subset of " + ",".join(PHASE_NAMES))
    parser.add_argument("--seed", type=int, default=1, help="seed of the random burst")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--keep-temp", action="store_true", help="keep the temp dir")
    args = parser.parse_args(argv)

    quick = args.quick
    args.burst_bytes = int((args.burst_mb or (5 if quick else 100)) * MB)
    args.paced_seconds = args.paced_seconds or (10 if quick else 60)
    args.idle_seconds = args.idle_seconds or (5 if quick else 30)
    args.latency_samples = args.latency_samples or (200 if quick else 500)
    args.rate_seconds = args.rate_seconds or (10 if quick else 60)
    args.rates = [int(rate) for rate in args.rates.split(",") if rate.strip()]
    if not 1 <= args.chunk_ms <= 1000:
        parser.error("--chunk-ms: 1 to 1000")
    if any(rate <= 0 for rate in args.rates):
        parser.error("--rates: every rate must be a positive bit/s")
    args.phase_list = [p.strip() for p in args.phases.split(",") if p.strip()]
    unknown_phases = set(args.phase_list) - set(PHASE_NAMES)
    if unknown_phases:
        parser.error(f"unknown phases: {', '.join(sorted(unknown_phases))}")
    build = Path(args.build_dir)
    args.sorvel = find_program(args.sorvel, [build / "sorvel", build / "capture" / "sorvel"], "sorvel")
    args.line_sim = find_program(args.line_sim, [build / "bench" / "line_sim"], "line_sim")
    args.one_byte_write = find_program(args.one_byte_write, [build / "bench" / "one_byte_write"],
                                       "one_byte_write")
    args.picocom = find_program(args.picocom, [Path(p) for p in [shutil.which("picocom")] if p],
                                "picocom")
    args.subject_list = [s.strip() for s in args.subjects.split(",") if s.strip()]
    unknown = set(args.subject_list) - set(SUBJECT_NAMES)
    if unknown:
        parser.error(f"unknown subjects: {', '.join(sorted(unknown))}")
    if args.line_sim is None:
        parser.error("bench/line_sim not built: cmake --build BUILD --target benchmarks")
    return args


def check_programs(config, log):
    missing = {"sorvel": config.sorvel, "picocom": config.picocom,
               "one_byte_write": config.one_byte_write}
    for name, path in missing.items():
        if name in config.subject_list and path is None:
            log(f"{name}: not found, its column stays empty")
            config.subject_list.remove(name)
    for tool in ("tmux", "stty", "cat"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed")


def end_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def main(argv):
    config = parse_args(argv)
    log = lambda text: print(text, file=sys.stderr, flush=True)
    check_programs(config, log)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, end_on_signal)
    config.tempdir = Path(tempfile.mkdtemp(prefix="sorvel-bench-"))
    if not config.keep_temp:
        CLEANUP.add(lambda: shutil.rmtree(config.tempdir, ignore_errors=True))
    else:
        log(f"temp dir kept: {config.tempdir}")
    try:
        results = run_phases(config, config.subject_list, log)
        print()
        print_table(config, results, sys.stdout)
        if config.json:
            Path(config.json).write_text(json.dumps(
                {f"{phase}/{subject}": r for (phase, subject), r in results.items()}, indent=2))
        failed = any("error" in r for r in results.values())
        return 1 if failed else 0
    finally:
        CLEANUP.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
