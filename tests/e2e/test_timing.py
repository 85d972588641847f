"""The timing file beside the capture: a record where the stream starts and
after every pause, one at least every 100 ms while bytes keep coming, each
with the UTC time the byte came off the line, checked against the times the
test sent the bytes; a timing file that cannot be written leaves the capture
alone."""

import datetime
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import events_named  # noqa: E402

LINE = "COM1:9600,n,8,1"
RECORD = re.compile(rb"(\d+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z\n")
# How far a record's time may lie from the moment the test wrote its byte
# into the pty: the program's read follows at once, but machines are shared.
SEND_TO_RECORD = 0.100


def parse_timing(content):
    """The records as [(offset, seconds since the epoch)]; fails on any other line."""
    records = []
    position = 0
    while position < len(content):
        match = RECORD.match(content, position)
        if match is None:
            raise AssertionError(f"not a record at byte {position}: {content[position:position + 60]!r}")
        when = datetime.datetime.strptime(match.group(2).decode(), "%Y-%m-%dT%H:%M:%S.%f")
        records.append((int(match.group(1)), when.replace(tzinfo=datetime.timezone.utc).timestamp()))
        position = match.end()
    return records


class PacedSender(threading.Thread):
    """Writes `data` at `rate` bytes a second in chunks of `chunk`, noting
    the time each chunk went into the pty (by its first byte's offset)."""

    def __init__(self, line, data, rate, chunk):
        super().__init__(daemon=True)
        self.line, self.data, self.rate, self.chunk = line, data, rate, chunk
        self.sent_at = []  # (offset of the chunk's first byte, time.time())

    def run(self):
        start = time.monotonic()
        for offset in range(0, len(self.data), self.chunk):
            due = start + offset / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.sent_at.append((offset, time.time()))
            self.line.send(self.data[offset:offset + self.chunk])

    def send_time_of(self, offset):
        """When the chunk holding byte `offset` was written."""
        best = None
        for first, when in self.sent_at:
            if first > offset:
                break
            best = when
        return best


