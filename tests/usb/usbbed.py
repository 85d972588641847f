"""Runs sorvel inside a QEMU guest on the kernel's own USB serial driver.

One UsbGuest is one boot of the prepared kernel and initramfs (prepare.sh):
  ttyS1    the kernel console and a shell the host drives (as in the UART guest)
  ttyUSB0  QEMU's usb-serial (an FTDI FT232, driven by ftdi_sio) on an xHCI
           controller, its data on a raw unix socket the host feeds (UsbLine)
  QMP      the monitor that unplugs and replugs the adapter
The program runs with --no-screen and a journal.  Every wait polls with a
bound; a stream's waits are bounded by the time without progress, not by a
total, so a slow shared machine is no failure while bytes still move.
"""

import base64
import contextlib
import fcntl
import json
import os
import random
import select
import shlex
import shutil
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "uart"))

import testbed  # noqa: E402  (the UART guest: boot, console shell, clean-up)
from testbed import TestbedFailure, e2e, wait_until  # noqa: E402

SKIP_STATUS = 77
ADAPTER_ID = "ser0"
ADAPTER_SERIAL = "FT000001"  # fixed, or the by-id name changes with every replug
ADAPTER = {"driver": "usb-serial", "id": ADAPTER_ID, "chardev": "line", "bus": "xhci.0",
           "serial": ADAPTER_SERIAL}
NODE = "/dev/ttyUSB0"
BY_ID = f"/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_{ADAPTER_SERIAL}-if00-port0"
CAPTURE = "/cap/cap.dat"
JOURNAL = "/cap/events.log"
LINE_SETTINGS = "COM1:9600,n,8,1"
STALL = 20.0  # seconds without progress that make a stall
SETUP_TIMEOUT = 60.0
QMP_TIMEOUT = 10.0
PUMP_TICK = 0.01
IDLE_SOCKET = 0.3  # seconds in which QEMU read nothing: it takes no more
SIOCOUTQ = 0x5411  # bytes of a socket's send queue its peer has not read yet


def skip_or_fail(reason):
    """Exits 77 with the reason; with CI set, fails instead: CI must run the testbed."""
    if os.environ.get("CI", "").lower() not in ("", "0", "false"):
        print(f"FAIL: {reason} (CI is set: the USB testbed must run)")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(SKIP_STATUS)


def bed_ready_or_skip(bed):
    if shutil.which("qemu-system-x86_64") is None:
        skip_or_fail("qemu-system-x86_64 is not installed; the USB testbed needs it "
                     "(apt-get install --no-install-recommends qemu-system-x86)")
    reason = os.path.join(bed, "skip-reason")
    if os.path.exists(reason):
        with open(reason) as text:
            skip_or_fail(text.read().strip().removeprefix("SKIP: ").removeprefix("FAIL: "))
    if not os.path.exists(os.path.join(bed, "ready")):
        print(f"FAIL: the guest in {bed} is not prepared (the usb_prepare test makes it)")
        sys.exit(1)


def wait_progress(measure, done, what, stall=STALL, describe=lambda: ""):
    """Polls measure() until done(value); fails only when the value stays the same for
    `stall` seconds: a bound on the time without progress, not on the whole wait."""
    value = measure()
    moved = time.monotonic()
    while not done(value):
        if time.monotonic() - moved >= stall:
            raise TestbedFailure(f"no progress for {stall:.0f} s waiting for {what} (stuck at {value}){describe()}")
        time.sleep(testbed.POLL_INTERVAL)
        latest = measure()
        if latest != value:
            value, moved = latest, time.monotonic()
    return value


