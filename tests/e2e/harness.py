"""Runs the real sorvel binary in a private tmux server, with a pty as its serial line.

Each session owns a tmux server on its own socket, a fresh working directory for
the program (where the capture file lands) and a pty whose master the test holds.
Every wait polls with a deadline; a timeout fails with the last screen shown.
"""

import argparse
import contextlib
import errno
import itertools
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
import unittest

ROWS = 25
COLUMNS = 80
POLL_INTERVAL = 0.03
DEFAULT_TIMEOUT = 15.0
BURST_TIMEOUT = 60.0
SKIP_STATUS = 77  # ctest's SKIP_RETURN_CODE for the whole module

# The program's texts as a UTF-8 terminal shows them.
TITLE = " " * 16 + "Sorvel  -  binääridatan keräilyohjelma"
QUIT_HINT = " " * 27 + "(Lopetus  F1)"
FILE_PROMPT = " " * 8 + "Data kerätään tiedostoon :"
SETTINGS_PROMPT = " " * 8 + "Asetuksilla .... portista:"
FILE_HINT = "(Oletus=sorvel.dat)"
SETTINGS_HINT = "(Oletus=COM1:4800,n,8,1)"
HINT_COLUMN = 55
ANSWER_COLUMN = 35
SEPARATOR = "-" * 79
SERIAL_MESSAGE = " " * 3 + "TARKISTA SARJALIITYNTÄ ! (Tarvittaessa linkitä pinnit 6,8,20 yhteen)"
DRIVE_MESSAGE = " " * 26 + "TARKISTA LEVYASEMA !"
NAME_MESSAGE = " " * 25 + "TARKISTA TIEDOSTONIMI !"
MESSAGE_ROW = 6
ECHO_FIRST_ROW = 13
ECHO_LAST_ROW = 22

# F1 as the terminals this program meets send it, in every shift state.
F1_FORMS = [
    ("F1", b"\x1bOP"),
    ("Shift+F1", b"\x1b[1;2P"),
    ("Alt+F1", b"\x1b[1;3P"),
    ("Ctrl+F1", b"\x1b[1;5P"),
    ("Ctrl+Shift+F1", b"\x1b[1;6P"),
    ("F1 of a VT220", b"\x1b[11~"),
    ("F1 of the Linux console", b"\x1b[[A"),
]

_binary = None
_session_numbers = itertools.count(1)


def binary():
    return _binary


def seeded_random_bytes(count, seed):
    return random.Random(seed).randbytes(count)


def binary_is_sanitized():
    """True for a build with AddressSanitizer, whose quarantine keeps freed memory."""
    with open(_binary, "rb") as program:
        return b"__asan_init" in program.read()


def row_text(*pieces):
    """An 80-column row from (column, text) pieces; the rest stays blank."""
    cells = [" "] * COLUMNS
    for column, text in pieces:
        for offset, char in enumerate(text):
            cells[column - 1 + offset] = char
    return "".join(cells)


def start_screen_rows():
    """The dialogue as it waits for the capture file name."""
    return {
        3: row_text((1, TITLE)),
        4: row_text((1, QUIT_HINT)),
        10: row_text((1, FILE_PROMPT), (HINT_COLUMN, FILE_HINT)),
        11: row_text((HINT_COLUMN, SETTINGS_HINT)),
    }


def full_screen(rows):
    """All 25 rows, blank where `rows` (row number -> text) says nothing."""
    return [rows.get(number, "").ljust(COLUMNS) for number in range(1, ROWS + 1)]


def read_if_there(path):
    """The file's bytes, or None while it does not exist."""
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def poll_file(test, path, predicate, what, timeout, context):
    """Polls the file until predicate(content) holds and returns the content;
    on timeout fails `test` with the file's state and context()."""
    deadline = time.monotonic() + timeout
    while True:
        content = read_if_there(path)
        if content is not None and predicate(content):
            return content
        if time.monotonic() >= deadline:
            size = "missing" if content is None else f"{len(content)} bytes"
            test.fail(f"timed out after {timeout} s waiting for {what} in {os.path.basename(path)} "
                      f"(it is {size}); {context()}")
        time.sleep(POLL_INTERVAL)


