"""The device's return: with --line, the pause after a pulled, missing or
refused device ends when the device is back at its path (a link as udev makes
them, directories that come and go, a mode that changes), and only then; a
device that is there and fails keeps its two seconds."""

import datetime
import fcntl
import os
import pwd
import shutil
import sys
import tempfile
import threading
import time


sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import seeded_random_bytes  # noqa: E402

LINE = "COM1:9600,n,8,1"
# The pause of a failed pass lasts 35 tick periods at the least.
SHORTEST_PAUSE = 35 * 65536 / 1193180
# Several passes fit here, on a loaded machine too.
PASSES_TIMEOUT = 20.0


def event_time(stamp, fields):
    """The event's time in seconds: its ts= field, or the line's leading stamp."""
    text = fields.get("ts", stamp)
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def named(journal, name):
    return [(event_time(stamp, fields), fields) for stamp, fields in journal if fields.get("event") == name]


def captures_after(count):
    return lambda events: sum(1 for e in events if e.get("event") == "capture") > count


def errors_with(code, at_least=1):
    return lambda events: sum(1 for e in events if e.get("event") == "error" and e.get("code") == code) >= at_least


def descriptors_to(pid, target):
    """The program's descriptors open on `target`."""
    found = []
    directory = f"/proc/{pid}/fd"
    for name in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, name)) == target:
                found.append(name)
        except FileNotFoundError:
            pass
    return found


def inotify_watches(pid):
    """Watches the program's inotify instances hold, as the kernel lists them."""
    count = 0
    directory = f"/proc/{pid}/fdinfo"
    for name in os.listdir(directory):
        try:
            with open(os.path.join(directory, name), encoding="ascii") as info:
                count += sum(1 for line in info if line.startswith("inotify wd:"))
        except FileNotFoundError:
            pass
    return count


