"""Left alone: answers from the command line on every pass, a device pulled and
plugged again at its path, the journal of events, and the run with no terminal."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import events_named, has_event  # noqa: E402
from harness import (ANSWER_COLUMN, F1_FORMS, FILE_HINT, FILE_PROMPT, HINT_COLUMN, QUIT_HINT,  # noqa: E402
                     SETTINGS_HINT, SETTINGS_PROMPT, TITLE, row_text, seeded_random_bytes)

F1 = F1_FORMS[0][1]
LINE = "COM1:9600,n,8,1"
# A pass that fails waits two seconds before the next; a few passes fit here.
RESUME_TIMEOUT = 20.0


def program_passes(events):
    """The number of the latest pass the journal names."""
    return max((int(e["pass"]) for e in events if "pass" in e), default=0)


def answered_rows(file_name, settings):
    return {
        3: row_text((1, TITLE)),
        4: row_text((1, QUIT_HINT)),
        10: row_text((1, FILE_PROMPT), (ANSWER_COLUMN, file_name), (HINT_COLUMN, FILE_HINT)),
        11: row_text((1, SETTINGS_PROMPT), (ANSWER_COLUMN, settings), (HINT_COLUMN, SETTINGS_HINT)),
    }


def later_capture(after_pass):
    return lambda events: any(int(e["pass"]) > after_pass for e in events_named(events, "capture"))


class PullAndResume:
    """One pull of the device and its return, the same for the screen and the
    headless run: `wait_journal(predicate, what)` polls that run's journal."""

    def __init__(self, test, device, wait_journal, wait_file):
        self.test = test
        self.device = device
        self.wait_journal = wait_journal
        self.wait_file = wait_file
        self.sent = bytearray()

    def send_and_wait(self, data, what):
        self.device.line.send(data)
        self.sent += data
        self.wait_file(lambda content: len(content) >= len(self.sent), what)

    def pull_and_plug_back(self):
        """Pulls once everything sent is in the file; plugs back once a pass has
        found the device missing; returns when capture has resumed."""
        events = self.wait_journal(lambda e: bool(events_named(e, "capture")), "a capture pass")
        last_pass = max(int(e["pass"]) for e in events_named(events, "capture"))
        self.device.pull()
        self.wait_journal(has_event("error", code="68"), "a pass that finds the device missing",
                          RESUME_TIMEOUT)
        self.device.plug()
        self.wait_journal(later_capture(last_pass), "capture again on the new device", RESUME_TIMEOUT)

    def check_journal(self, events, end_reason):
        """start, capture 1, 57 with the bytes of pass 1, 68 while gone (the
        repeats folded into repeated=N), a later capture, end with every byte;
        every try counted once."""
        names = [event["event"] for event in events]
        self.test.assertEqual(names[0], "start", events)
        self.test.assertEqual(names[-1], "end", events)
        captures = events_named(events, "capture")
        errors = events_named(events, "error")
        self.test.assertEqual(captures[0]["pass"], "1")
        self.test.assertEqual(captures[0]["line"], LINE)
        self.test.assertEqual(captures[0]["device"], self.device.path)
        self.test.assertEqual(errors[0]["pass"], "1")
        self.test.assertEqual(errors[0]["code"], "57")
        self.test.assertEqual(errors[0]["meaning"], "serial line error or hang-up")
        self.test.assertEqual((errors[0]["what"], errors[0]["path"]), ("line", self.device.path))
        self.test.assertGreater(int(errors[0]["bytes"]), 0)
        self.test.assertEqual(int(captures[0]["offset"]), 0)
        missing = [error for error in errors[1:] if error["code"] == "68"]
        self.test.assertTrue(missing, errors)
        self.test.assertTrue(all(error["bytes"] == "0" for error in missing), errors)
        self.test.assertEqual([e["code"] for e in errors[1:]], ["68"] * (len(errors) - 1),
                              "only the device's absence between the pull and the return")
        self.test.assertTrue(all((e["what"], e["path"], e["errno"]) == ("line", self.device.path, "ENOENT")
                                 for e in missing), missing)
        self.test.assertNotIn("repeated", missing[0], "the first try is written as it is")
        passes = [int(e["pass"]) for e in errors]
        self.test.assertEqual(passes, sorted(set(passes)))
        tries = sum(int(e.get("repeated", "1")) for e in errors)
        self.test.assertEqual(int(captures[-1]["pass"]), tries + 1, "every try written or counted")
        self.test.assertEqual(int(captures[-1]["offset"]), int(errors[0]["bytes"]),
                              "the later pass begins where the first one's bytes end")
        self.test.assertEqual(events[-1]["reason"], end_reason)
        self.test.assertEqual(int(events[-1]["bytes"]), len(self.sent))
        return errors


