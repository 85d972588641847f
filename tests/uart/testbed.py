"""Runs sorvel inside a QEMU guest, on the kernel's own 8250 driver.

One Guest is one boot of the prepared kernel and initramfs (prepare.sh):
  ttyS0  the captured line, a telnet-mode socket the host feeds (Line)
  ttyS1  the kernel console and a shell the host drives (Guest.run)
  PCI 1  sorvel's terminal: an 80x25 tmux pane running socat on its socket
  PCI 2  COM2, for a serial port as the capture target (socket or host pty)
Every process started here is ended by its PID, and a failure shows the last
screen and the guest console.  Every wait is bounded by the time it may go
without progress (bytes taken, file growth, guest output, a changed screen),
not by a total deadline: on a loaded 2-core machine the guest moves its bytes
ten times slower than alone, and that is no failure as long as they move.
"""

import contextlib
import ctypes
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness as e2e  # noqa: E402  (the screen model and the program's texts)

SKIP_STATUS = 77
POLL_INTERVAL = 0.05
STALL_TIMEOUT = 90.0  # how long anything may go without progress before it is a stall
BOOT_TIMEOUT = STALL_TIMEOUT
COMMAND_TIMEOUT = STALL_TIMEOUT
KVM_PROBE_TIMEOUT = 10.0  # TCG boots in about 3 s; a working KVM is faster
TELNET_NEGOTIATION = 12  # bytes QEMU sends first on a telnet-mode socket
IAC = 0xFF
IAC_BREAK = b"\xff\xf3"
SCREEN_PCI_SLOT = "0000:00:04.0"
COM2_PCI_SLOT = "0000:00:05.0"
KERNEL_ARGS = "console=ttyS1,115200 quiet panic=-1"
F1 = b"\x1bOP"
READY_MARK = b"guest-shell-ready"


class TestbedFailure(AssertionError):
    pass


def _die_with_the_harness():
    """In QEMU's child before exec: the kernel kills it if the harness itself is killed."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def end_cleanly_on_signals():
    """SIGTERM, SIGHUP and SIGINT (a ctest timeout, a closed terminal) unwind through the
    scenario's clean-up, so that the guest and the tmux server are ended by their PIDs."""
    def leave(number, _frame):
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, leave)


def telnet_escaped(data):
    """0xFF doubled: an undoubled one is a telnet command and eats the next byte."""
    return bytes(data).replace(b"\xff", b"\xff\xff")


def in_ci():
    """CI set (to anything but empty, 0 or false): a testbed that cannot run is a failure there."""
    return os.environ.get("CI", "").lower() not in ("", "0", "false")


def cannot_run(reason):
    """Ends a scenario that cannot run here: skipped (77) for a user, failed (1) under CI, where
    a missing part is the CI set-up's fault and must not pass as green."""
    if in_ci():
        print(f"FAIL: {reason} (CI is set: a testbed that cannot run fails)", flush=True)
        sys.exit(1)
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


def wait_until(predicate, what, timeout, describe=lambda: "", progress=None,
               clock=time.monotonic, sleep=time.sleep):
    """Polls `predicate` until it returns something true.  Fails after `timeout` seconds in
    which `progress()` (when given) did not change: a wait that moves may take as long as it
    needs."""
    deadline = clock() + timeout
    last = progress() if progress else None
    while True:
        value = predicate()
        if value:
            return value
        now = clock()
        if progress:
            current = progress()
            if current != last:
                last, deadline = current, now + timeout
        if now >= deadline:
            still = "without progress " if progress else ""
            raise TestbedFailure(f"timed out after {timeout:.0f} s {still}waiting for {what}{describe()}")
        sleep(POLL_INTERVAL)


def connected_unix_socket(path, what):
    """A stream socket connected to QEMU's unix socket at `path`, once QEMU listens there."""
    sock = socket.socket(socket.AF_UNIX)

    def connect():
        try:
            sock.connect(path)
            return True
        except (FileNotFoundError, ConnectionRefusedError):
            return False

    try:
        wait_until(connect, what, 30)
    except BaseException:
        sock.close()
        raise
    return sock