def wait_until(condition, what, timeout=PASSES_TIMEOUT):
    """Polls `condition` until it holds; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class Toucher:
    """Keeps touching a path (its times, and a new entry moved over it) until
    stopped, as a udev rule or a curious user might."""

    def __init__(self, path, remake):
        self.path = path
        self.remake = remake
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping.wait(0.05):
            try:
                os.utime(self.path)
                self.remake()
            except FileNotFoundError:
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(5)


class DeviceReturn(harness.SorvelTestCase):

    def device_dir(self):
        root = tempfile.mkdtemp(prefix="sorvel-replug-")
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def start(self, device_path, args=(), prefix=()):
        return self.start_headless(["--no-screen", "--file", "cap.dat", "--line", LINE,
                                    "--com1", device_path, *args], prefix=prefix)

    def assert_returned_early(self, program, after_error):
        """The capture after the error journalled as `after_error` (its index
        among the errors) was started by the device's return, before the pause
        would have ended."""
        journal = program.journal()
        failed_at, error = named(journal, "error")[after_error]
        later = [(t, e) for t, e in named(journal, "capture") if int(e["pass"]) > int(error["pass"])]
        self.assertTrue(later, journal)
        captured_at, capture = later[0]
        self.assertEqual(capture.get("reason"), "device-returned", capture)
        self.assertLess(captured_at - failed_at, SHORTEST_PAUSE,
                        "the capture came only when the pause would have ended anyway")
        return capture

    def test_a_pull_and_a_return_during_the_pause_resume_at_once(self):
        device = self.pluggable_line(self.device_dir())
        line = device.plug()
        program = self.start(device.path)
        program.wait_for_journal(captures_after(0), "the first capture")
        first = seeded_random_bytes(500, 11)
        line.send(first)
        program.wait_for_file("cap.dat", lambda content: len(content) == len(first), "the bytes before the pull")
        old_node = line.path

        # The hang-up alone: the name stays until the test removes it.
        line.unplug()
        program.wait_for_journal(errors_with("57"), "the hang-up")
        deadline = time.monotonic() + 1.0
        while descriptors_to(program.process.pid, old_node) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(descriptors_to(program.process.pid, old_node), [],
                         "the hung-up line is still held during the pause")
        device.pull()
        time.sleep(0.3)  # the gap of a quick replug
        line = device.plug()
        program.wait_for_journal(captures_after(1), "capture on the returned device")
        capture = self.assert_returned_early(program, 0)
        self.assertEqual(capture["node"], line.path)
        self.assertEqual(capture["device"], device.path)

        second = seeded_random_bytes(500, 12)
        line.send(second)
        program.wait_for_file("cap.dat", lambda content: len(content) == len(first + second),
                              "the bytes after the return")
        self.assertEqual(program.read_file("cap.dat"), first + second)
        self.assertEqual(line.output(), b"", "the program sent bytes onto the line")
        first_capture = named(program.journal(), "capture")[0][1]
        self.assertNotIn("reason", first_capture, "the first pass was not started by a return")

    def test_a_device_missing_for_several_passes_is_caught_when_it_returns(self):
        device = self.pluggable_line(self.device_dir())
        device.plug()
        program = self.start(device.path)
        program.wait_for_journal(captures_after(0), "the first capture")
        device.pull()
        program.wait_for_journal(errors_with("68"), "a pass that finds the device missing", PASSES_TIMEOUT)
        # Repeats of the failure are folded in the journal: the passes are
        # counted on the clock, and the folded line at the return says so.
        first_missing = named(program.journal(), "error")[-1][0]
        wait_until(lambda: time.time() - first_missing > 2 * 2.0 + 0.5, "two more passes")
        plugged_at = time.time()
        device.plug()
        program.wait_for_journal(captures_after(1), "capture on the returned device", PASSES_TIMEOUT)
        journal = program.journal()
        captured_at, capture = named(journal, "capture")[-1]
        self.assertEqual(capture.get("reason"), "device-returned", capture)
        self.assertLess(captured_at - plugged_at, SHORTEST_PAUSE,
                        "the capture came only when the pause would have ended anyway")
        folded = [e for _, e in named(journal, "error") if e.get("code") == "68" and "repeated" in e]
        self.assertTrue(folded and int(folded[-1]["repeated"]) >= 1, journal)

    def test_a_return_into_directories_that_did_not_exist(self):
        root = self.device_dir()
        serial_dir = os.path.join(root, "serial")
        by_id = os.path.join(serial_dir, "by-id")
        os.makedirs(by_id)
        device = self.pluggable_line(by_id)
        device.plug()
        program = self.start(device.path)
        program.wait_for_journal(captures_after(0), "the first capture")
        # The last adapter gone: udev removes its link and the link's directories.
        device.pull()
        os.rmdir(by_id)
        os.rmdir(serial_dir)
        program.wait_for_journal(errors_with("68"), "a pass that finds the device missing", PASSES_TIMEOUT)
        os.mkdir(serial_dir)
        time.sleep(0.05)
        os.mkdir(by_id)
        line = device.plug()
        program.wait_for_journal(captures_after(1), "capture on the returned device", PASSES_TIMEOUT)
        errors = named(program.journal(), "error")
        capture = self.assert_returned_early(program, len(errors) - 1)
        self.assertEqual(capture["node"], line.path)
        line.send(b"back")
        program.wait_for_file("cap.dat", lambda content: content.endswith(b"back"), "the bytes after the return")

    def test_a_node_is_tried_again_when_its_mode_lets_the_program_open_it(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            harness.cannot_run(self, "needs root and setpriv to run the program as nobody")
        nobody = pwd.getpwnam("nobody")
        root = self.device_dir()
        os.chmod(root, 0o755)
        device = self.pluggable_line(root)
        line = device.plug()
        os.chmod(line.path, 0o600)  # as the node is before udev gives it its group
        # The work directory is the program's: it runs as nobody.
        as_nobody = ["sh", "-c", 'chmod 0777 . && chmod 0711 .. && exec "$@"', "sh",
                     "setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        program = self.start(device.path, prefix=as_nobody)
        program.wait_for_journal(errors_with("75"), "the open refused", PASSES_TIMEOUT)
        os.chmod(line.path, 0o666)
        program.wait_for_journal(captures_after(0), "capture once the mode allows it", PASSES_TIMEOUT)
        errors = named(program.journal(), "error")
        self.assert_returned_early(program, len(errors) - 1)
        line.send(b"granted")
        program.wait_for_file("cap.dat", lambda content: content == b"granted", "the bytes")
        self.assertEqual(os.stat(program.path("cap.dat")).st_uid, nobody.pw_uid)

    def test_a_path_that_is_there_but_fails_stays_two_seconds_apart_however_often_it_is_touched(self):
        root = self.device_dir()

        def regular_file():
            # Made by the toucher once the program runs: one there at the
            # start is refused as no character device.
            path = os.path.join(root, "ttyUSB0")

            def remake():
                with open(path + ".new", "wb"):
                    pass
                os.replace(path + ".new", path)
            return path, remake, lambda: None

        def held_port():
            device = harness.PluggableLine(root, "ttyHeld")
            line = device.plug()
            holder = os.open(line.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)

            def remake():
                # The same held port, its link made again.
                os.symlink(line.path, device.path + ".new")
                os.replace(device.path + ".new", device.path)

            def release():
                os.close(holder)
                device.close()
            return device.path, remake, release

        # The regular file appears after the first pass found no name: that
        # one return may end its pause early; every pass after it fails with
        # the file there and waits its two seconds.
        cases = [("a regular file", regular_file, "68", 1), ("a port another program holds", held_port, "55", 0)]
        for name, make, code, early in cases:
            with self.subTest(path=name):
                path, remake, release = make()
                self.addCleanup(release)
                program = self.start(path)
                with Toucher(path, remake):
                    program.wait_for_journal(errors_with(code), "the first failed pass", PASSES_TIMEOUT)
                    first_at, first = named(program.journal(), "error")[0]
                    wait_until(lambda: time.time() - first_at > 3 * 2.0, "three more passes")
                program.signal(15)
                program.wait_exit()
                # Repeats are folded: the last pass that failed is in the
                # folded line the end writes.
                journal = program.journal()
                last_pass = max(int(e["pass"]) for _, e in named(journal, "error"))
                ended_at = named(journal, "end")[0][0]
                passes = last_pass - int(first["pass"]) - early
                self.assertGreaterEqual(passes, 2, journal)
                self.assertLessEqual(passes * SHORTEST_PAUSE, ended_at - first_at + 0.05,
                                     f"{passes} passes in {ended_at - first_at:.2f} s")
                self.assertFalse(named(journal, "capture"))

    def test_without_line_the_pause_stays_two_seconds(self):
        root = self.device_dir()
        device = self.pluggable_line(root)
        device.plug()
        journal_path = os.path.join(root, "events.log")
        sorvel = self.start_sorvel(args=["--file", "cap.dat", "--com1", device.path, "--events", journal_path])
        sorvel.wait_for(lambda screen: screen.cursor == (11, harness.ANSWER_COLUMN), "the settings prompt")
        sorvel.type(LINE)
        sorvel.enter()
        sorvel.wait_capturing()
        device.pull()
        harness.wait_for_journal(self, journal_path, errors_with("57"), "the hang-up")
        device.plug()
        # Typed during the pause: the answer of the next pass, taken after it.
        sorvel.type(LINE)
        sorvel.enter()
        harness.wait_for_journal(self, journal_path, captures_after(1), "capture after the pause",
                                 PASSES_TIMEOUT)
        journal = harness.read_journal(journal_path)
        failed_at = named(journal, "error")[0][0]
        captured_at, capture = named(journal, "capture")[1]
        self.assertNotIn("reason", capture)
        self.assertGreaterEqual(captured_at - failed_at, SHORTEST_PAUSE - 0.01)
        sorvel.send_terminal_bytes(harness.F1_FORMS[0][1])
        self.assert_ended_cleanly(sorvel)

    def test_a_thousand_pulls_leave_no_descriptor_or_watch_behind(self):
        device = self.pluggable_line(self.device_dir())
        device.plug()
        program = self.start(device.path)
        pid = program.process.pid
        program.wait_for_journal(captures_after(0), "the first capture")
        journal = JournalFollower(program.stderr_path)
        journal.wait(lambda: journal.count("capture") == 1, self, "the first capture")
        baseline = None
        for pull in range(1000):
            device.pull()
            journal.wait(lambda: journal.count("error") == pull + 1, self, f"the hang-up of pull {pull + 1}")
            device.plug()
            journal.wait(lambda: journal.count("capture") == pull + 2, self, f"the return after pull {pull + 1}")
            if baseline is None:
                baseline = (len(os.listdir(f"/proc/{pid}/fd")), inotify_watches(pid))
        # While capturing, no wait for the device holds a watch; what does
        # (the capture file's own) is the same after the first pull and the last.
        self.assertEqual((len(os.listdir(f"/proc/{pid}/fd")), inotify_watches(pid)), baseline,
                         "(descriptors, inotify watches) while capturing")
        returned = [e for e in journal.events if e.get("event") == "capture" and e.get("reason") == "device-returned"]
        self.assertGreater(len(returned), 900, "most returns end the pause early")


class JournalFollower:
    """Reads a growing journal as it grows, parsing each new line once."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.events = []
        self.counts = {}

    def read(self):
        with open(self.path, "rb") as journal:
            journal.seek(self.offset)
            chunk = journal.read()
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            _, fields = harness.parse_logfmt(line.decode("utf-8", "replace"))
            self.events.append(fields)
            name = fields.get("event")
            self.counts[name] = self.counts.get(name, 0) + 1

    def count(self, name):
        return self.counts.get(name, 0)

    def wait(self, done, test, what, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            self.read()
            if done():
                return
            if time.monotonic() >= deadline:
                test.fail(f"timed out after {timeout} s waiting for {what}; last events: {self.events[-6:]}")
            time.sleep(0.001)


if __name__ == "__main__":
    harness.main()