class TimingFile(harness.SorvelTestCase):

    def start(self, *extra):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE,
                                       "--com1", line.path, "--timing", *extra])
        program.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
        return program, line

    def end(self, program):
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())

    def test_bursts_apart_each_get_a_record_at_their_first_byte_and_its_time(self):
        program, line = self.start()
        bursts = [harness.seeded_random_bytes(40, seed) for seed in range(5)]
        sent_at = []
        captured = 0
        for burst in bursts:
            sent_at.append(time.time())
            line.send(burst)
            captured += len(burst)
            program.wait_for_file("cap.bin", lambda content, n=captured: len(content) >= n, "the burst")
            time.sleep(0.4)  # the pause between bursts, which the test is about
        self.end(program)

        self.assertEqual(program.read_file("cap.bin"), b"".join(bursts))
        records = parse_timing(program.read_file("cap.bin.timing"))
        by_offset = dict(records)
        starts = [sum(len(b) for b in bursts[:i]) for i in range(len(bursts))]
        for start, when in zip(starts, sent_at):
            self.assertIn(start, by_offset, f"no record for the burst at {start}: {records}")
            self.assertGreaterEqual(by_offset[start], when - 0.005, f"the record at {start} is before the send")
            self.assertLess(by_offset[start] - when, SEND_TO_RECORD, f"the record at {start} is late")
        offsets = [offset for offset, _ in records]
        self.assertEqual(offsets, sorted(set(offsets)), "offsets rise, one record per offset at most")
        self.assertTrue(all(offset < captured for offset in offsets))

    def test_a_continuous_9600_stream_has_a_record_at_least_every_100_ms(self):
        program, line = self.start()
        data = harness.seeded_random_bytes(960 * 3, 96)
        sender = PacedSender(line, data, rate=960, chunk=10)
        sender.start()
        sender.join(timeout=30)
        program.wait_for_file("cap.bin", lambda content: len(content) >= len(data), "the stream")
        self.end(program)

        self.assertEqual(program.read_file("cap.bin"), data)
        records = parse_timing(program.read_file("cap.bin.timing"))
        self.assertEqual(records[0][0], 0)
        for offset, when in records:
            sent = sender.send_time_of(offset)
            self.assertGreaterEqual(when, sent - 0.005, f"the record at {offset} is before its byte was sent")
            self.assertLess(when - sent, SEND_TO_RECORD, f"the record at {offset} is late")
        times = [when for _, when in records]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        # The stream lasts 3 s: at least one record per 100 ms, with room
        # for a sender that the machine held up.
        self.assertLess(max(gaps), 0.1 + SEND_TO_RECORD, f"records: {records}")
        self.assertGreaterEqual(len(records), 25)

    def test_a_timing_file_that_cannot_be_written_is_journaled_once_and_capture_goes_on(self):
        cases = [
            # (what stands at the timing file's name, the errno the journal names)
            ("a directory", lambda path: os.mkdir(path), "EISDIR"),
            ("a FIFO nobody reads, which must not hold the program", lambda path: os.mkfifo(path), "ENXIO"),
        ]
        for name, place, errno_name in cases:
            with self.subTest(name):
                line = harness.SerialLine()
                self.addCleanup(line.close)
                program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE,
                                               "--com1", line.path, "--timing"],
                                              setup=lambda session, place=place: place(
                                                  session.path("cap.bin.timing")))
                program.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
                data = b""
                for seed in range(3):
                    chunk = harness.seeded_random_bytes(30, seed)
                    line.send(chunk)
                    data += chunk
                    program.wait_for_file("cap.bin", lambda content, n=len(data): len(content) >= n, "the bytes")
                    time.sleep(0.01)  # apart, so each chunk would have its record
                self.end(program)
                self.assertEqual(program.read_file("cap.bin"), data)
                events = [fields for _, fields in program.journal()]
                lost = events_named(events, "timing-lost")
                self.assertEqual(len(lost), 1, events)
                self.assertEqual(lost[0]["path"], "cap.bin.timing")
                self.assertEqual(lost[0]["errno"], errno_name)
                self.assertEqual(events_named(events, "error"), [], "the capture did not fail")
                self.assertEqual(events[-1]["bytes"], str(len(data)))

    def test_a_timing_file_left_from_another_capture_file_is_set_aside(self):
        """Records past the capture file's end are another file's: the newest
        archive without a timing file (a kill between a rotation's two
        renames) takes them back, and otherwise they are emptied."""
        old_records = b"0 2026-12-25T10:00:00.000000Z\n90 2026-12-25T10:00:01.000000Z\n"
        archive = "cap.bin.20261225T100002Z"
        cases = [
            ("the capture file removed", lambda work: None, None),
            ("killed between the renames", lambda work: open(os.path.join(work, archive), "wb").write(b"a" * 100),
             archive + ".timing"),
        ]
        for name, place, moved in cases:
            with self.subTest(name):
                line = harness.SerialLine()
                self.addCleanup(line.close)

                def setup(session, place=place):
                    with open(session.path("cap.bin.timing"), "wb") as timing:
                        timing.write(old_records)
                    place(session.work)

                program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                                               "--timing"], setup=setup)
                stale = program.wait_for_journal(lambda e: bool(events_named(e, "timing-stale")), "the stale timing")
                event = events_named(stale, "timing-stale")[0]
                self.assertEqual((event["path"], event["offset"], event["size"]), ("cap.bin.timing", "90", "0"))
                self.assertEqual(event.get("moved"), moved)
                line.send(b"new bytes")
                program.wait_for_file("cap.bin.timing", lambda c: c is not None and c.count(b"\n") == 1,
                                      "the new file's first record")
                records = parse_timing(program.read_file("cap.bin.timing"))
                self.assertEqual([offset for offset, _ in records], [0])
                self.assertLess(abs(records[0][1] - time.time()), 60, "the new bytes' own time, not the old file's")
                if moved:
                    self.assertEqual(program.read_file(moved), old_records)
                program.signal(signal.SIGTERM)
                self.assertEqual(program.wait_exit(), 0, program.stderr())

    def test_a_timing_file_deleted_or_renamed_while_capturing_goes_on_at_its_name(self):
        for how in ("deleted", "renamed"):
            with self.subTest(how):
                line = harness.SerialLine()
                self.addCleanup(line.close)
                program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                                               "--timing"])
                program.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
                line.send(b"first")
                program.wait_for_file("cap.bin.timing", lambda c: bool(c), "the first record")
                if how == "deleted":
                    os.unlink(program.path("cap.bin.timing"))
                else:
                    os.rename(program.path("cap.bin.timing"), program.path("kept.timing"))
                time.sleep(0.05)  # a pause, so that the next bytes are a read of their own with a record
                line.send(b"second")
                program.wait_for_journal(lambda e: any(r.get("file") == "cap.bin.timing" and r["reason"] == how
                                                       for r in events_named(e, "reopen")), "the timing file followed")
                program.wait_for_file("cap.bin.timing", lambda c: c is not None and c.startswith(b"5 "),
                                      "the second read's record in the new timing file")
                program.signal(signal.SIGTERM)
                self.assertEqual(program.wait_exit(), 0, program.stderr())
                self.assertEqual(program.read_file("cap.bin"), b"firstsecond")

    def test_timing_and_rotation_need_a_disk_file(self):
        cases = [
            ["--timing"],
            ["--timing", "--file", "SCRN:"],
            ["--rotate", "1M", "--file", "null:"],
            ["--rotate", "1M"],
            ["--keep", "2", "--file", "a.bin"],
            ["--rotate", "fortnightly", "--file", "a.bin"],
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([harness.binary(), *arguments], capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("sorvel: "), result.stderr)


if __name__ == "__main__":
    harness.main()