def stream(length, seed=16):
    """Numbered records of printable bytes: any stretch of 64 bytes occurs once, so a
    capture's pieces can be found in the stream."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    records = bytearray()
    number = 0
    while len(records) < length:
        records += b"%08d " % number + bytes(rng.choices(alphabet, k=22)) + b"\r\n"
        number += 1
    return bytes(records[:length])


class UsbLine:
    """The host's end of the adapter's data: a raw unix socket to QEMU's chardev.

    One thread owns the socket: it always reads what the guest sends (QEMU's
    usb-serial retries a write it cannot hand on holding the global lock, so an
    unread socket freezes the whole VM) and it writes what is queued, at a pace
    when one is given.  The scenario's thread only queues and reads counters."""

    def __init__(self, path):
        self.sock = testbed.connected_unix_socket(path, "the adapter's socket")
        self.sock.setblocking(False)
        self._lock = threading.Lock()
        self._queue = bytearray()
        self._rate = None  # bytes a second, None for as fast as QEMU takes them
        self._held = False
        self._written = 0
        self._received = bytearray()
        self._failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="usb-line", daemon=True)
        self._thread.start()

    def feed(self, data, rate=None):
        """Queues `data` behind what is still queued; `rate` paces the whole queue."""
        with self._lock:
            self._queue += data
            self._rate = rate

    @property
    def written(self):
        """Bytes handed to the socket (QEMU takes them from there as the adapter can)."""
        with self._lock:
            return self._written

    @property
    def queued(self):
        with self._lock:
            return len(self._queue)

    @property
    def received(self):
        """Everything the guest sent onto the line."""
        with self._lock:
            return bytes(self._received)

    def hold(self):
        """Stops writing and waits until QEMU has read all that was written.

        QEMU 7.2's usb-serial takes bytes from its chardev between a device_del
        and the device's end, and then wakes an endpoint that is gone: QEMU
        crashes (SIGSEGV in usb_wakeup).  An unplug therefore comes with no
        byte on its way in from the host that QEMU would still take; the bytes
        already in the adapter and in the guest are still lost to the unplug."""
        with self._lock:
            self._held = True
        # Until QEMU has read it all, or reads no more: with no reader in the
        # guest the adapter's buffer is full and QEMU takes nothing.
        with contextlib.suppress(TestbedFailure):
            wait_progress(self.unread, lambda unread: unread == 0, "QEMU to read the adapter's socket",
                          stall=IDLE_SOCKET)

    def release(self):
        with self._lock:
            self._held = False

    def unread(self):
        return struct.unpack("i", fcntl.ioctl(self.sock.fileno(), SIOCOUTQ, b"\0" * 4))[0]

    def check(self):
        if self._failure is not None:
            raise TestbedFailure(f"the adapter's socket failed: {self._failure}")

    def _run(self):
        allowance = 0.0  # bytes the pace allows now
        last = time.monotonic()
        try:
            while not self._stop.is_set():
                with self._lock:
                    pending = bool(self._queue) and not self._held
                    rate = self._rate
                now = time.monotonic()
                if rate is not None:
                    allowance = min(allowance + (now - last) * rate, rate * PUMP_TICK * 10)
                last = now
                may_write = pending and (rate is None or allowance >= 1)
                readable, writable, _ = select.select([self.sock], [self.sock] if may_write else [], [], PUMP_TICK)
                if readable:
                    self._read()
                if writable:
                    allowance -= self._write(None if rate is None else int(allowance))
        except OSError as error:
            self._failure = error

    def _read(self):
        with contextlib.suppress(BlockingIOError):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("QEMU closed it")
            with self._lock:
                self._received += chunk

    def _write(self, budget):
        with self._lock:
            chunk = bytes(self._queue[:65536 if budget is None else budget])
        try:
            sent = self.sock.send(chunk)
        except BlockingIOError:
            return 0
        with self._lock:
            del self._queue[:sent]
            self._written += sent
        return sent

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()


class Monitor:
    """QEMU's QMP socket: commands and the events they cause."""

    def __init__(self, path):
        self.sock = testbed.connected_unix_socket(path, "QEMU's QMP socket")
        self.sock.settimeout(QMP_TIMEOUT)
        self._buffer = b""
        self.events = []
        self._message()  # the greeting
        self.execute("qmp_capabilities")

    def _message(self):
        while b"\n" not in self._buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise TestbedFailure("QEMU closed the QMP socket")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command, **({"arguments": arguments} if arguments else {})}
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            answer = self._message()
            if "event" in answer:
                self.events.append(answer)
            elif "error" in answer:
                raise TestbedFailure(f"QMP {command} failed: {answer['error'].get('desc')}")
            else:
                return answer.get("return")

    def wait_event(self, name, device, timeout=QMP_TIMEOUT):
        deadline = time.monotonic() + timeout

        def seen():
            return any(e["event"] == name and e.get("data", {}).get("device") == device for e in self.events)

        while not seen():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TestbedFailure(f"no QMP event {name} for {device} in {timeout:.0f} s")
            self.sock.settimeout(remaining)
            try:
                self.events.append(self._message())
            except socket.timeout:
                continue
        self.sock.settimeout(QMP_TIMEOUT)
        self.events = [e for e in self.events if not (e["event"] == name and e.get("data", {}).get("device") == device)]

    def close(self):
        self.sock.close()