class Line:
    """The host's end of ttyS0: QEMU's telnet-mode socket."""

    def __init__(self, path):
        self.sock = connected_unix_socket(path, "the line's socket")
        self._skip_negotiation()
        self.sock.setblocking(False)
        self.sent = bytearray()

    def _skip_negotiation(self):
        self.sock.settimeout(5)
        received = b""
        with contextlib.suppress(socket.timeout):
            while len(received) < TELNET_NEGOTIATION:
                chunk = self.sock.recv(TELNET_NEGOTIATION - len(received))
                if not chunk:
                    break
                received += chunk

    def send(self, data, stall=STALL_TIMEOUT):
        """Writes all of `data` as the guest takes it (QEMU reads only what its FIFO holds);
        fails when the guest takes no byte for `stall` seconds."""
        self._write(telnet_escaped(data), stall)
        self.sent += data

    def send_break(self, stall=STALL_TIMEOUT):
        self._write(IAC_BREAK, stall)

    def _write(self, wire, stall):
        view = memoryview(wire)
        deadline = time.monotonic() + stall
        while view:
            try:
                view = view[self.sock.send(view[:65536]):]
                deadline = time.monotonic() + stall
                continue
            except BlockingIOError:
                pass
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TestbedFailure(f"the guest stopped taking bytes: none taken for {stall:.0f} s, "
                                     f"{len(view)} of {len(wire)} unsent")
            select.select([], [self.sock], [], min(remaining, 0.2))

    def close(self):
        self.sock.close()