class Screen:
    """One snapshot of the pane: 25 rows of 80 characters and the cursor."""

    def __init__(self, rows, cursor, cursor_visible):
        self.rows = rows
        self.cursor = cursor  # (row, column), counted from 1
        self.cursor_visible = cursor_visible

    def row(self, number):
        return self.rows[number - 1]

    def text_at(self, row, column, length):
        return self.rows[row - 1][column - 1:column - 1 + length]

    def shows(self, rows):
        """True when every row in `rows` (row number -> text) is exactly that text."""
        return all(self.row(n) == text.ljust(COLUMNS) for n, text in rows.items())

    def separator_row(self):
        for number in range(1, ROWS + 1):
            if self.row(number) == SEPARATOR + " ":
                return number
        return None

    def __str__(self):
        lines = [f"{n:2}|{text}|" for n, text in enumerate(self.rows, 1)]
        visibility = "visible" if self.cursor_visible else "hidden"
        lines.append(f"cursor at row {self.cursor[0]}, column {self.cursor[1]} ({visibility})")
        return "\n".join(lines)


class SerialLine:
    """A pty standing in for the serial port: the test writes into the master.

    The test also holds the slave open, so reading the master stays defined
    (EAGAIN, not EIO) whenever the program has the port closed.
    """

    def __init__(self):
        self.master, self._slave = os.openpty()
        self.path = os.ttyname(self._slave)
        os.set_blocking(self.master, False)
        self.sent = bytearray()

    def send(self, data, timeout=DEFAULT_TIMEOUT):
        """Writes all of `data`, waiting while the line's buffer is full."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            accepted = self.offer(view)
            view = view[accepted:]
            if view:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"the program stopped taking bytes: {len(view)} of {len(data)} not sent")
                select.select([], [self.master], [], min(remaining, 0.2))

    def offer(self, data):
        """Writes what the line takes now, without waiting; returns the count."""
        try:
            count = os.write(self.master, data)
        except BlockingIOError:
            return 0
        self.sent += data[:count]
        return count

    def settings(self):
        """The line's settings as the kernel holds them (termios.tcgetattr's list)."""
        return termios.tcgetattr(self._slave)

    def unplug(self):
        """Closes the master: the program sees the line hang up."""
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def output(self):
        """Whatever the program sent onto the line (it should send nothing)."""
        if self.master is None:
            return b""
        received = bytearray()
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                break
            except OSError as error:
                if error.errno == errno.EIO:
                    break
                raise
            if not chunk:
                break
            received += chunk
        return bytes(received)

    def close(self):
        self.unplug()
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None


# Runs in the pane: the program in the work directory, then its exit status
# and the terminal's modes into the state directory.  The pane then sleeps,
# so that tmux never writes its own notice over the program's last screen.
WRAPPER = r"""
state=$1 work=$2 program=$3
shift 3
cd "$work" || exit 1
sh -c 'echo $$ > "$0/pid.part" && mv "$0/pid.part" "$0/pid" && exec "$@"' "$state" "$program" "$@"
status=$?
stty -a > "$state/stty" 2>&1
stty -icanon min 0 time 0 2>/dev/null
cat > "$state/leftover"
echo "$status" > "$state/status.part" && mv "$state/status.part" "$state/status"
exec sleep 100000
"""


class Sorvel:
    """The program in an 80x25 tmux pane, its working directory and its serial line."""

    def __init__(self, test, env=None, args=()):
        self.test = test
        self.args = list(args)
        self.root = tempfile.mkdtemp(prefix="sorvel-e2e-")
        self.work = os.path.join(self.root, "work")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.work)
        os.mkdir(self.state)
        self.socket = f"sorvel-e2e-{os.getpid()}-{next(_session_numbers)}"
        self.line = SerialLine()
        self.extra_env = dict(env or {})
        self._pid = None
        self._server_started = False
        self._socket_path = None

    # ----- life of the session

    def start(self):
        wrapper = os.path.join(self.state, "run.sh")
        with open(wrapper, "w") as script:
            script.write(WRAPPER)
        command = " ".join(shlex.quote(part)
                           for part in ["sh", wrapper, self.state, self.work, binary(), *self.args])
        self._tmux("start-server", ";", "set", "-g", "status", "off", ";",
                   "set", "-g", "remain-on-exit", "on", ";",
                   "new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS), "-s", "sorvel", command)
        self._server_started = True
        self._socket_path = self._tmux("display", "-p", "#{socket_path}").strip()
        self._pid = int(self._wait_for_file("pid", "the program to start"))
        return self

    def close(self):
        if self._server_started:
            subprocess.run(self._tmux_command("kill-server"), capture_output=True, timeout=10)
            self._server_started = False
        if self._socket_path:
            # A killed server leaves its socket behind.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self._socket_path)
        self._stop_leftover_program()
        self.line.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def _stop_leftover_program(self):
        if self._pid is None or self.exit_status() is not None:
            return
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and _process_alive(self._pid):
            time.sleep(POLL_INTERVAL)
        if _process_alive(self._pid):
            os.kill(self._pid, signal.SIGKILL)

    # ----- tmux

    def _environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("LC_") and k not in ("TMUX", "TMUX_PANE", "LANGUAGE")}
        env["LANG"] = "C.UTF-8"
        env["SORVEL_COM1"] = self.line.path
        env["SORVEL_COM2"] = os.path.join(self.root, "no-second-port")
        env.update(self.extra_env)
        return env

    def _tmux_command(self, *args):
        return ["tmux", "-f", "/dev/null", "-L", self.socket, *args]

    def _tmux(self, *args):
        result = subprocess.run(self._tmux_command(*args), env=self._environment(),
                                capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    # ----- keys

    def type(self, text):
        """Types text as the user would, character by character."""
        self._tmux("send-keys", "-t", "sorvel", "-l", text)

    def press(self, *keys):
        """Presses keys by their tmux names: Enter, BSpace, Escape, C-c, Right, F2..."""
        self._tmux("send-keys", "-t", "sorvel", *keys)

    def send_terminal_bytes(self, data):
        """Sends bytes exactly as a terminal would, e.g. one key's escape sequence."""
        self._tmux("send-keys", "-t", "sorvel", "-H", *(f"{byte:02x}" for byte in data))

    def enter(self):
        self.press("Enter")

    # ----- screen

    def screen(self):
        output = self._tmux("capture-pane", "-p", "-N", "-t", "sorvel", ";",
                            "display", "-p", "-t", "sorvel", "#{cursor_y} #{cursor_x} #{cursor_flag}")
        lines = output.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        cursor_line = lines.pop()
        rows = [line.ljust(COLUMNS)[:COLUMNS] for line in lines[:ROWS]]
        rows += [" " * COLUMNS] * (ROWS - len(rows))
        y, x, flag = cursor_line.split()
        return Screen(rows, (int(y) + 1, int(x) + 1), flag == "1")

    def wait_for(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        """Polls the screen until predicate(screen) holds; returns that screen."""
        deadline = time.monotonic() + timeout
        while True:
            current = self.screen()
            if predicate(current):
                return current
            if time.monotonic() >= deadline:
                status = self.exit_status()
                ended = "" if status is None else f" (the program has ended with status {status})"
                self.test.fail(f"timed out after {timeout} s waiting for {what}{ended}; "
                               f"the screen:\n{current}")
            time.sleep(POLL_INTERVAL)

    def wait_for_rows(self, rows, what, cursor=None, timeout=DEFAULT_TIMEOUT):
        return self.wait_for(lambda s: s.shows(rows) and (cursor is None or s.cursor == cursor),
                             what, timeout)

    def wait_for_start_screen(self, what="the start screen", timeout=DEFAULT_TIMEOUT):
        """The whole screen is the dialogue waiting for the file name, nothing else."""
        expected = dict.fromkeys(range(1, ROWS + 1), "")
        expected.update(start_screen_rows())
        return self.wait_for_rows(expected, what, cursor=(10, ANSWER_COLUMN), timeout=timeout)

    def answer_dialogue(self, file_name="", settings=""):
        """Answers both prompts and waits until the program captures."""
        self.wait_for_start_screen()
        if file_name:
            self.type(file_name)
        self.enter()
        self.wait_for(lambda s: s.text_at(11, 1, len(SETTINGS_PROMPT)) == SETTINGS_PROMPT,
                      "the settings prompt")
        if settings:
            self.type(settings)
        self.enter()
        return self.wait_capturing()

    def wait_capturing(self, timeout=DEFAULT_TIMEOUT):
        """The separator is drawn and the cursor stands below it: the port is open."""
        def capturing(screen):
            row = screen.separator_row()
            return row is not None and screen.cursor == (row + 1, 1)
        return self.wait_for(capturing, "the separator under the dialogue", timeout)

    # ----- the program

    @property
    def pid(self):
        return self._pid

    def signal(self, number):
        os.kill(self._pid, number)

    def exit_status(self):
        path = os.path.join(self.state, "status")
        if not os.path.exists(path):
            return None
        with open(path) as status:
            return int(status.read())

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns its exit status."""
        deadline = time.monotonic() + timeout
        while self.exit_status() is None:
            if time.monotonic() >= deadline:
                self.test.fail(f"the program did not end within {timeout} s; the screen:\n{self.screen()}")
            time.sleep(POLL_INTERVAL)
        return self.exit_status()

    def is_running(self):
        return self.exit_status() is None and _process_alive(self._pid)

    def terminal_modes(self):
        """The words of `stty -a` taken in the pane after the program ended."""
        with open(os.path.join(self.state, "stty")) as modes:
            return modes.read().replace(";", " ").split()

    def input_left_over(self):
        """Bytes typed for the program that it left in the terminal for the shell."""
        with open(os.path.join(self.state, "leftover"), "rb") as leftover:
            return leftover.read()

    def proc_status(self, field):
        with open(f"/proc/{self._pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"{field} not in /proc/{self._pid}/status")

    def open_descriptors(self):
        """The program's open descriptors as 'number -> what it names', so a
        leak report says what leaked."""
        names = []
        for fd in sorted(os.listdir(f"/proc/{self._pid}/fd"), key=int):
            try:
                target = os.readlink(f"/proc/{self._pid}/fd/{fd}")
            except OSError:
                target = "?"
            names.append(f"{fd} -> {target}")
        return names

    # ----- files in the program's working directory

    def path(self, name):
        return os.path.join(self.work, name)

    def read_file(self, name="sorvel.dat"):
        return read_if_there(self.path(name))

    def wait_for_file(self, predicate, what, name="sorvel.dat", timeout=DEFAULT_TIMEOUT):
        """Polls the capture file until predicate(content) holds; returns the content."""
        return poll_file(self.test, self.path(name), predicate, what, timeout,
                         lambda: f"the screen:\n{self.screen()}")

    def feed_until(self, data, done, what, timeout=BURST_TIMEOUT):
        """Offers `data` to the line as fast as the program takes it until done() holds."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() >= deadline:
                self.test.fail(f"timed out waiting for {what}; {len(self.line.sent)} bytes sent, "
                               f"the screen:\n{self.screen()}")
            if view:
                view = view[self.line.offer(view[:4096]):]
                select.select([], [self.line.master], [], 0.01)
            else:
                time.sleep(POLL_INTERVAL)

    def _wait_for_file(self, name, what):
        path = os.path.join(self.state, name)
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while not os.path.exists(path):
            if time.monotonic() >= deadline:
                self.test.fail(f"timed out waiting for {what}")
            time.sleep(POLL_INTERVAL)
        with open(path) as content:
            return content.read()


class PluggableLine:
    """A serial device at a fixed path that can be pulled and plugged again.

    The path is a symbolic link to a pty slave, as udev links a USB adapter;
    plugging makes a new pty and re-points the link in one rename, pulling
    closes the pty's master (the program sees the line hang up) and removes
    the link (the device is gone).
    """

    def __init__(self, directory, name="ttyUSB0"):
        self.path = os.path.join(directory, name)
        self.line = None

    def plug(self):
        self.line = SerialLine()
        staging = self.path + ".new"
        os.symlink(self.line.path, staging)
        os.replace(staging, self.path)
        return self.line

    def pull(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        if self.line is not None:
            self.line.close()
            self.line = None

    def close(self):
        self.pull()


def parse_logfmt(text):
    """One journal line as (time stamp, {key: value}): every field by key,
    quotes and escapes undone (\\xHH as the byte it names), the ts field
    given apart.  Fails on a line that is not logfmt."""
    fields = {}
    position = 0
    escapes = {"n": b"\n", "r": b"\r", "t": b"\t", '"': b'"', "\\": b"\\"}
    while position < len(text):
        equals = text.index("=", position)
        key = text[position:equals]
        assert key and " " not in key and '"' not in key, f"not logfmt: {text!r}"
        position = equals + 1
        if text[position:position + 1] == '"':
            position += 1
            value = bytearray()
            while text[position] != '"':
                if text[position] == "\\":
                    following = text[position + 1]
                    if following == "x":
                        value.append(int(text[position + 2:position + 4], 16))
                        position += 4
                        continue
                    value += escapes[following]
                    position += 2
                    continue
                value += text[position].encode("utf-8")
                position += 1
            position += 1
            decoded = value.decode("utf-8", errors="surrogateescape")
        else:
            end = text.find(" ", position)
            end = len(text) if end < 0 else end
            decoded = text[position:end]
            assert '"' not in decoded, f"not logfmt: {text!r}"
            position = end
        assert key not in fields, f"{key} twice: {text!r}"
        fields[key] = decoded
        if position < len(text):
            assert text[position] == " ", f"not logfmt: {text!r}"
            position += 1
    stamp = fields.pop("ts", None)
    return stamp, fields


def read_journal(path):
    """Every complete line of a journal file, parsed; [] while it is missing."""
    try:
        with open(path, encoding="utf-8") as journal:
            text = journal.read()
    except FileNotFoundError:
        return []
    return [parse_logfmt(line) for line in text.split("\n")[:-1]]


def wait_for_journal(test, path, predicate, what, timeout=DEFAULT_TIMEOUT):
    """Polls the journal until predicate(events) holds, events as [fields]; returns them."""
    deadline = time.monotonic() + timeout
    while True:
        events = [fields for _, fields in read_journal(path)]
        if predicate(events):
            return events
        if time.monotonic() >= deadline:
            shown = "\n".join(str(event) for event in events)
            test.fail(f"timed out after {timeout} s waiting for {what}; the journal:\n{shown}")
        time.sleep(POLL_INTERVAL)


def events_named(events, name):
    """The journal's events (as [fields]) of one kind."""
    return [event for event in events if event["event"] == name]


def has_event(name, **fields):
    """A predicate on the journal: an event of that kind with those fields."""
    def holds(events):
        return any(all(event.get(k) == v for k, v in fields.items()) for event in events_named(events, name))
    return holds


class Headless:
    """The program with --no-screen: stdin and stdout on /dev/null, stderr (the
    journal) into a file, in a fresh working directory.  `program` runs in
    its place when given (a script that starts it)."""

    def __init__(self, test, args, env=None, setup=None, prefix=(), program=None):
        self.test = test
        self.root = tempfile.mkdtemp(prefix="sorvel-headless-")
        self.work = os.path.join(self.root, "work")
        os.mkdir(self.work)
        if setup is not None:
            setup(self)  # e.g. files placed before the program starts
        self.stderr_path = os.path.join(self.root, "stderr")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("SORVEL_")}
        environment.update(env or {})
        with open(os.devnull, "r+b") as null, open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([*prefix, program or binary(), *args], cwd=self.work, env=environment,
                                            stdin=null, stdout=null, stderr=stderr)

    def path(self, name):
        return os.path.join(self.work, name)

    def read_file(self, name):
        return read_if_there(self.path(name))

    def wait_for_file(self, name, predicate, what, timeout=DEFAULT_TIMEOUT):
        return poll_file(self.test, self.path(name), predicate, what, timeout,
                         lambda: f"stderr:\n{self.stderr()}")

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as stderr:
            return stderr.read()

    def journal(self):
        return read_journal(self.stderr_path)

    def wait_for_journal(self, predicate, what, timeout=DEFAULT_TIMEOUT):
        return wait_for_journal(self.test, self.stderr_path, predicate, what, timeout)

    def signal(self, number):
        self.process.send_signal(number)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail(f"the program did not end within {timeout} s; stderr:\n{self.stderr()}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def cannot_run(test, reason):
    """A test that cannot run here: skipped on a developer's machine, failed
    when CI is set, so that CI never passes with a test left out."""
    if os.environ.get("CI"):
        test.fail(f"cannot run under CI: {reason}")
    test.skipTest(reason)


def _process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class SorvelTestCase(unittest.TestCase):
    """Gives each test fresh sessions that are torn down whatever happens."""

    maxDiff = None

    def start_sorvel(self, env=None, setup=None, args=()):
        """Starts the program; `setup(session)` runs first, e.g. to place files."""
        session = Sorvel(self, env, args)
        self.addCleanup(session.close)
        if setup is not None:
            setup(session)
        return session.start()

    def start_headless(self, args, env=None, setup=None, prefix=(), program=None):
        """Starts the program with no terminal; torn down whatever happens.
        `setup(session)` runs before it starts; `prefix` runs it (e.g. as
        another user); `program` runs in its place (a script that starts it)."""
        session = Headless(self, args, env, setup, prefix, program)
        self.addCleanup(session.close)
        return session

    def pluggable_line(self, directory, name="ttyUSB0"):
        device = PluggableLine(directory, name)
        self.addCleanup(device.close)
        return device

    def assert_ended_cleanly(self, session, timeout=DEFAULT_TIMEOUT):
        """Exit status 0 and the terminal back in its normal modes."""
        status = session.wait_exit(timeout)
        self.assertEqual(status, 0, f"exit status; the screen:\n{session.screen()}")
        modes = session.terminal_modes()
        for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
            self.assertIn(mode, modes, f"terminal mode {mode} not restored: {' '.join(modes)}")

    def assert_line_silent(self, session):
        self.assertEqual(session.line.output(), b"", "the program sent bytes onto the serial line")

    def assert_screen(self, screen, rows, message=""):
        """Compares every row (row number -> text, blank where absent) at once."""
        self.assertEqual(screen.rows, full_screen(rows), f"{message}\nthe screen:\n{screen}")


def main():
    """Entry point of every test module: checks the tools, then runs unittest."""
    global _binary
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="path of the sorvel program")
    args, rest = parser.parse_known_args()
    if shutil.which("tmux") is None:
        # Under CI a missing tool fails: ctest would count 77 as skipped, and pass.
        verdict = "FAIL" if os.environ.get("CI") else "SKIP"
        print(f"{verdict}: tmux is not installed; the end-to-end tests need it (apt-get install tmux)")
        sys.exit(1 if os.environ.get("CI") else SKIP_STATUS)
    _binary = os.path.abspath(args.binary)
    if not (os.path.isfile(_binary) and os.access(_binary, os.X_OK)):
        print(f"FAIL: the program {_binary} does not exist or is not executable; "
              f"build it first (cmake --build <build dir> --target sorvel)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
