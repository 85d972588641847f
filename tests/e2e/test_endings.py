"""Ends that must lose nothing and that nothing may block: a quit while data
flows, a capture target that stops taking data, every terminating signal, and
a signal that comes while the program is starting."""

import fcntl
import os
import select
import signal
import sys
import termios
import threading
import time
import tty

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096


def read_what_the_line_still_holds(line, expected_total, already):
    """Reads, from the test's own end of the line, what the kernel still held
    for the program when it ended; stops once every byte sent is accounted for."""
    os.set_blocking(line._slave, False)
    left = bytearray()
    deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
    while already + len(left) < expected_total and time.monotonic() < deadline:
        try:
            chunk = os.read(line._slave, 65536)
        except BlockingIOError:
            select.select([line._slave], [], [], 0.05)
            continue
        left += chunk
    return bytes(left)


class QuitWhileDataFlows(harness.SorvelTestCase):

    def test_every_byte_the_line_delivered_is_in_the_file_or_still_on_the_line(self):
        for end in ("F1", "SIGTERM"):
            with self.subTest(end=end):
                # Found raw, so the settings put back at the end keep the rest readable.
                sorvel = self.start_sorvel(setup=lambda session: tty.setraw(session.line._slave))
                sorvel.answer_dialogue()
                # No 0xFF: the line doubles it while the program's error marking is on.
                data = bytes(i % 255 for i in range(4_000_000))
                stop = threading.Event()

                def feed():
                    view = memoryview(data)
                    while view and not stop.is_set():
                        view = view[sorvel.line.offer(view[:4096]):]
                        select.select([], [sorvel.line.master], [], 0.01)

                feeder = threading.Thread(target=feed)
                feeder.start()
                try:
                    sorvel.wait_for_file(lambda content: len(content) > 100_000, "the burst flowing",
                                         timeout=harness.BURST_TIMEOUT)
                    if end == "F1":
                        sorvel.press("F1")
                    else:
                        sorvel.signal(signal.SIGTERM)
                    self.assert_ended_cleanly(sorvel)
                finally:
                    stop.set()
                    feeder.join()
                sent = bytes(sorvel.line.sent)
                captured = sorvel.read_file()
                left = read_what_the_line_still_holds(sorvel.line, len(sent), len(captured))
                self.assertEqual(len(captured) + len(left), len(sent),
                                 f"bytes lost at the end: {len(sent) - len(captured) - len(left)}")
                self.assertTrue(captured + left == sent, "the bytes are not those sent, in order")


class StalledCaptureTarget(harness.SorvelTestCase):

    def test_f1_and_sigterm_end_the_program_while_a_fifo_reader_has_stopped(self):
        cases = [("F1", lambda sorvel: sorvel.press("F1")),
                 ("SIGTERM", lambda sorvel: sorvel.signal(signal.SIGTERM)),
                 ("SIGHUP", lambda sorvel: sorvel.signal(signal.SIGHUP))]
        for name, end in cases:
            with self.subTest(end=name):
                readers = []

                def make_fifo(session):
                    os.mkfifo(session.path("pipe"))
                    reader = os.open(session.path("pipe"), os.O_RDONLY | os.O_NONBLOCK)
                    fcntl.fcntl(reader, F_SETPIPE_SZ, PIPE_SIZE)
                    readers.append(reader)
                    self.addCleanup(os.close, reader)

                sorvel = self.start_sorvel(setup=make_fifo)
                sorvel.answer_dialogue(file_name="pipe")
                # More than the pipe and the receive ring hold together.
                sorvel.line.send(bytes(range(32, 127)) * 100)
                reader = readers[0]

                # A pipe of one page may be full short of PIPE_SIZE bytes (a
                # write that does not fit merges only its tail into the page),
                # so a writer end that never writes asks whether it has room.
                probe = os.open(sorvel.path("pipe"), os.O_WRONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, probe)

                def pipe_full():
                    waiting = fcntl.ioctl(reader, termios.FIONREAD, b"\0\0\0\0")
                    room = select.poll()
                    room.register(probe, select.POLLOUT)
                    return int.from_bytes(waiting, sys.byteorder) > 0 and not room.poll(0)

                deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
                while not pipe_full():
                    self.assertLess(time.monotonic(), deadline, "the FIFO never filled")
                    time.sleep(harness.POLL_INTERVAL)
                end(sorvel)
                self.assert_ended_cleanly(sorvel, timeout=5)
                taken = os.read(reader, 65536)
                self.assertTrue(sorvel.line.sent.startswith(taken), "the FIFO got other bytes than sent")