class SerialSocket:
    """The host's end of COM2 on a plain (raw) socket: what sorvel writes comes out here."""

    def __init__(self, path):
        self.sock = connected_unix_socket(path, "COM2's socket")
        self.sock.setblocking(False)
        self.received = bytearray()

    def drain(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except BlockingIOError:
                return bytes(self.received)
            if not chunk:
                return bytes(self.received)
            self.received += chunk

    def close(self):
        self.sock.close()


class Guest:
    """One boot of the guest, its sockets, the screen pane and the program in it."""

    def __init__(self, bed, com2="socket", accel="tcg"):
        self.bed = bed
        self.com2_backend = com2
        self.accel = accel
        self.dir = tempfile.mkdtemp(prefix="sorvel-uart-")
        self.console = bytearray()  # everything the control shell and the kernel said
        self._qemu = None
        self._qemu_log = None
        self._control = None
        self._tmux_socket = f"sorvel-uart-{os.getpid()}-{os.path.basename(self.dir)}"
        self._tmux_started = False
        self._tmux_pid = None
        self._pty_master = None
        self._pty_slave = None
        self._command_number = 0
        self.line = None
        self.com2 = None
        self.screen_tty = None
        self.com2_tty = None
        self.sorvel_pid = None

    def path(self, name):
        return os.path.join(self.dir, name)

    # ----- boot and power-off

    def qemu_command(self):
        command = [
            "qemu-system-x86_64", "-nodefaults", "-display", "none", "-accel", self.accel,
            "-m", "256M", "-smp", "1", "-nic", "none", "-no-reboot",
            "-kernel", os.path.join(self.bed, "vmlinuz"), "-initrd", os.path.join(self.bed, "initramfs"),
            "-append", KERNEL_ARGS,
            "-chardev", f"socket,id=line,path={self.path('line.sock')},server=on,wait=off,telnet=on",
            "-serial", "chardev:line",
            "-chardev", f"socket,id=ctl,path={self.path('ctl.sock')},server=on,wait=on",
            "-serial", "chardev:ctl",
            "-chardev", f"socket,id=screen,path={self.path('screen.sock')},server=on,wait=off",
            "-device", "pci-serial,chardev=screen,addr=04.0",
        ]
        if self.com2_backend == "socket":
            command += ["-chardev", f"socket,id=com2,path={self.path('com2.sock')},server=on,wait=off"]
        elif self.com2_backend == "pty":
            self._pty_master, self._pty_slave = os.openpty()
            command += ["-chardev", f"serial,id=com2,path={os.ttyname(self._pty_slave)}"]
        if self.com2_backend is not None:
            command += ["-device", "pci-serial,chardev=com2,addr=05.0"]
        return command

    def boot(self, timeout=BOOT_TIMEOUT):
        self._qemu_log = open(self.path("qemu.log"), "wb")
        self._qemu = subprocess.Popen(self.qemu_command(), stdin=subprocess.DEVNULL,
                                      stdout=self._qemu_log, stderr=subprocess.STDOUT,
                                      preexec_fn=_die_with_the_harness)
        self._control = socket.socket(socket.AF_UNIX)
        wait_until(self._connect_control, "QEMU's console socket", 30, self._qemu_state)
        self._read_until(lambda: READY_MARK in self.console, "the guest's shell", timeout)
        self.run("export PS1= PS2=")
        self.screen_tty = self._tty_at(SCREEN_PCI_SLOT)
        self.com2_tty = self._tty_at(COM2_PCI_SLOT) if self.com2_backend is not None else None
        self.line = Line(self.path("line.sock"))
        if self.com2_backend == "socket":
            self.com2 = SerialSocket(self.path("com2.sock"))
        self._start_screen()
        return self

    def _connect_control(self):
        if self._qemu.poll() is not None:
            raise TestbedFailure(f"QEMU ended at once with status {self._qemu.returncode}{self._qemu_state()}")
        try:
            self._control.connect(self.path("ctl.sock"))
            return True
        except (FileNotFoundError, ConnectionRefusedError):
            return False

    def _tty_at(self, slot):
        status, output = self.run(
            f"for t in /sys/class/tty/ttyS*; do case $(readlink $t/device) in *{slot}) echo ${{t##*/}};; esac; done")
        name = output.strip()
        if not name:
            raise TestbedFailure(f"no serial port at PCI slot {slot}{self._qemu_state()}")
        return "/dev/" + name

    def power_off(self):
        if self._qemu is None or self._qemu.poll() is not None:
            return
        with contextlib.suppress(OSError):
            self._control.sendall(b"poweroff -f\n")
        with contextlib.suppress(subprocess.TimeoutExpired):
            self._qemu.wait(5)

    def close(self, power_off=True):
        if self._tmux_started:
            subprocess.run(self._tmux_command("kill-server"), capture_output=True, timeout=10)
            self._tmux_started = False
            if self._tmux_pid is not None and self._is_our_tmux(self._tmux_pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self._tmux_pid, signal.SIGKILL)  # kill-server did not end it
        if power_off:
            self.power_off()
        if self._qemu is not None and self._qemu.poll() is None:
            self._qemu.terminate()
            try:
                self._qemu.wait(5)
            except subprocess.TimeoutExpired:
                self._qemu.kill()
                self._qemu.wait(5)
        for part in (self.line, self.com2, self._control):
            if part is not None:
                part.close()
        for fd in (self._pty_master, self._pty_slave):
            if fd is not None:
                os.close(fd)
        if self._qemu_log is not None:
            self._qemu_log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _is_our_tmux(self, pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                return self._tmux_socket.encode() in cmdline.read()
        except OSError:
            return False

    def _qemu_state(self):
        try:
            with open(self.path("qemu.log"), "rb") as log:
                said = log.read().decode(errors="replace").strip()
        except FileNotFoundError:
            said = ""
        return f"; QEMU said: {said}" if said else ""

    # ----- the control shell on ttyS1

    def _read_until(self, done, what, stall):
        """Reads the console until done(); fails after `stall` seconds without guest output."""
        deadline = time.monotonic() + stall
        while not done():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (self._qemu.poll() is not None):
                ended = "" if self._qemu.poll() is None else f" (QEMU ended with {self._qemu.returncode})"
                raise TestbedFailure(f"no guest output for {stall:.0f} s waiting for {what}{ended}"
                                     f"{self._qemu_state()}")
            readable, _, _ = select.select([self._control], [], [], min(remaining, 0.5))
            if readable:
                try:
                    chunk = self._control.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    with contextlib.suppress(subprocess.TimeoutExpired):
                        self._qemu.wait(2)
                    raise TestbedFailure(f"the guest console closed while waiting for {what} "
                                         f"(QEMU status {self._qemu.poll()}){self._qemu_state()}")
                self.console += chunk
                deadline = time.monotonic() + stall

    def run(self, command, timeout=COMMAND_TIMEOUT, check=True):
        """Runs a shell command in the guest; returns (status, output)."""
        self._command_number += 1
        mark = f"@@done-{self._command_number}@@"
        start = len(self.console)
        self._control.sendall(f"{command}\necho \"{mark} $?\"\n".encode())
        pattern = re.compile(re.escape(mark.encode()) + rb" (\d+)\n")
        found = []

        def finished():
            match = pattern.search(self.console, start)
            if match:
                found.append(match)
            return bool(match)

        self._read_until(finished, f"the guest command {command!r}", timeout)
        match = found[0]
        output = self.console[start:match.start()].decode(errors="replace")
        status = int(match.group(1))
        if check and status != 0:
            raise TestbedFailure(f"the guest command {command!r} failed with {status}: {output}")
        return status, output

    def output_of(self, command, timeout=COMMAND_TIMEOUT):
        return self.run(command, timeout)[1]

    def file_size(self, path):
        status, output = self.run(f"stat -c %s {shlex.quote(path)} 2>/dev/null", check=False)
        return int(output) if status == 0 and output.strip().isdigit() else None

    def wait_file_size(self, path, size, stall=STALL_TIMEOUT):
        """Polls until the guest's file holds at least `size` bytes; returns its size.  Fails
        when the file does not grow for `stall` seconds."""
        seen = [self.file_size(path)]

        def reached():
            seen[0] = self.file_size(path)
            return seen[0] if seen[0] is not None and seen[0] >= size else None

        return wait_until(reached, f"{path} to reach {size} bytes", stall,
                          lambda: f" (it holds {seen[0]}); {self.last_words()}", progress=lambda: seen[0])

    def serial_counters(self, port="0"):
        """The port's line of /proc/tty/driver/serial as a dict: tx, rx, brk, bo, ..."""
        for line in self.output_of("cat /proc/tty/driver/serial").splitlines():
            if line.startswith(f"{port}:"):
                fields = dict(re.findall(r"(\w+):(\d+)", line))
                fields["line"] = line.strip()
                return fields
        raise TestbedFailure(f"port {port} not in /proc/tty/driver/serial")

    def stty(self, device="/dev/ttyS0"):
        """`stty -a` of a guest tty, as one line of words."""
        return " ".join(self.output_of(f"stty -a -F {device} 2>/dev/null").replace(";", " ").split())

    # ----- the program

    def start_sorvel(self, arguments=(), env=None):
        """Starts sorvel in /cap on the screen port, as the session leader with it as its terminal."""
        variables = {"TERM": "xterm", "LANG": "C.UTF-8", "SORVEL_COM1": "/dev/ttyS0",
                     "SORVEL_COM2": self.com2_tty or "/dev/no-second-port", **(env or {})}
        assignments = " ".join(f"{k}={shlex.quote(v)}" for k, v in variables.items())
        program = " ".join(shlex.quote(a) for a in ["sorvel", *arguments])
        inner = f"echo $$ >/run/pid; exec env {assignments} {program}"
        self.run(f"rm -f /run/pid /run/status; stty -F {self.screen_tty} rows 25 cols 80 sane")
        self.run(f"cd /cap && (setsid -c sh -c {shlex.quote(inner)}; echo $? >/run/status) "
                 f"<{self.screen_tty} >{self.screen_tty} 2>&1 &")
        self.sorvel_pid = int(wait_until(lambda: self.run("cat /run/pid 2>/dev/null", check=False)[1].strip(),
                                         "the program to start", 30))
        return self.sorvel_pid

    def exit_status(self):
        text = self.run("cat /run/status 2>/dev/null", check=False)[1].strip()
        return int(text) if text else None

    def wait_exit(self, timeout=30.0):
        return wait_until(lambda: (lambda s: (s,) if s is not None else None)(self.exit_status()),
                          "the program to end", timeout, self.last_words)[0]

    def signal_sorvel(self, name):
        self.run(f"kill -{name} {self.sorvel_pid}")

    # ----- the screen: a tmux pane running socat on the PCI port's socket

    def _tmux_command(self, *args):
        return ["tmux", "-f", "/dev/null", "-L", self._tmux_socket, *args]

    def _tmux(self, *args):
        result = subprocess.run(self._tmux_command(*args), capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise TestbedFailure(f"tmux {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def _start_screen(self):
        pane = f"exec socat -,raw,echo=0 UNIX-CONNECT:{self.path('screen.sock')}"
        self._tmux_started = True  # from here on, close() ends the server even if this fails
        self._tmux("start-server", ";", "set", "-g", "status", "off", ";",
                   "set", "-g", "remain-on-exit", "on", ";",
                   "new-session", "-d", "-x", str(e2e.COLUMNS), "-y", str(e2e.ROWS), "-s", "guest", pane)
        self._tmux_pid = int(self._tmux("display", "-p", "#{pid}").strip())

    def screen(self):
        output = self._tmux("capture-pane", "-p", "-N", "-t", "guest", ";",
                            "display", "-p", "-t", "guest", "#{cursor_y} #{cursor_x} #{cursor_flag}")
        lines = output.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        y, x, flag = lines.pop().split()
        rows = [line.ljust(e2e.COLUMNS)[:e2e.COLUMNS] for line in lines[:e2e.ROWS]]
        rows += [" " * e2e.COLUMNS] * (e2e.ROWS - len(rows))
        return e2e.Screen(rows, (int(y) + 1, int(x) + 1), flag == "1")

    def type(self, text):
        self._tmux("send-keys", "-t", "guest", "-l", text)

    def enter(self):
        self._tmux("send-keys", "-t", "guest", "Enter")

    def send_keys_bytes(self, data):
        self._tmux("send-keys", "-t", "guest", "-H", *(f"{byte:02x}" for byte in data))

    def press_f1(self):
        self.send_keys_bytes(F1)

    def wait_screen(self, predicate, what, timeout=30.0):
        """Polls the screen until `predicate` holds; fails after `timeout` seconds in which the
        screen did not change."""
        screens = []

        def holds():
            screens[:] = [self.screen()]
            return predicate(screens[0])

        return wait_until(holds, what, timeout, self.last_words,
                          progress=lambda: str(screens[0]) if screens else None) and screens[0]

    def wait_start_screen(self, what="the start screen", timeout=30.0):
        expected = dict.fromkeys(range(1, e2e.ROWS + 1), "")
        expected.update(e2e.start_screen_rows())
        return self.wait_screen(lambda s: s.shows(expected) and s.cursor == (10, e2e.ANSWER_COLUMN), what, timeout)

    def wait_capturing(self, timeout=30.0):
        def capturing(screen):
            row = screen.separator_row()
            return row is not None and screen.cursor == (row + 1, 1)
        return self.wait_screen(capturing, "the separator under the dialogue (capturing)", timeout)

    def answer(self, file_name="", settings=""):
        """Answers both prompts; the caller waits for what follows."""
        self.wait_start_screen()
        if file_name:
            self.type(file_name)
        self.enter()
        self.wait_screen(lambda s: s.cursor == (11, e2e.ANSWER_COLUMN), "the settings prompt")
        if settings:
            self.type(settings)
        self.enter()

    def last_words(self):
        """The last screen and the end of the guest console, for a failure's message."""
        try:
            screen = str(self.screen())
        except (TestbedFailure, subprocess.SubprocessError, ValueError) as error:
            screen = f"(no screen: {error})"
        console = self.console[-3000:].decode(errors="replace")
        return f"\nthe last screen:\n{screen}\nthe guest console (last part):\n{console}{self._qemu_state()}"


def kvm_usable(bed, timeout=KVM_PROBE_TIMEOUT):
    """A bounded boot under KVM: a paravirtual KVM that cannot run the kernel stalls or fails."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    guest = Guest(bed, com2=None, accel="kvm")
    try:
        guest.boot(timeout)
        guest.close()
        return True
    except TestbedFailure:
        guest.close(power_off=False)  # a stalled guest cannot power off
        return False


def choose_accelerator(bed):
    """SORVEL_UART_ACCEL if set, else what prepare.sh's probe found (tcg when it found nothing)."""
    wanted = os.environ.get("SORVEL_UART_ACCEL")
    if wanted:
        return wanted
    with contextlib.suppress(FileNotFoundError):
        with open(os.path.join(bed, "accel")) as probed:
            return probed.read().split()[0]
    return "tcg"


def bed_ready_or_skip(bed):
    """Ends the scenario with the reason (cannot_run) when the guest cannot be had here."""
    for tool, package in (("qemu-system-x86_64", "qemu-system-x86"), ("tmux", "tmux"), ("socat", "socat")):
        if shutil.which(tool) is None:
            cannot_run(f"{tool} is not installed; the UART testbed needs it "
                       f"(apt-get install --no-install-recommends {package})")
    reason = os.path.join(bed, "skip-reason")
    if os.path.exists(reason):
        with open(reason) as text:
            cannot_run(text.read().strip())
    if not os.path.exists(os.path.join(bed, "ready")):
        print(f"FAIL: the guest in {bed} is not prepared (the uart_prepare test makes it)")
        sys.exit(1)



if __name__ == "__main__":
    # testbed.py --probe-kvm BED: prints kvm when a bounded boot under KVM succeeds, else tcg.
    if sys.argv[1:2] == ["--probe-kvm"] and len(sys.argv) == 3:
        print("kvm" if kvm_usable(sys.argv[2]) else "tcg")
    else:
        sys.exit("usage: testbed.py --probe-kvm BED")