class AnswersOnTheCommandLine(harness.SorvelTestCase):

    def test_both_answers_are_typed_at_their_prompts_and_the_capture_runs(self):
        sorvel = self.start_sorvel(args=["--file", "run.bin", "--line", LINE])
        screen = sorvel.wait_capturing()
        expected = answered_rows("run.bin", LINE)
        expected[12] = "-" * 79
        self.assert_screen(screen, expected, "the answers stand where a person would have typed them")
        sorvel.line.send(b"hello\x00world")
        sorvel.wait_for_file(lambda content: len(content) >= 11, "the bytes", name="run.bin")
        sorvel.wait_for(lambda s: s.text_at(13, 1, 10) == "helloworld", "the echo")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assertEqual(sorvel.read_file("run.bin"), b"hello\x00world")
        self.assertEqual(sorted(os.listdir(sorvel.work)), ["run.bin"])

    def test_a_question_without_a_given_answer_is_asked(self):
        cases = [
            # (what is given, arguments, the prompt left waiting (row), what the user types, file)
            ("only the file", ["-f", "run.bin"], 11, LINE, "run.bin"),
            ("only the settings", [f"--line={LINE}"], 10, "", "sorvel.dat"),
        ]
        sessions = [self.start_sorvel(args=args) for _, args, _, _, _ in cases]
        for (name, _, row, typed, file_name), sorvel in zip(cases, sessions):
            with self.subTest(given=name):
                sorvel.wait_for(lambda s, row=row: s.cursor == (row, ANSWER_COLUMN) and s.cursor_visible,
                                "the question that has no answer")
                self.assertIsNone(sorvel.screen().separator_row())
                if typed:
                    sorvel.type(typed)
                sorvel.enter()
                sorvel.wait_capturing()
                expected = answered_rows(file_name, LINE)
                self.assertTrue(sorvel.screen().shows(expected), str(sorvel.screen()))
                sorvel.line.send(b"data")
                sorvel.wait_for_file(lambda content: content == b"data", "the bytes", name=file_name)
                sorvel.send_terminal_bytes(F1)
                self.assert_ended_cleanly(sorvel)

    def test_a_pulled_device_is_captured_again_into_the_same_file_when_it_returns(self):
        root = tempfile.mkdtemp(prefix="sorvel-device-")
        self.addCleanup(os.rmdir, root)
        device = self.pluggable_line(root)
        device.plug()
        journal_path = os.path.join(root, "events.log")
        self.addCleanup(lambda: os.path.exists(journal_path) and os.unlink(journal_path))
        sorvel = self.start_sorvel(args=["--file", "cap.dat", "--line", LINE, "--com1", device.path,
                                         "--events", journal_path])
        sorvel.wait_capturing()
        run = PullAndResume(self, device,
                            lambda predicate, what, timeout=harness.DEFAULT_TIMEOUT: harness.wait_for_journal(
                                self, journal_path, predicate, what, timeout),
                            lambda predicate, what: sorvel.wait_for_file(predicate, what, name="cap.dat"))
        run.send_and_wait(seeded_random_bytes(3000, 1), "the bytes sent before the pull")
        run.pull_and_plug_back()
        screen = sorvel.wait_capturing(timeout=RESUME_TIMEOUT)
        self.assertTrue(screen.shows(answered_rows("cap.dat", LINE)), f"typed again after the restart:\n{screen}")
        run.send_and_wait(seeded_random_bytes(3000, 2), "the bytes sent after the return")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assertEqual(sorvel.read_file("cap.dat"), bytes(run.sent))
        errors = run.check_journal([fields for _, fields in harness.read_journal(journal_path)], "quit")
        self.assertEqual(errors[0]["bytes"], "3000")