class ModemLineWait(harness.SorvelTestCase):

    def test_sigterm_and_sighup_end_a_wait_for_a_modem_line_at_once(self):
        # Only a serial port named as the capture file waits for a modem line:
        # the line's own open always gets the program's suffix.  A pty has no
        # CTS, so this open would wait the whole minute.
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(signo).name):
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                port = os.ttyname(slave)
                sorvel = self.start_sorvel(env={"SORVEL_COM2": port})
                sorvel.wait_for_start_screen()
                sorvel.type('"COM2:9600,n,8,1,CS60000"')
                sorvel.enter()
                sorvel.wait_for(lambda s: s.text_at(11, 1, len(harness.SETTINGS_PROMPT)) ==
                                harness.SETTINGS_PROMPT, "the settings prompt")
                sorvel.enter()
                deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
                while not any(port in name for name in sorvel.open_descriptors()):
                    self.assertLess(time.monotonic(), deadline, "the program never opened the port")
                    time.sleep(harness.POLL_INTERVAL)
                self.assertIsNone(sorvel.screen().separator_row(), "the open did not wait")
                self.assertTrue(sorvel.is_running())
                sorvel.signal(signo)
                self.assert_ended_cleanly(sorvel, timeout=5)


# Every signal whose default would kill the program (Linux's table, signal(7)),
# but SIGKILL, the crash signals and SIGINT (the break request, tested apart),
# and SIGPIPE and SIGXFSZ, which are ignored.
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPWR,
                  signal.SIGIO, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]


class TerminatingSignals(harness.SorvelTestCase):

    def test_every_terminating_signal_ends_the_program_cleanly_while_capturing(self):
        sessions = []
        for signo in ENDING_SIGNALS:
            sorvel = self.start_sorvel()
            sorvel.answer_dialogue()
            sessions.append((signo, sorvel))
        for signo, sorvel in sessions:
            with self.subTest(signal=signal.Signals(signo).name if signo < signal.SIGRTMIN else int(signo)):
                sorvel.line.send(b"kept")
                sorvel.wait_for_file(lambda content: content == b"kept", "the capture")
                sorvel.signal(signo)
                self.assert_ended_cleanly(sorvel)
                self.assertEqual(sorvel.read_file(), b"kept")

    def test_sigpipe_and_sigxfsz_are_ignored(self):
        sorvel = self.start_sorvel()
        sorvel.answer_dialogue()
        for signo in (signal.SIGPIPE, signal.SIGXFSZ):
            sorvel.signal(signo)
        sorvel.line.send(b"still here")
        sorvel.wait_for_file(lambda content: content == b"still here", "the capture going on")
        self.assertTrue(sorvel.is_running())
        sorvel.press("F1")
        self.assert_ended_cleanly(sorvel)


class SignalDuringStartUp(harness.SorvelTestCase):

    def shim(self):
        shim = os.environ.get("SORVEL_TEST_RAISE_SHIM")
        if not shim or not os.path.exists(shim):
            harness.cannot_run(self, "the raise-after-raw shim is not built")
        if harness.binary_is_sanitized():
            # Left out of the sanitizer build's run by design, not for want of
            # a tool: CI runs it against the Release build in its first step.
            self.skipTest("LD_PRELOAD of the shim does not mix with AddressSanitizer")
        return shim

    def test_a_signal_right_after_the_terminal_goes_raw_still_gives_it_back(self):
        shim = self.shim()
        for signo in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1):
            with self.subTest(signal=signal.Signals(signo).name):
                sorvel = self.start_sorvel(env={"LD_PRELOAD": shim, "SORVEL_TEST_RAISE": str(int(signo))})
                self.assert_ended_cleanly(sorvel)
                self.assertEqual(os.listdir(sorvel.work), [], "nothing is opened after the signal")

    def test_a_stack_overflow_still_gives_the_terminal_back(self):
        sorvel = self.start_sorvel(env={"LD_PRELOAD": self.shim(), "SORVEL_TEST_OVERFLOW": "1"})
        # The shell reports a death by SIGSEGV as 128 + 11.
        self.assertEqual(sorvel.wait_exit(), 128 + signal.SIGSEGV, f"the screen:\n{sorvel.screen()}")
        modes = sorvel.terminal_modes()
        for mode in ("icanon", "echo", "isig", "icrnl", "opost"):
            self.assertIn(mode, modes, f"terminal mode {mode} not restored: {' '.join(modes)}")


if __name__ == "__main__":
    harness.main()