class UsbGuest(testbed.Guest):
    """One boot of the USB guest, its adapter, the monitor and the program in it."""

    def __init__(self, bed, accel="tcg"):
        super().__init__(bed, com2=None, accel=accel)
        self.monitor = None

    def qemu_command(self):
        return [
            "qemu-system-x86_64", "-nodefaults", "-display", "none", "-accel", self.accel,
            "-m", "256M", "-smp", "1", "-nic", "none", "-no-reboot",
            "-kernel", os.path.join(self.bed, "vmlinuz"), "-initrd", os.path.join(self.bed, "initramfs"),
            "-append", testbed.KERNEL_ARGS,
            # ttyS0 unused, so that the console is ttyS1 as in the UART guest
            "-serial", "null",
            "-chardev", f"socket,id=ctl,path={self.path('ctl.sock')},server=on,wait=on",
            "-serial", "chardev:ctl",
            "-qmp", f"unix:{self.path('qmp.sock')},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"socket,id=line,path={self.path('line.sock')},server=on,wait=off",
            "-device", ",".join([ADAPTER["driver"]] + [f"{k}={v}" for k, v in ADAPTER.items() if k != "driver"]),
        ]

    def boot(self, timeout=testbed.BOOT_TIMEOUT):
        self._qemu_log = open(self.path("qemu.log"), "wb")
        self._qemu = testbed.subprocess.Popen(self.qemu_command(), stdin=testbed.subprocess.DEVNULL,
                                              stdout=self._qemu_log, stderr=testbed.subprocess.STDOUT,
                                              preexec_fn=testbed._die_with_the_harness)
        self._control = socket.socket(socket.AF_UNIX)
        wait_until(self._connect_control, "QEMU's console socket", 10, self._qemu_state)
        self._read_until(lambda: testbed.READY_MARK in self.console, "the guest's shell", timeout)
        self.run("export PS1= PS2=")
        self.monitor = Monitor(self.path("qmp.sock"))
        # The adapter shows up only once the host holds its socket.
        self.line = UsbLine(self.path("line.sock"))
        self.run("/usb/setup", timeout=SETUP_TIMEOUT)
        self.wait_name(NODE, True, SETUP_TIMEOUT)
        self.wait_name(BY_ID, True, SETUP_TIMEOUT)
        return self

    def close(self, power_off=True):
        super().close(power_off)
        if self.monitor is not None:
            self.monitor.close()

    def last_words(self):
        """The end of the guest console, for a failure's message (there is no screen)."""
        console = self.console[-3000:].decode(errors="replace")
        ended = "" if self._qemu is None or self._qemu.poll() is None else f"\nQEMU ended with {self._qemu.returncode}"
        return f"\nthe guest console (last part):\n{console}{ended}{self._qemu_state()}"

    # ----- the adapter

    def exists(self, name):
        return self.run(f"[ -e {shlex.quote(name)} ]", check=False)[0] == 0

    def wait_name(self, name, present, timeout=30.0):
        wait_until(lambda: self.exists(name) == present,
                   f"{name} to {'appear' if present else 'go'} in the guest", timeout, self.last_words)

    def unplug(self):
        """Pulls the adapter; returns once QEMU has let go of it (DEVICE_DELETED).
        What the host writes meanwhile waits in the socket for the next adapter."""
        self.line.hold()
        try:
            self.monitor.execute("device_del", id=ADAPTER_ID)
            self.monitor.wait_event("DEVICE_DELETED", ADAPTER_ID)
        finally:
            self.line.release()

    def replug(self):
        self.monitor.execute("device_add", **ADAPTER)

    def pull(self, gap):
        """Unplugs, waits `gap` seconds from the unplug, plugs the adapter back in."""
        pulled = time.monotonic()
        self.unplug()
        time.sleep(max(0.0, gap - (time.monotonic() - pulled)))  # the gap itself, not a check
        self.replug()

    # ----- the program

    def start_capture(self, name=NODE, arguments=()):
        """sorvel --no-screen on `name`, its journal in JOURNAL, as its own session."""
        program = ["sorvel", "--no-screen", "--file", CAPTURE, "--line", LINE_SETTINGS,
                   "--com1", name, "--events", JOURNAL, *arguments]
        inner = f"echo $$ >/run/pid; exec env LANG=C.UTF-8 {' '.join(shlex.quote(a) for a in program)}"
        self.run("rm -f /run/pid /run/status")
        self.run(f"cd /cap && (setsid sh -c {shlex.quote(inner)}; echo $? >/run/status) "
                 f"</dev/null >/cap/stdout 2>/cap/stderr &")
        self.sorvel_pid = int(wait_until(lambda: self.run("cat /run/pid 2>/dev/null", check=False)[1].strip(),
                                         "the program to start", 10))
        self.wait_journal(lambda j: events(j, "capture"), "the first capture pass")

    def end_capture(self):
        """SIGTERM, then the program's status."""
        self.signal_sorvel("TERM")
        return self.wait_exit()

    def capture_size(self):
        return self.file_size(CAPTURE) or 0

    def journal(self):
        text = self.run(f"cat {JOURNAL} 2>/dev/null", check=False)[1]
        return [e2e.parse_logfmt(line)[1] for line in text.splitlines() if "=" in line]

    def wait_journal(self, predicate, what, timeout=30.0):
        found = []

        def holds():
            found[:] = [self.journal()]
            return predicate(found[0])

        wait_until(holds, what, timeout, lambda: f"; the journal:\n{self.journal_text()}{self.last_words()}")
        return found[0]

    def journal_text(self):
        return self.run(f"cat {JOURNAL} 2>/dev/null; cat /cap/stderr 2>/dev/null", check=False)[1]

    def capture_bytes(self):
        """The capture file, copied out over the console as base64."""
        text = self.output_of(f"base64 {CAPTURE}", timeout=120)
        return base64.b64decode("".join(text.split()))

    def wait_capture(self, done, what, stall=STALL):
        """Waits for done(size) while the file keeps growing; a stall is no growth for `stall` s."""
        self.line.check()
        return wait_progress(self.capture_size, done, what, stall,
                             lambda: f"; the journal:\n{self.journal_text()}{self.last_words()}")


def events(journal, name):
    return [fields for fields in journal if fields.get("event") == name]
