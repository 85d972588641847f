"""A line on a console server: ser2net in front of a pty, reached with
--com1 rfc2217://HOST:PORT; every byte exact, the settings on the server's
port, the server's death and return, a refused connection and a silent one."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import F1_FORMS, POLL_INTERVAL, seeded_random_bytes  # noqa: E402

F1 = F1_FORMS[0][1]
LINE = "COM1:9600,n,8,1"
RESUME_TIMEOUT = 30.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def events_named(events, name):
    return [event for event in events if event["event"] == name]


def journal_events(headless):
    return [fields for _, fields in headless.journal()]


def wait_until(test, predicate, what, timeout=harness.DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            test.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(POLL_INTERVAL)


def cpu_seconds(pid):
    """CPU time of every thread of the process, from the scheduler's own count."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
            total += int(stat.read().split()[0])
    return total / 1e9


class Ser2net:
    """ser2net 4 in the foreground, serving a pty the test writes into."""

    def __init__(self, test, line, port=None):
        self.test = test
        self.line = line
        self.port = port or free_port()
        self.directory = tempfile.mkdtemp(prefix="sorvel-ser2net-")
        self.config = os.path.join(self.directory, "ser2net.yaml")
        with open(self.config, "w") as config:
            config.write("connection: &line\n"
                         f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                         f"  connector: serialdev,{line.path},9600n81,local\n")
        self.process = None

    @property
    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def start(self):
        self.process = subprocess.Popen(["ser2net", "-n", "-c", self.config, "-d"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.test, self._listening, "ser2net to listen")
        return self

    def _listening(self):
        if self.process.poll() is not None:
            self.test.fail(f"ser2net ended with status {self.process.returncode}")
        # From the kernel's table: a connection to find out would take the
        # port's one client from the program's return probe.
        wanted = f"0100007F:{self.port:04X}"
        with open("/proc/net/tcp") as table:
            return any(fields[1] == wanted and fields[3] == "0A"
                       for fields in (line.split() for line in table.readlines()[1:]))

    def connected(self):
        """A client's connection to the port is established."""
        wanted = f"0100007F:{self.port:04X}"
        with open("/proc/net/tcp") as table:
            return any(fields[1] == wanted and fields[3] == "01"
                       for fields in (line.split() for line in table.readlines()[1:]))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


class SilentServer:
    """Accepts connections and never says a word."""

    def __init__(self, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = []

    @property
    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def has_accepted(self):
        try:
            connection, _ = self.listener.accept()
            self.accepted.append(connection)
        except BlockingIOError:
            pass
        return bool(self.accepted)

    def close(self):
        for connection in self.accepted:
            connection.close()
        self.listener.close()


IAC, SB, SE, DO, WILL = 255, 250, 240, 253, 251
COM_PORT, BINARY = 44, 0
SET_CONTROL, SET_MODEM_STATE_MASK = 5, 11


def escaped(data):
    return data.replace(b"\xff", b"\xff\xff")


def com_port_commands(stream):
    """The com port commands (number, value) in the bytes a client sent."""
    commands = []
    at = 0
    while True:
        start = stream.find(bytes([IAC, SB, COM_PORT]), at)
        end = stream.find(bytes([IAC, SE]), start + 3)
        if start < 0 or end < 0:
            return commands
        body = stream[start + 3:end].replace(b"\xff\xff", b"\xff")
        commands.append((body[0], body[1:]))
        at = end + 2


class ScriptedServer:
    """A console server on the loopback, one connection, scripted as ser2net on
    a pty behaves: the speed and the framing answered at once, DTR and RTS
    never.  `after_speed` goes out right behind the speed's answer;
    `flood` then sends negotiation requests until told to stop, never
    reading again.  A thread of the test serves it, bounded by `lifetime`."""

    def __init__(self, after_speed=b"", flood=False, close_after_speed=False, lifetime=60.0):
        self.close_after_speed = close_after_speed
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.after_speed = after_speed
        self.flood = flood
        self.flood_sent = 0
        self.stopping = threading.Event()
        self.deadline = time.monotonic() + lifetime
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def _serve(self):
        self.listener.settimeout(1.0)
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with connection:
                self._session(connection)

    def _session(self, connection):
        connection.settimeout(0.2)
        connection.sendall(bytes([IAC, DO, COM_PORT, IAC, WILL, BINARY, IAC, DO, BINARY]))
        received = b""
        answered = 0
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                chunk = connection.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            received += chunk
            commands = com_port_commands(received)
            for number, value in commands[answered:]:
                answer = bytes([IAC, SB, COM_PORT, number + 100]) + escaped(value) + bytes([IAC, SE])
                if number == 1:
                    # In the same segment as the answer: the program reads both at once.
                    answer += escaped(self.after_speed)
                if number != SET_CONTROL:
                    connection.sendall(answer)
                if number == 1 and self.close_after_speed:
                    return self._close(connection)
                if number == SET_MODEM_STATE_MASK and self.flood:
                    return self._flood(connection)
            answered = len(commands)

    def _close(self, connection):
        # A close with bytes of the client's unread is a reset, which may
        # overtake the data sent before it: the client's bytes are read first.
        connection.shutdown(socket.SHUT_WR)
        end = time.monotonic() + 5.0
        with contextlib.suppress(OSError):
            while time.monotonic() < end and connection.recv(4096):
                pass

    def _flood(self, connection):
        requests = bytes([IAC, DO, 1]) * 4096
        connection.setblocking(False)
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                self.flood_sent += connection.send(requests)
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                return

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


class FullListener:
    """A listening socket whose queue of connections is full: the kernel drops
    the next handshake, so a connect to it waits as one to a silent host."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.queued = []
        for _ in range(3):
            client = socket.socket()
            client.setblocking(False)
            client.connect_ex(("127.0.0.1", self.port))
            self.queued.append(client)

    @property
    def url(self):
        return f"rfc2217://127.0.0.1:{self.port}"

    def close(self):
        for client in self.queued:
            client.close()
        self.listener.close()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class ConsoleServerCase(harness.SorvelTestCase):

    def serial_line(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        return line

    def ser2net(self, line):
        server = Ser2net(self, line)
        self.addCleanup(server.close)
        return server.start()

    def headless(self, url, line=LINE, extra=()):
        return self.start_headless(["--no-screen", "--file", "run.bin", "--line", line, "--com1", url, *extra])


class Capture(ConsoleServerCase):

    def test_every_byte_value_and_runs_of_ff_arrive_exact(self):
        line = self.serial_line()
        server = self.ser2net(line)
        sorvel = self.headless(server.url)
        events = sorvel.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
        capture = events_named(events, "capture")[0]
        self.assertEqual(capture["device"], server.url)
        self.assertEqual(capture["address"], f"127.0.0.1:{server.port}")
        # ser2net on a pty acknowledges no modem control.
        self.assertEqual(capture["unanswered"], "dtr,rts")
        data = bytes(range(256)) + b"\xff" * 3000 + bytes(range(255, -1, -1)) + seeded_random_bytes(20000, 19)
        line.send(data)
        sorvel.wait_for_file("run.bin", lambda content: len(content) >= len(data), "every byte")
        self.assertEqual(sorvel.read_file("run.bin"), data)
        self.assertEqual(line.output(), b"", "the program sent bytes onto the line")
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)
        self.assertEqual(sorvel.read_file("run.bin"), data)

    def test_the_settings_reach_the_servers_port(self):
        # A pty keeps the speed and the stop bits, not the character size or
        # the parity: those are checked against a scripted server in the unit tests.
        cases = [("COM1:2400,e,7,2", termios.B2400, True),
                 ("COM1:1200,n,8,1", termios.B1200, False),
                 ("COM1:9600,o,8,1", termios.B9600, False)]
        line = self.serial_line()
        server = self.ser2net(line)
        for settings, speed, two_stop_bits in cases:
            with self.subTest(settings):
                sorvel = self.headless(server.url, settings)
                sorvel.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
                modes = line.settings()
                self.assertEqual(modes[4], speed)
                self.assertEqual(modes[5], speed)
                self.assertEqual(bool(modes[2] & termios.CSTOPB), two_stop_bits)
                sorvel.signal(signal.SIGTERM)
                self.assertEqual(sorvel.wait_exit(), 0)
                sorvel.close()


class ServerLost(ConsoleServerCase):

    def test_a_server_stopped_mid_stream_is_a_hang_up_and_its_return_is_captured(self):
        line = self.serial_line()
        server = self.ser2net(line)
        sorvel = self.headless(server.url)
        sorvel.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the first pass")
        before = seeded_random_bytes(5000, 1)
        line.send(before)
        sorvel.wait_for_file("run.bin", lambda content: len(content) >= len(before), "the bytes before")

        stopped = time.monotonic()
        server.stop()
        events = sorvel.wait_for_journal(
            lambda e: any(error["code"] == "57" for error in events_named(e, "error")), "the hang-up")
        hang_up = time.monotonic()
        self.assertEqual(events_named(events, "error")[0]["bytes"], str(len(before)))
        sorvel.wait_for_journal(lambda e: any(error["code"] == "68" for error in events_named(e, "error")),
                                "a pass that finds no server", RESUME_TIMEOUT)

        # Back just after a pass found no server: its pause has two seconds to run.
        returned = time.monotonic()
        server.start()
        listening = time.monotonic()
        wait_until(self, server.connected, "the program's connection", RESUME_TIMEOUT)
        captured = time.monotonic()
        # The pause's probe finds the server long before the pause would end.
        self.assertLess(captured - listening, 1.5, "the reconnect waited for the end of the pause")
        sorvel.wait_for_journal(lambda e: len(events_named(e, "capture")) >= 2, "the new pass")
        after = seeded_random_bytes(5000, 2)
        line.send(after)
        sorvel.wait_for_file("run.bin", lambda content: len(content) >= len(before) + len(after),
                             "the bytes after")
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)
        self.assertEqual(sorvel.read_file("run.bin"), before + after)
        errors = events_named(journal_events(sorvel), "error")
        self.assertEqual(errors[0]["code"], "57")
        self.assertTrue(all(error["code"] == "68" for error in errors[1:]), errors)
        print(f"\nmeasure: server killed -> 57 in {hang_up - stopped:.3f} s; "
              f"server back -> capture in {captured - returned:.3f} s", file=sys.stderr)

    def test_a_silent_server_is_a_hang_up_once_keepalive_gives_up(self):
        if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter") and shutil.which("ip")):
            harness.cannot_run(self, "needs root, unshare, nsenter and ip for a network namespace of its own")
        line = self.serial_line()
        server = Ser2net(self, line)
        self.addCleanup(server.close)
        work = tempfile.mkdtemp(prefix="sorvel-silent-")
        self.addCleanup(shutil.rmtree, work, True)
        journal = os.path.join(work, "journal.log")
        # Its own namespace, so that taking its loopback down touches nobody
        # else; an address besides the loopback's lets ser2net look up its
        # own (AI_ADDRCONFIG counts no loopback address).
        script = (f"ip link set lo up && ip addr add 10.217.0.1/32 dev lo && "
                  f"{{ ser2net -n -c {server.config} -d </dev/null >/dev/null 2>&1 & echo $! >ser2net.pid; }} && "
                  f"exec {harness.binary()} --no-screen --file run.bin --line {LINE} --com1 {server.url} "
                  f"--events journal.log")
        sorvel = subprocess.Popen(["unshare", "-n", "sh", "-c", script], cwd=work, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end():
            if sorvel.poll() is None:
                sorvel.kill()
                sorvel.wait()
            with contextlib.suppress(OSError, ValueError):
                with open(os.path.join(work, "ser2net.pid")) as pid:
                    os.kill(int(pid.read()), signal.SIGKILL)
        self.addCleanup(end)

        def events():
            return [fields for _, fields in harness.read_journal(journal)]
        # ser2net may come up after the first try: a later pass captures.
        wait_until(self, lambda: bool(events_named(events(), "capture")), "a capture pass", RESUME_TIMEOUT)
        data = seeded_random_bytes(2000, 3)
        line.send(data)
        wait_until(self, lambda: len(harness.read_if_there(os.path.join(work, "run.bin")) or b"") >= len(data),
                   "the bytes")
        subprocess.run(["nsenter", "-t", str(sorvel.pid), "-n", "ip", "link", "set", "lo", "down"], check=True)
        silenced = time.monotonic()
        # Keepalive gives up after about ten seconds; the bound leaves room.
        wait_until(self, lambda: any(e["code"] == "57" for e in events_named(events(), "error")),
                   "the hang-up", 40)
        print(f"\nmeasure: silent server -> 57 in {time.monotonic() - silenced:.3f} s", file=sys.stderr)
        hang_up = [e for e in events_named(events(), "error") if e["code"] == "57"][0]
        self.assertEqual(hang_up["bytes"], str(len(data)))
        sorvel.send_signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait(harness.DEFAULT_TIMEOUT), 0)
        self.assertEqual(harness.read_if_there(os.path.join(work, "run.bin")), data)

    def test_a_refused_connection_is_68_tried_again_every_pause_without_cpu(self):
        port = free_port()
        sorvel = self.headless(f"rfc2217://127.0.0.1:{port}")
        sorvel.wait_for_journal(lambda e: len(events_named(e, "error")) >= 1, "the first refusal", RESUME_TIMEOUT)
        start_cpu = cpu_seconds(sorvel.process.pid)
        # A few pauses of two seconds pass, with their tries.
        window = 7.0
        time.sleep(window)
        spent = cpu_seconds(sorvel.process.pid) - start_cpu
        # Asleep between the tries: a generous bound, far below a busy loop's.
        self.assertLess(spent, 0.25 * window, f"{spent:.3f} s of CPU in {window:.1f} s")
        # A server at the port now: the pass that finds it tells how many
        # tries came before (the journal folds the repeated refusals).
        server = SilentServer(port)
        self.addCleanup(server.close)
        events = sorvel.wait_for_journal(lambda e: bool(events_named(e, "capture")), "a pass that connects",
                                         RESUME_TIMEOUT)
        self.assertEqual({error["code"] for error in events_named(events, "error")}, {"68"})
        self.assertGreaterEqual(int(events_named(events, "capture")[0]["pass"]), 3,
                                f"tried again after each pause: {events}")

    def test_a_malformed_name_is_refused_at_start_or_is_68_from_the_environment(self):
        refused = self.headless("rfc2217://127.0.0.1")
        self.assertEqual(refused.wait_exit(), 2)
        self.assertIn("rfc2217://HOST:PORT", refused.stderr())
        from_environment = self.start_headless(["--no-screen", "--file", "run.bin", "--line", LINE],
                                               env={"SORVEL_COM1": "rfc2217://127.0.0.1"})
        events = from_environment.wait_for_journal(lambda e: bool(events_named(e, "error")), "the failed open")
        self.assertEqual(events_named(events, "error")[0]["code"], "68")


class ScriptedServerCase(ConsoleServerCase):

    def scripted_server(self, **script):
        server = ScriptedServer(**script)
        self.addCleanup(server.close)
        return server

    def test_every_byte_from_the_speeds_answer_on_is_captured(self):
        data = seeded_random_bytes(300000, 25) + bytes(range(256)) + b"\xff" * 1000
        server = self.scripted_server(after_speed=data)
        sorvel = self.headless(server.url)
        sorvel.wait_for_file("run.bin", lambda content: len(content) >= len(data), "every byte")
        events = sorvel.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
        self.assertEqual(events_named(events, "capture")[0]["unanswered"], "dtr,rts")
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)
        self.assertEqual(sorvel.read_file("run.bin"), data)
        names = [event["event"] for event in journal_events(sorvel)]
        self.assertEqual(names, ["start", "capture", "end"])

    def test_a_connection_lost_while_answers_may_still_come_journals_the_capture_first(self):
        data = seeded_random_bytes(3000, 26)
        server = self.scripted_server(after_speed=data, close_after_speed=True)
        sorvel = self.headless(server.url)
        events = sorvel.wait_for_journal(lambda e: bool(events_named(e, "error")), "the hang-up")
        self.assertEqual([event["event"] for event in events[:3]], ["start", "capture", "error"])
        capture, error = events[1], events[2]
        self.assertEqual(error["code"], "57")
        self.assertEqual(error["bytes"], str(len(data)))
        # What the server had not answered when the line went: DTR and RTS at least.
        self.assertTrue(capture["unanswered"].endswith("dtr,rts"), capture)
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)
        self.assertEqual(sorvel.read_file("run.bin")[:len(data)], data)

    def test_a_server_that_floods_requests_and_never_reads_is_a_hang_up_in_bounded_memory(self):
        server = self.scripted_server(flood=True, lifetime=90.0)
        sorvel = self.headless(server.url)
        most = 0

        def hung_up():
            nonlocal most
            most = max(most, resident_kib(sorvel.process.pid))
            return any(error["code"] == "57" for error in events_named(journal_events(sorvel), "error"))
        wait_until(self, hung_up, "the hang-up", 60)
        self.assertGreater(server.flood_sent, 1 << 20, "the server sent too little to test the bound")
        # A few MiB of program and libraries; the unbounded queue reached GiB.
        self.assertLess(most, 64 * 1024, f"{most} KiB resident")
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)


class SilentServerCase(ConsoleServerCase):

    def silent_server(self):
        server = SilentServer()
        self.addCleanup(server.close)
        return server

    def test_sigterm_ends_the_program_while_the_open_waits_for_answers(self):
        server = self.silent_server()
        sorvel = self.headless(server.url)
        wait_until(self, server.has_accepted, "the connection")
        sorvel.signal(signal.SIGTERM)
        self.assertEqual(sorvel.wait_exit(), 0)
        names = [event["event"] for event in journal_events(sorvel)]
        # Ended inside the open's wait: no capture pass began.
        self.assertEqual(names, ["start", "end"])

    def test_f1_ends_the_program_while_the_open_waits_for_answers(self):
        server = self.silent_server()
        sorvel = self.start_sorvel(args=["--file", "run.bin", "--line", LINE, "--com1", server.url,
                                         "--events", "journal.log"])
        wait_until(self, server.has_accepted, "the connection")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        names = [fields["event"] for _, fields in harness.read_journal(sorvel.path("journal.log"))]
        self.assertEqual(names, ["start", "end"])

    def test_f1_and_sigterm_end_the_program_while_the_connect_waits(self):
        # The connect's own bound is 5 s; the end is taken at its next turn.
        for how in ("F1", "SIGTERM"):
            with self.subTest(how):
                server = FullListener()
                self.addCleanup(server.close)
                sorvel = self.start_sorvel(args=["--file", "run.bin", "--line", LINE, "--com1", server.url,
                                                 "--events", "journal.log"])
                harness.wait_for_journal(self, sorvel.path("journal.log"),
                                         lambda e: bool(events_named(e, "start")), "the start")
                time.sleep(0.5)  # well inside the connect's wait
                asked = time.monotonic()
                if how == "F1":
                    sorvel.send_terminal_bytes(F1)
                else:
                    sorvel.signal(signal.SIGTERM)
                self.assert_ended_cleanly(sorvel)
                ended = time.monotonic() - asked
                self.assertLess(ended, 3.0, f"the end waited {ended:.3f} s for the connect's bound")
                names = [fields["event"] for _, fields in harness.read_journal(sorvel.path("journal.log"))]
                self.assertEqual(names, ["start", "end"])
                sorvel.close()


if __name__ == "__main__":
    if shutil.which("ser2net") is None:
        print("SKIP: ser2net is not installed; the console server tests need it (apt-get install ser2net)")
        sys.exit(harness.SKIP_STATUS)
    harness.main()