class BadCommandLines(harness.SorvelTestCase):

    def run_misused(self, args):
        """Runs in a fresh directory on a pty; returns (status, stderr, what
        reached the terminal, files created)."""
        with tempfile.TemporaryDirectory(prefix="sorvel-misuse-") as work:
            master, slave = os.openpty()
            try:
                result = subprocess.run([harness.binary(), *args], cwd=work, stdin=slave, stdout=slave,
                                        stderr=subprocess.PIPE, timeout=10)
                os.set_blocking(master, False)
                try:
                    drawn = os.read(master, 4096)
                except BlockingIOError:
                    drawn = b""
            finally:
                os.close(master)
                os.close(slave)
            return result.returncode, result.stderr.decode(), drawn, os.listdir(work)

    def test_misuse_is_one_line_and_status_2_before_anything_is_opened(self):
        cases = [
            ("a stray operand", ["/dev/ttyUSB0"], "unexpected argument '/dev/ttyUSB0'"),
            ("an unknown option", ["--baud", "9600"], "unknown option '--baud'"),
            ("a missing value", ["--file"], "option '--file' needs a value"),
            ("a missing short value", ["-f", "cap.dat", "-l"], "option '-l' needs a value"),
            ("--no-screen without --line", ["--no-screen", "--file", "cap.dat"],
             "--no-screen needs both --file and --line"),
            ("settings short of the stop bits", ["--file", "cap.dat", "--line", "COM1:9600,n,8"],
             "the answer must reach the stop-bits field"),
            ("a file name the dialogue would cut", ["--file", "a,b.dat"], "ends the name at the first comma"),
            ("a journal that cannot be opened", ["--events", "no-dir/events.log", "--file", "cap.dat"],
             "cannot open the journal 'no-dir/events.log'"),
            ("a journal name with an escape sequence", ["--events", "no-dir/\x1b[2J", "--file", "cap.dat"],
             "cannot open the journal 'no-dir/\\x1B[2J'"),
            ("an unknown short option in a cluster", ["--no-screen", "-qh"], "unknown option '-q'"),
            ("the program's own terminal as the line", ["--com1", "/dev/tty", "--file", "cap.dat", "--line", LINE],
             "the device of COM1: '/dev/tty' is the program's own terminal"),
            ("a capture that keeps nothing", ["--no-screen", "--file", "NULL:", "--line", LINE],
             "--file 'NULL:' with --no-screen would keep no byte of the capture"),
            ("settings the open would cut", ["--file", "cap.dat", "--line", LINE + " " * (244 - len(LINE))],
             "the settings hold at most 243 characters"),
            ("a line that is a regular file", ["--no-screen", "--file", "cap.dat", "--line", LINE,
                                               "--com1", "/etc/passwd"],
             "--com1 '/etc/passwd' is a regular file, not the character device of a serial line"),
            ("a speed past 9600 without --high-speed", ["--file", "cap.dat", "--line", "COM1:74880,n,8,1"],
             "; --high-speed takes it"),
        ]
        for name, args, problem in cases:
            with self.subTest(misuse=name):
                status, stderr, drawn, files = self.run_misused(args)
                self.assertEqual(status, 2, stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertTrue(stderr.startswith("sorvel: "), stderr)
                self.assertIn(problem, stderr)
                self.assertNotIn("\x1b", stderr, "no escape sequence reaches the terminal")
                self.assertEqual(drawn, b"", "nothing drawn")
                self.assertEqual(files, [], "nothing created")

    def test_help_names_every_option(self):
        result = subprocess.run([harness.binary(), "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for option in ("--file", "--line", "--com1", "--com2", "--events", "--no-screen", "--version"):
            self.assertIn(option, result.stdout)


class NoScreen(harness.SorvelTestCase):

    def start_device_and_program(self, extra_args=()):
        root = tempfile.mkdtemp(prefix="sorvel-device-")
        self.addCleanup(os.rmdir, root)
        device = self.pluggable_line(root)
        device.plug()
        program = self.start_headless(["--no-screen", "--file", "cap.dat", "--line", LINE,
                                       "--com1", device.path, *extra_args])
        return device, program

    def test_with_no_terminal_the_capture_survives_a_pull_and_sigterm_ends_it(self):
        device, program = self.start_device_and_program()
        run = PullAndResume(self, device,
                            lambda predicate, what, timeout=harness.DEFAULT_TIMEOUT: program.wait_for_journal(
                                predicate, what, timeout),
                            lambda predicate, what: program.wait_for_file("cap.dat", predicate, what))
        program.wait_for_journal(has_event("capture", **{"pass": "1"}), "the first capture pass")
        run.send_and_wait(seeded_random_bytes(2000, 3), "the bytes sent before the pull")
        run.pull_and_plug_back()
        run.send_and_wait(seeded_random_bytes(2000, 4), "the bytes sent after the return")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        self.assertEqual(program.read_file("cap.dat"), bytes(run.sent))
        events = [fields for _, fields in program.journal()]
        run.check_journal(events, "signal")
        self.assertEqual(events[0]["mode"], "no-screen")
        self.assertEqual(sorted(os.listdir(program.work)), ["cap.dat"])

    def test_a_disk_that_stays_full_is_one_capture_and_one_folded_failure(self):
        """Every pass opens the file, says it captures and fails at its first
        byte: the tries after the first are counted, capture lines and all."""
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start_headless(["--no-screen", "--file", "/dev/full", "--line", LINE, "--com1", line.path])
        program.wait_for_journal(has_event("capture"), "the first pass")
        line.send(b"x")
        program.wait_for_journal(has_event("error", code="61"), "the first failure")
        # A byte now and then for about four more passes (one every two seconds).
        feed_until = time.monotonic() + 4 * 2.5
        while time.monotonic() < feed_until:
            line.offer(b"x")
            time.sleep(0.2)
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        events = [fields for _, fields in program.journal()]
        errors = events_named(events, "error")
        self.assertEqual([(e["pass"], e["code"]) for e in errors][:1], [("1", "61")])
        self.assertGreaterEqual(program_passes(events), 4, program.stderr())
        self.assertEqual(len(errors), 2, "the first failure and the count of its repeats")
        self.assertEqual(int(errors[1]["repeated"]), int(errors[1]["pass"]) - 1)
        # The first pass's capture line, and the last one's when it was still
        # waiting for its first byte at the end.
        captures = [e["pass"] for e in events_named(events, "capture")]
        self.assertEqual(captures[0], "1")
        self.assertLessEqual(len(captures), 2, program.stderr())
        self.assertEqual(events[-1]["event"], "end")
        stamps = [stamp for stamp, _ in program.journal()]
        self.assertEqual(stamps, sorted(stamps), "the journal's times never go back")

    def test_a_line_that_goes_quiet_is_journalled_once_and_again_when_it_comes_back(self):
        device, program = self.start_device_and_program(["--quiet-after", "1s"])
        program.wait_for_journal(has_event("capture", **{"pass": "1"}), "the first capture pass")
        device.line.send(b"abc")
        program.wait_for_file("cap.dat", lambda content: content == b"abc", "the first bytes")
        program.wait_for_journal(has_event("quiet", bytes="3"), "the line gone quiet after its bytes")
        device.line.send(b"de")
        program.wait_for_journal(has_event("active"), "the line active again")
        program.wait_for_journal(lambda events: len(events_named(events, "quiet")) == 2, "quiet again")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        events = [fields for _, fields in program.journal()]
        self.assertEqual([e["event"] for e in events if e["event"] in ("quiet", "active")],
                         ["quiet", "active", "quiet"], "each change once")
        active = events_named(events, "active")[0]
        self.assertEqual((active["pass"], active["bytes"]), ("1", "4"), "active at the first byte after")
        self.assertEqual(program.read_file("cap.dat"), b"abcde")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
    def test_a_full_pipe_of_another_user_on_standard_error_never_holds_the_program_up(self):
        """Under setpriv (or su, runuser, sudo) standard error may be a pipe the
        program cannot reopen as its own; a reader that stops must still never
        stop the capture or make SIGTERM wait."""
        work = tempfile.mkdtemp(prefix="sorvel-other-user-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o777)
        reader, writer = os.pipe()  # root's: mode 0600, no reopen for nobody
        self.addCleanup(os.close, reader)
        os.set_blocking(writer, False)
        filled = 0
        with contextlib.suppress(BlockingIOError):
            while True:
                filled += os.write(writer, b"x" * 4096)
        os.set_blocking(writer, True)  # as a shell hands it on
        process = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", harness.binary(), "--no-screen",
             "--file", "cap.dat", "--line", LINE, "--com1", os.path.join(work, "no-such-tty"),
             "--events", "events.log"],
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # The events file shows when the first failure has been written, while
        # the pipe is still full: the start and that failure are both lost.
        harness.poll_file(self, os.path.join(work, "events.log"), lambda content: b"what=line" in content,
                          "the first failure past the full journal", harness.DEFAULT_TIMEOUT, lambda: "")
        os.set_blocking(reader, False)
        drained = 0
        with contextlib.suppress(BlockingIOError):
            while drained < filled:
                drained += len(os.read(reader, 65536))
        text = b""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while b"what=line" not in text and time.monotonic() < deadline:
            with contextlib.suppress(BlockingIOError):
                text += os.read(reader, 65536)
            time.sleep(harness.POLL_INTERVAL)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=harness.DEFAULT_TIMEOUT), 0)
        with contextlib.suppress(BlockingIOError):
            text += os.read(reader, 65536)
        events = [harness.parse_logfmt(line)[1] for line in text.decode().split("\n")[:-1]]
        lost = [e for e in events if e.get("what") == "journal"]
        self.assertTrue(lost, text)
        self.assertEqual((lost[0]["event"], lost[0]["path"], lost[0]["errno"]), ("error", "stderr", "EAGAIN"))
        self.assertGreaterEqual(int(lost[0]["lost"]), 2, "the start and the first failure were lost")
        missing = [e for e in events_named(events, "error") if e.get("what") == "line"]
        self.assertTrue(missing, text)
        self.assertEqual((missing[0]["code"], missing[0]["errno"]), ("68", "ENOENT"))
        self.assertEqual(events[-1]["event"], "end", text)
        self.assertEqual(events[-1]["signal"], "SIGTERM")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
    def test_a_thread_the_system_refuses_ends_the_run_through_the_normal_end(self):
        """A terminal of another user as standard error is written by a thread
        of its own; with RLIMIT_NPROC spent (as another user: root is never
        limited) the thread cannot start, and the run must end with a message,
        status 1 and its journal's end line, not abort."""
        work = tempfile.mkdtemp(prefix="sorvel-nproc-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o777)
        master, slave = os.openpty()  # root's: nobody cannot reopen it
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        result = subprocess.run(
            ["prlimit", "--nproc=1:1", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             harness.binary(), "--no-screen", "--file", "cap.dat", "--line", LINE, "--events", "events.log",
             "--com1", os.path.join(work, "no-such-tty")],
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
            timeout=harness.DEFAULT_TIMEOUT, start_new_session=True)
        os.set_blocking(master, False)
        said = b""
        with contextlib.suppress(BlockingIOError, OSError):
            said = os.read(master, 4096)
        self.assertEqual(result.returncode, 1, said)
        self.assertIn(b"journal's writer", said)
        events = [event for _, event in harness.read_journal(os.path.join(work, "events.log"))]
        self.assertEqual([e["event"] for e in events], ["start", "end"], events)
        self.assertEqual(events[-1]["reason"], "failure")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
    def test_a_stopped_terminal_of_another_user_on_standard_error_never_holds_the_program_up(self):
        """A terminal of another user that is not the program's own (under
        setpriv, su, runuser, sudo) and whose output was stopped with Ctrl-S
        blocks every write; the capture goes on, the lines arrive once output
        is restarted, and SIGTERM ends the run at once."""
        work = tempfile.mkdtemp(prefix="sorvel-other-user-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o777)
        master, slave = os.openpty()  # root's terminal: no reopen for nobody
        self.addCleanup(os.close, master)
        tty.setraw(slave)
        termios.tcflow(slave, termios.TCOOFF)
        process = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", harness.binary(), "--no-screen",
             "--file", "cap.dat", "--line", LINE, "--com1", os.path.join(work, "no-such-tty")],
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        harness.poll_file(self, os.path.join(work, "cap.dat"), lambda content: content is not None,
                          "the capture file opened past the stopped terminal", harness.DEFAULT_TIMEOUT,
                          lambda: "")
        termios.tcflow(slave, termios.TCOON)
        os.set_blocking(master, False)

        def read_until(wanted):
            text = b""
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while wanted not in text and time.monotonic() < deadline:
                with contextlib.suppress(BlockingIOError):
                    text += os.read(master, 65536)
                time.sleep(harness.POLL_INTERVAL)
            return text

        text = read_until(b"what=line")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=harness.DEFAULT_TIMEOUT), 0, text)
        os.close(slave)
        text += read_until(b"event=end")
        events = [harness.parse_logfmt(line)[1] for line in text.decode().split("\n")[:-1]]
        self.assertEqual(events[0]["event"], "start", text)
        missing = [e for e in events_named(events, "error") if e.get("what") == "line"]
        self.assertTrue(missing, text)
        self.assertEqual((missing[0]["code"], missing[0]["errno"]), ("68", "ENOENT"))
        self.assertEqual(events[-1]["event"], "end", text)
        self.assertEqual(events[-1]["signal"], "SIGTERM")

    def test_sigint_and_sighup_end_at_once_through_the_normal_end(self):
        for signo in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=signo.name):
                device, program = self.start_device_and_program()
                program.wait_for_journal(has_event("capture"), "capture")
                device.line.send(b"abc")
                program.wait_for_file("cap.dat", lambda content: content == b"abc", "the bytes")
                program.signal(signo)
                self.assertEqual(program.wait_exit(), 0, program.stderr())
                events = [fields for _, fields in program.journal()]
                no_line_errors = {f"{scope}-{kind}": "0" for scope in ("pass", "run")
                                  for kind in ("breaks", "framing", "parity", "overruns", "overflows")}
                self.assertEqual(events[-1], {"event": "end", "reason": "signal", "signal": signo.name,
                                              "bytes": "3", **no_line_errors})
                self.assertEqual(device.line.output(), b"", "nothing sent onto the line")

    def test_the_journal_also_goes_to_the_events_file(self):
        root = tempfile.mkdtemp(prefix="sorvel-events-")
        journal_path = os.path.join(root, "events.log")
        self.addCleanup(lambda: (os.path.exists(journal_path) and os.unlink(journal_path), os.rmdir(root)))
        with open(journal_path, "w") as earlier:
            earlier.write("earlier line\n")
        device, program = self.start_device_and_program(["--events", journal_path])
        program.wait_for_journal(has_event("capture"), "capture")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        with open(journal_path) as journal:
            lines = journal.read().split("\n")
        self.assertEqual(lines[0], "earlier line")
        self.assertEqual([line.partition(" ")[2] for line in lines[1:-1]],
                         [line.partition(" ")[2] for line in program.stderr().split("\n")[:-1]])


if __name__ == "__main__":
    harness.main()
