"""Runs the real sorvel-show on capture files and timing files made in a fresh
directory: lines and their times, hex rows against the real hexdump -C, time
ranges across rotated files, files without timing or that cannot be read, the
command line's refusals, a closed pipe, and following a growing and rotated
capture.  Every wait polls with a deadline.

  show_program_test.py --binary PATH [unittest arguments]
"""

import argparse
import datetime
import errno
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TIMEOUT = 15.0
POLL = 0.02
UTC = datetime.timezone.utc
TEN = datetime.datetime(2026, 12, 25, 10, 0, 0, tzinfo=UTC)

_binary = None
_frames = None


def at(seconds):
    return TEN + datetime.timedelta(seconds=seconds)


def record_time(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def shown_time(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def timing_text(records):
    return "".join(f"{offset} {record_time(moment)}\n" for offset, moment in records)


def field(line, key):
    """The value of key=value in a line, wherever it stands."""
    for word in line.split():
        if word.startswith(key + "="):
            return word[len(key) + 1:]
    return None


class ShowTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sorvel-show-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def capture(self, name, data, records=None, timing_tail=""):
        """Writes a capture file and, when records are given, its timing file."""
        with open(self.path(name), "wb") as capture:
            capture.write(data)
        if records is not None:
            with open(self.path(name + ".timing"), "w", encoding="ascii") as timing:
                timing.write(timing_text(records) + timing_tail)
        return name

    def show(self, *args, stdin=subprocess.DEVNULL):
        result = subprocess.run([_binary, *args], cwd=self.dir, stdin=stdin, capture_output=True,
                                timeout=TIMEOUT)
        return result.returncode, result.stdout.decode("ascii"), result.stderr.decode("utf-8", "replace")

    def shown(self, *args):
        status, out, err = self.show(*args)
        self.assertEqual(status, 0, err)
        return out


class Lines(ShowTestCase):
    def test_lines_with_the_time_of_their_first_byte(self):
        data = b"hello\r\nworld\x01\\\x7f\xff\r\n\n\tTAB \r\rCR\nlast line without LF"
        # Records: before "hello" nothing; "wor" at 10:00:01.5; "ld" later; an
        # empty line; a record in the middle of a line does not start one.
        self.capture("run.bin", data, [(0, at(0.123456)), (7, at(1.5)), (10, at(2)), (18, at(3)),
                                       (26, at(4.9999))])
        self.assertEqual(self.shown("run.bin"),
                         "2026-12-25T10:00:00.123Z hello\n"
                         "2026-12-25T10:00:01.500Z world\\x01\\x5C\\x7F\\xFF\n"
                         "2026-12-25T10:00:03.000Z \n"
                         "2026-12-25T10:00:03.000Z \tTAB \\x0D\\x0DCR\n"
                         "2026-12-25T10:00:04.999Z last line without LF\n")

    def test_bytes_before_the_first_record_have_a_blank_time(self):
        self.capture("run.bin", b"early\nla", [(8, at(0))])
        self.assertEqual(self.shown("run.bin"), " " * 25 + "early\n" + " " * 25 + "la\n")

    def test_a_file_without_timing_is_shown_without_times_and_said_once(self):
        self.capture("plain.bin", b"one\r\ntwo\n" * 3)
        status, out, err = self.show("plain.bin")
        self.assertEqual(status, 0)
        self.assertEqual(out, "one\ntwo\n" * 3)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("'plain.bin': no timing file 'plain.bin.timing'", err)

    def test_a_truncated_last_timing_line_is_ignored(self):
        self.capture("run.bin", b"a\nb\nc\n", [(0, at(0)), (2, at(1))], timing_tail="4 2026-12-25T10:00:0")
        self.assertEqual(self.shown("run.bin"),
                         "2026-12-25T10:00:00.000Z a\n"
                         "2026-12-25T10:00:01.000Z b\n"
                         "2026-12-25T10:00:01.000Z c\n")

    def test_a_line_cut_by_a_rotation_goes_on_in_the_next_file(self):
        self.capture("run.bin.20261225T100000Z", b"first\nhal", [(0, at(0)), (6, at(1))])
        self.capture("run.bin", b"f\r", [(0, at(2))])
        self.capture("run.bin.2", b"\nnext\n", [(0, at(3))])
        self.assertEqual(self.shown("run.bin.20261225T100000Z", "run.bin", "run.bin.2"),
                         "2026-12-25T10:00:00.000Z first\n"
                         "2026-12-25T10:00:01.000Z half\n"
                         "2026-12-25T10:00:03.000Z next\n")

    def test_a_closed_pipe_ends_the_program_quietly(self):
        line = b"x" * 100 + b"\n"
        self.capture("big.bin", line * 200_000, [(i * 10_100, at(i)) for i in range(2000)])
        shell = f"{_binary} big.bin | head -n 1; echo \"status=${{PIPESTATUS[0]}}\" >&2"
        result = subprocess.run(["bash", "-c", shell], cwd=self.dir, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.stdout.decode(), "2026-12-25T10:00:00.000Z " + "x" * 100 + "\n")
        self.assertEqual(result.stderr.decode(), "status=0\n")


class Ranges(ShowTestCase):
    def rotated_week(self):
        """Three files in rotation order; a line every second, a record per line."""
        files = []
        second = 0
        for name in ("run.bin.20261225T100000Z", "run.bin.20261225T100010Z", "run.bin"):
            data, records = b"", []
            for _ in range(10):
                records.append((len(data), at(second)))
                data += f"line {second}\n".encode()
                second += 1
            files.append(self.capture(name, data, records))
        return files

    def test_since_and_until_across_several_files(self):
        files = self.rotated_week()
        cases = [
            ([], list(range(30))),
            (["--since", "2026-12-25T10:00:05Z"], list(range(5, 30))),
            (["--since", "2026-12-25T10:00:05.001Z"], list(range(6, 30))),
            (["--until", "2026-12-25T10:00:12Z"], list(range(0, 12))),
            (["--since", "2026-12-25T10:00:08Z", "--until", "2026-12-25T10:00:22.500Z"], list(range(8, 23))),
            (["--since", "2026-12-25T10:00:29Z"], [29]),
            (["--since", "2026-12-25T10:00:30Z"], []),
            (["--until", "2026-12-25T10:00:00Z"], []),
            (["--since", "2026-12-25T10:00:20Z", "--until", "2026-12-25T10:00:10Z"], []),
        ]
        for limits, seconds in cases:
            with self.subTest(limits=limits):
                expected = "".join(f"{shown_time(at(s))} line {s}\n" for s in seconds)
                self.assertEqual(self.shown(*limits, *files), expected)

    def test_a_line_is_shown_when_its_first_byte_is(self):
        # One line over three records; a second line starts at 10:00:03.
        self.capture("run.bin", b"abcdef\nxyz\n", [(0, at(1)), (2, at(2)), (4, at(2.5)), (7, at(3))])
        self.assertEqual(self.shown("--since", "2026-12-25T10:00:02Z", "run.bin"), "2026-12-25T10:00:03.000Z xyz\n")
        self.assertEqual(self.shown("--until", "2026-12-25T10:00:01.001Z", "run.bin"),
                         "2026-12-25T10:00:01.000Z abcdef\n")

    def test_a_file_without_timing_has_nothing_in_a_range(self):
        self.capture("plain.bin", b"untimed\n")
        self.capture("run.bin", b"timed\n", [(0, at(0))])
        status, out, err = self.show("--since", "2026-12-25T00:00:00Z", "plain.bin", "run.bin")
        self.assertEqual((status, out), (0, "2026-12-25T10:00:00.000Z timed\n"))
        self.assertIn("'plain.bin': no timing file", err)

    def test_hex_rows_of_a_range_start_at_its_first_byte(self):
        data = bytes(range(64))
        self.capture("run.bin", data, [(0, at(0)), (20, at(1)), (40, at(2))])
        out = self.shown("--hex", "--since", "2026-12-25T10:00:01Z", "--until", "2026-12-25T10:00:02Z", "run.bin")
        self.assertEqual(without_time_column(out), hexdump(self.path("run.bin"), "-s", "20", "-n", "20"))
        self.assertEqual([row[10:34] for row in out.splitlines()[:-1]], [shown_time(at(1))] * 2)


def hexdump(path, *args):
    return subprocess.run(["hexdump", "-C", "-v", *args, path], capture_output=True, check=True,
                          timeout=TIMEOUT).stdout.decode("ascii")


def without_time_column(out):
    """The rows without the 24 characters of time and the two spaces after."""
    return "".join(line[:10] + line[36:] if len(line) > 10 and not line.startswith("==> ") else line
                   for line in out.splitlines(True))


@unittest.skipIf(shutil.which("hexdump") is None, "hexdump is not installed (apt-get install bsdextrautils)")
class Hex(ShowTestCase):
    def test_rows_are_those_of_hexdump_with_the_time_of_their_first_byte(self):
        data = random.Random(17).randbytes(1000) + b"\x00" * 64  # equal rows: all shown
        records = [(offset, at(offset / 100)) for offset in range(0, len(data), 37)]
        self.capture("run.bin", data, records)
        out = self.shown("--hex", "run.bin")
        self.assertEqual(without_time_column(out), hexdump(self.path("run.bin")))
        for line in out.splitlines()[:-1]:
            offset = int(line[:8], 16)
            moment = max(m for o, m in records if o <= offset)
            self.assertEqual(line[8:36], f"  {shown_time(moment)}  ", line)

    def test_without_timing_the_output_is_hexdump_c(self):
        for size in (0, 1, 15, 16, 17, 4099):
            with self.subTest(size=size):
                self.capture("plain.bin", random.Random(size).randbytes(size))
                out = self.shown("--hex", "plain.bin")
                self.assertEqual(out, subprocess.run(["hexdump", "-C", self.path("plain.bin")], capture_output=True,
                                                     check=True).stdout.decode("ascii"))

    def test_a_range_across_files_gives_each_its_rows_in_the_range(self):
        self.capture("a.bin", bytes(range(40)), [(0, at(0)), (20, at(1))])
        self.capture("b.bin", bytes(range(100, 140)), [(0, at(2)), (10, at(3))])
        out = self.shown("--hex", "--since", "2026-12-25T10:00:01Z", "--until", "2026-12-25T10:00:03Z",
                         "a.bin", "b.bin")
        self.assertEqual(without_time_column(out), "==> a.bin <==\n" + hexdump(self.path("a.bin"), "-s", "20") +
                         "==> b.bin <==\n" + hexdump(self.path("b.bin"), "-n", "10"))

    def test_each_file_is_named_and_has_its_own_rows_and_end_offset(self):
        self.capture("a.bin", b"A" * 20)
        self.capture("b.bin", b"B" * 3)
        out = self.shown("--hex", "a.bin", "b.bin")
        self.assertEqual(out, "==> a.bin <==\n" + hexdump(self.path("a.bin")) +
                         "==> b.bin <==\n" + hexdump(self.path("b.bin")))


class Refusals(ShowTestCase):
    def test_a_bad_command_line_is_status_2_with_one_line(self):
        self.capture("run.bin", b"x\n", [(0, at(0))])
        cases = [
            (["--colour", "run.bin"], "'--colour'"),
            (["--since", "2026-12-25 10:00:00", "run.bin"], "'2026-12-25 10:00:00'"),
            (["--until", "2026-12-25T10:00:00.1234Z", "run.bin"], "'2026-12-25T10:00:00.1234Z'"),
            (["--since", "2026-12-25T10:00:00+02:00", "run.bin"], "'2026-12-25T10:00:00+02:00'"),
            (["--hex=1", "run.bin"], "'--hex'"),
            ([], "no capture file"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                status, out, err = self.show(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("sorvel-show: "), err)
                self.assertIn(named, err)

    def test_a_file_that_cannot_be_read_is_status_1_and_the_rest_is_shown(self):
        self.capture("run.bin", b"shown\n", [(0, at(0))])
        os.mkdir(self.path("adir"))
        os.mkfifo(self.path("fifo"))
        status, out, err = self.show("missing.bin", "adir", "fifo", "run.bin")
        self.assertEqual((status, out), (1, "2026-12-25T10:00:00.000Z shown\n"))
        self.assertIn("'missing.bin': No such file or directory", err)
        self.assertIn("'adir': Is a directory", err)
        self.assertIn("'fifo': not a regular file", err)

    def test_help_and_version(self):
        status, out, _ = self.show("--help")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("Usage: sorvel-show [OPTION]... FILE..."))
        status, out, _ = self.show("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^sorvel-show [0-9]+\.[0-9]+\.[0-9]+\n$")


class Following(ShowTestCase):
    def start(self, *args):
        self.out_path = self.path("out.txt")
        out = open(self.out_path, "wb")
        self.addCleanup(out.close)
        self.err_path = self.path("err.txt")
        err = open(self.err_path, "wb")
        self.addCleanup(err.close)
        process = subprocess.Popen([_binary, "--follow", *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def output(self):
        with open(self.out_path, encoding="ascii") as out:
            return out.read()

    def wait_for_output(self, expected):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.output() == expected:
                return
            time.sleep(POLL)
        self.assertEqual(self.output(), expected, "within the time limit")

    def append(self, name, data, records=()):
        with open(self.path(name), "ab") as capture:
            capture.write(data)
        if records:
            with open(self.path(name + ".timing"), "a", encoding="ascii") as timing:
                timing.write(timing_text(records))

    def test_shows_what_the_file_gains_and_follows_a_rotation(self):
        self.capture("run.bin", b"start\n", [(0, at(0))])
        process = self.start("run.bin")
        self.wait_for_output("2026-12-25T10:00:00.000Z start\n")
        self.append("run.bin", b"more\nhal", [(6, at(1))])
        self.wait_for_output("2026-12-25T10:00:00.000Z start\n2026-12-25T10:00:01.000Z more\n"
                             "2026-12-25T10:00:01.000Z hal")
        # Rotated: the old file and its timing renamed, a new file at the name.
        os.rename(self.path("run.bin"), self.path("run.bin.20261225T100002Z"))
        os.rename(self.path("run.bin.timing"), self.path("run.bin.20261225T100002Z.timing"))
        self.capture("run.bin", b"f\nnew file\n", [(0, at(2)), (2, at(3))])
        self.wait_for_output("2026-12-25T10:00:00.000Z start\n2026-12-25T10:00:01.000Z more\n"
                             "2026-12-25T10:00:01.000Z half\n2026-12-25T10:00:03.000Z new file\n")
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(TIMEOUT), 0)
        with open(self.err_path, encoding="utf-8") as err:
            self.assertIn("'run.bin': replaced by a new file", err.read())

    def wait_for_stderr(self, text):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            with open(self.err_path, encoding="utf-8") as err:
                if text in err.read():
                    return
            time.sleep(POLL)
        self.fail(f"stderr never said {text!r}")

    def test_the_old_timing_file_is_not_taken_for_the_new_file(self):
        # The capture file is renamed and replaced before its timing file is.
        self.capture("run.bin", b"old\n", [(0, at(0))])
        process = self.start("run.bin")
        self.wait_for_output("2026-12-25T10:00:00.000Z old\n")
        os.rename(self.path("run.bin"), self.path("run.bin.20261225T100001Z"))
        self.capture("run.bin", b"")
        self.wait_for_stderr("'run.bin': replaced by a new file")
        os.rename(self.path("run.bin.timing"), self.path("run.bin.20261225T100001Z.timing"))
        self.append("run.bin", b"new\n", [(0, at(7))])
        self.wait_for_output("2026-12-25T10:00:00.000Z old\n2026-12-25T10:00:07.000Z new\n")
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(TIMEOUT), 0)

    def test_a_file_that_shrinks_is_shown_again_from_its_start(self):
        self.capture("run.bin", b"old line\n", [(0, at(0))])
        process = self.start("run.bin")
        self.wait_for_output("2026-12-25T10:00:00.000Z old line\n")
        self.capture("run.bin", b"new\n", [(0, at(5))])  # truncated and written again
        self.wait_for_output("2026-12-25T10:00:00.000Z old line\n2026-12-25T10:00:05.000Z new\n")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(TIMEOUT), 0)
        with open(self.err_path, encoding="utf-8") as err:
            self.assertIn("'run.bin': file truncated", err.read())

    def test_hex_rows_grow_and_the_last_row_is_shown_at_the_end(self):
        self.capture("run.bin", b"0123456789", [(0, at(0))])
        process = self.start("--hex", "run.bin")
        self.append("run.bin", b"abcdefghij", [(10, at(1))])
        first_row = "00000000  2026-12-25T10:00:00.000Z  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  " \
                    "|0123456789abcdef|\n"
        self.wait_for_output(first_row)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(TIMEOUT), 0)
        self.assertEqual(self.output(), first_row +
                         "00000010  2026-12-25T10:00:01.000Z  67 68 69 6a" + " " * 39 + "|ghij|\n00000014\n")

    def test_sigterm_ends_it_with_status_0_and_ends_the_open_line(self):
        self.capture("run.bin", b"open", [(0, at(0))])
        process = self.start("run.bin")
        self.wait_for_output("2026-12-25T10:00:00.000Z open")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(TIMEOUT), 0)
        self.assertEqual(self.output(), "2026-12-25T10:00:00.000Z open\n")

    def test_follow_ends_once_until_is_passed(self):
        self.capture("run.bin", b"a\n", [(0, at(0))])
        process = self.start("--until", "2026-12-25T10:00:02Z", "run.bin")
        self.wait_for_output("2026-12-25T10:00:00.000Z a\n")
        self.append("run.bin", b"b\n", [(2, at(1))])
        self.wait_for_output("2026-12-25T10:00:00.000Z a\n2026-12-25T10:00:01.000Z b\n")
        self.assertIsNone(process.poll())
        self.append("run.bin", b"c\n", [(4, at(2))])
        self.assertEqual(process.wait(TIMEOUT), 0)
        self.assertEqual(self.output(), "2026-12-25T10:00:00.000Z a\n2026-12-25T10:00:01.000Z b\n")

    def test_a_closed_stdout_ends_it_quietly(self):
        self.capture("run.bin", b"first\n", [(0, at(0))])
        read_end, write_end = os.pipe()
        err_path = self.path("err.txt")
        with open(err_path, "wb") as err:
            process = subprocess.Popen([_binary, "--follow", "run.bin"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=write_end, stderr=err)
        os.close(write_end)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        with os.fdopen(read_end, "rb") as reader:
            self.assertEqual(reader.readline(), b"2026-12-25T10:00:00.000Z first\n")
        self.append("run.bin", b"second\n", [(6, at(1))])
        self.assertEqual(process.wait(TIMEOUT), 0)
        with open(err_path, encoding="utf-8") as err:
            self.assertEqual(err.read(), "")


def compress(directory, name, frame_bytes=100):
    """Compresses NAME and NAME.timing into NAME.zst and NAME.timing.zst of
    small frames, as the capture program does, and removes the plain files."""
    for plain in (name, name + ".timing"):
        path = os.path.join(directory, plain)
        if os.path.exists(path):
            subprocess.run([_frames, path, path + ".zst", str(frame_bytes)], check=True, timeout=TIMEOUT)
            os.unlink(path)


def lines_of(count, first=0, width=0):
    """`count` numbered CR LF lines and their timing records, a record per line."""
    pieces, records, offset = [], [], 0
    for i in range(first, first + count):
        records.append((offset, at(i)))
        pieces.append(f"line {i:06d} {'x' * width}\r\n".encode("ascii"))
        offset += len(pieces[-1])
    return b"".join(pieces), records


class Compressed(ShowTestCase):
    def make_week(self):
        """Two archives and the current file; returns every view of them while plain."""
        first, first_records = lines_of(30)
        second, second_records = lines_of(30, 30)
        self.capture("run.bin.20261225T100000Z", first + b"cut by a rot", first_records)
        self.capture("run.bin.20261225T100030Z", b"ation\n" + second, [(0, at(29.5))] +
                     [(offset + 6, moment) for offset, moment in second_records])
        self.capture("run.bin", b"current\n", [(0, at(60))])
        names = ["run.bin.20261225T100000Z", "run.bin.20261225T100030Z", "run.bin"]
        views = [[], ["--hex"], ["--since", "2026-12-25T10:00:10Z", "--until", "2026-12-25T10:00:40Z"],
                 ["--hex", "--since", "2026-12-25T10:00:29.500Z"], ["--format", "json"], ["--format", "logfmt"]]
        return names, views, {tuple(view): self.shown(*view, *names) for view in views}

    def test_compressed_archives_show_as_the_plain_ones_in_every_view(self):
        names, views, plain = self.make_week()
        for name in names[:2]:
            compress(self.dir, name)
        self.assertFalse(os.path.exists(self.path(names[0])))
        for view in views:
            with self.subTest(view=view):
                given = [names[0] + ".zst", names[1] + ".zst", names[2]]
                self.assertEqual(self.shown(*view, *given), plain[tuple(view)])

    def test_a_glob_of_timing_files_and_both_names_shows_each_line_once(self):
        names, views, plain = self.make_week()
        compress(self.dir, names[0])
        # What `run.bin.2026* run.bin` gives while the second archive is
        # being compressed: its .zst is complete and its plain file not yet gone.
        subprocess.run([_frames, self.path(names[1]), self.path(names[1] + ".zst")], check=True)
        glob = sorted(n for n in os.listdir(self.dir) if n.startswith("run.bin.2026")) + ["run.bin", "run.bin.timing"]
        self.assertIn(names[0] + ".timing.zst", glob)
        out = self.shown(*glob)
        self.assertEqual(out, plain[()])
        self.assertEqual(len(out.splitlines()), 62)

    def test_a_globs_order_of_compressed_archives_of_one_second_is_mended(self):
        # Two rotations in one second: NAME.T and NAME.T-2; compressed, a
        # glob (byte order) gives NAME.T-2.zst first, '-' being before '.'.
        self.capture("run.bin.20261225T100000Z", b"first\nsec", [(0, at(0))])
        self.capture("run.bin.20261225T100000Z-2", b"ond\nthird\n", [(0, at(0.5))])
        self.capture("run.bin", b"last\n", [(0, at(1))])
        plain = self.shown("run.bin.20261225T100000Z", "run.bin.20261225T100000Z-2", "run.bin")
        compress(self.dir, "run.bin.20261225T100000Z")
        compress(self.dir, "run.bin.20261225T100000Z-2")
        glob = sorted(n for n in os.listdir(self.dir) if n.startswith("run.bin.2026"))
        self.assertEqual(glob[0], "run.bin.20261225T100000Z-2.timing.zst")
        self.assertEqual(self.shown(*glob, "run.bin"), plain)
        self.assertIn("second", plain)

    def test_an_archive_compressed_before_its_open_is_read_whole_once(self):
        names, views, plain = self.make_week()
        compress(self.dir, names[0])
        compress(self.dir, names[1])
        # The names a glob gave a moment before, when the archives were plain.
        self.assertEqual(self.shown(*names), plain[()])
        self.assertEqual(self.shown("--format", "json", *names), plain[("--format", "json")])

    def test_an_incomplete_or_foreign_zst_is_status_1_with_its_reason(self):
        data, records = lines_of(40)
        self.capture("a.bin", data, records)
        compress(self.dir, "a.bin")
        with open(self.path("a.bin.zst"), "r+b") as archive:
            archive.truncate(os.path.getsize(self.path("a.bin.zst")) - 5)
        self.capture("b.bin.zst", b"not compressed at all\n")
        self.capture("c.bin", b"fine\n")
        status, out, err = self.show("a.bin.zst", "b.bin.zst", "c.bin")
        self.assertEqual(status, 1)
        self.assertEqual(out, "fine\n")
        self.assertIn("'a.bin.zst': ends inside a frame (the file is incomplete)", err)
        self.assertIn("'b.bin.zst': not a zstd file", err)


class GivenAsPeopleDo(ShowTestCase):
    def test_times_in_the_timing_files_own_form_and_a_date_alone(self):
        data, records = lines_of(3)
        self.capture("run.bin", data, records)
        expected = self.shown("--since", "2026-12-25T10:00:01Z", "run.bin")
        for since in ("2026-12-25T10:00:01.000000Z", "2026-12-25T10:00:01+00:00", "2026-12-25T10:00:00.000001Z",
                      "2026-12-25T10:00:00.500+00:00"):
            with self.subTest(since=since):
                self.assertEqual(self.shown("--since", since, "run.bin"), expected)
        self.assertEqual(self.shown("--since", "2026-12-25", "run.bin"), self.shown("run.bin"))
        self.assertEqual(self.shown("--until", "2026-12-25", "run.bin"), "")

    def test_a_timing_file_shortened_while_it_is_read_ends_its_times_without_a_crash(self):
        # Many records, and standard output a pipe not read: the program
        # stops mid-walk, the timing file is emptied, and it goes on.
        data, records = lines_of(300_000)
        self.capture("run.bin", data, records)
        read_end, write_end = os.pipe()
        process = subprocess.Popen([_binary, "run.bin"], cwd=self.dir, stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        with os.fdopen(read_end, "rb") as reader:
            head = reader.read(4096)
            time.sleep(0.3)  # let it fill the pipe again (no result depends on it)
            os.truncate(self.path("run.bin.timing"), 0)
            rest = reader.read()
        status = process.wait(TIMEOUT)
        err = process.stderr.read().decode()
        process.stderr.close()
        self.assertEqual(status, 0, err)
        out = (head + rest).decode("ascii").splitlines()
        self.assertEqual(len(out), 300_000)  # every line shown, the later ones without their times
        self.assertTrue(out[-1].endswith("line 299999 "), out[-1])
        self.assertIn("'run.bin.timing': shortened while read: the times of its file end there", err)


class TimingFalls(ShowTestCase):
    """A timing file whose offsets fall (left from an earlier capture file of
    that name, or shortened from outside): only its last series times the file."""

    def fallen(self, first_of_last_series=0):
        data = b"line0\nline1\nline2\n"
        # Long enough that a bisection of the whole file lands in it.
        earlier = [(0, at(100)), (6, at(101))] + [(12, at(102 + i)) for i in range(20)]
        last = [(first_of_last_series, at(0)), (12, at(1))]
        return self.capture("run.bin", data, earlier + last)

    def test_the_records_before_a_fall_time_no_byte(self):
        self.fallen()
        self.assertEqual(self.shown("run.bin"),
                         f"{shown_time(at(0))} line0\n{shown_time(at(0))} line1\n{shown_time(at(1))} line2\n")
        # Bytes before the last series' first record have no time.
        self.fallen(first_of_last_series=6)
        self.assertEqual(self.shown("run.bin"),
                         f"{' ' * 24} line0\n{shown_time(at(0))} line1\n{shown_time(at(1))} line2\n")

    def test_a_range_is_found_in_the_last_series_only(self):
        self.fallen()
        cases = [
            (["--since", record_time(at(0.5))], ["line2"]),
            (["--since", record_time(at(100))], []),  # only the earlier file had that time
            (["--until", record_time(at(1))], ["line0", "line1"]),
            (["--until", record_time(at(101))], ["line0", "line1", "line2"]),
        ]
        for limits, lines in cases:
            with self.subTest(limits=limits):
                out = self.shown(*limits, "run.bin")
                self.assertEqual([line.split(" ", 1)[1] for line in out.splitlines()], lines)


def hold_inotify_instances(uid):
    """A child run as `uid` that takes every inotify instance the user may
    have, so that a program run as that user has none; stopped at cleanup."""
    code = ("import ctypes, resource, sys, time\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "held = []\n"
            "while len(held) < 100000:\n"
            "    fd = libc.inotify_init()\n"
            "    if fd < 0: break\n"
            "    held.append(fd)\n"
            "print(len(held), ctypes.get_errno(), flush=True)\n"
            "time.sleep(120)\n")

    def more_files():  # each instance is a descriptor
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    child = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", sys.executable,
                              "-c", code], stdout=subprocess.PIPE, preexec_fn=more_files)
    count, error = child.stdout.readline().split()
    return child, int(count), int(error)


class FollowingEnds(ShowTestCase):
    start = Following.start
    output = Following.output
    wait_for_output = Following.wait_for_output
    append = Following.append

    def test_a_removed_or_renamed_folder_ends_it_with_status_1(self):
        for how in ("removed", "renamed"):
            with self.subTest(how=how):
                folder = self.path("logs-" + how)
                os.mkdir(folder)
                self.capture(os.path.join(folder, "run.bin"), b"start\n", [(0, at(0))])
                process = self.start(os.path.join(folder, "run.bin"))
                self.wait_for_output("2026-12-25T10:00:00.000Z start\n")
                if how == "removed":
                    shutil.rmtree(folder)
                else:
                    os.rename(folder, folder + ".old")
                self.assertEqual(process.wait(TIMEOUT), 1)
                with open(self.err_path, encoding="utf-8") as err:
                    self.assertIn(f"/logs-{how}': the folder was removed or renamed: nothing more can come to it",
                                  err.read())

    def test_without_inotify_it_polls_and_still_follows(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            if os.environ.get("CI"):
                self.fail("needs root and setpriv to use up another user's inotify instances")
            self.skipTest("needs root and setpriv")
        nobody = 65534
        os.chmod(self.dir, 0o777)
        self.capture("run.bin", b"start\n", [(0, at(0))])
        for name in ("run.bin", "run.bin.timing"):
            os.chown(self.path(name), nobody, nobody)
        hog, count, error = hold_inotify_instances(nobody)
        self.addCleanup(lambda: (hog.kill(), hog.wait(), hog.stdout.close()))
        self.assertGreater(count, 0)
        self.assertEqual(error, errno.EMFILE)
        out = open(self.path("out.txt"), "wb")
        self.addCleanup(out.close)
        self.out_path = self.path("out.txt")
        err_path = self.path("err.txt")
        with open(err_path, "wb") as err:
            process = subprocess.Popen(["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups",
                                        _binary, "--follow", "run.bin"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        self.wait_for_output("2026-12-25T10:00:00.000Z start\n")
        self.append("run.bin", b"more\n", [(6, at(1))])
        self.wait_for_output("2026-12-25T10:00:00.000Z start\n2026-12-25T10:00:01.000Z more\n")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(TIMEOUT), 0)
        with open(err_path, encoding="utf-8") as err:
            self.assertIn("no inotify (inotify_init1: Too many open files): looking for changes four times a second",
                          err.read())


def read_cursor(path):
    with open(path, encoding="utf-8") as cursor:
        return cursor.read()


class ForShippers(ShowTestCase):
    def test_json_and_logfmt_lines_carry_the_plain_views_time_file_offset_and_text(self):
        data = b"plain line\r\nquote \" back\\slash \x1b[2J tab\t\xc3\xa4\xff\nno end"
        self.capture("run.bin", data, [(0, at(0)), (12, at(1.25))])
        plain = self.shown("run.bin").splitlines()
        objects = [json.loads(line) for line in self.shown("--format", "json", "run.bin").splitlines()]
        self.assertEqual([o["ts"] + " " + o["text"] for o in objects], plain)
        self.assertEqual([o["offset"] for o in objects], [0, 12, data.index(b"no end")])
        self.assertEqual({o["file"] for o in objects}, {"run.bin"})
        logfmt = self.shown("--format", "logfmt", "run.bin").splitlines()
        self.assertEqual(logfmt[0], "ts=2026-12-25T10:00:00.000Z file=run.bin offset=0 text=\"plain line\"")
        self.assertEqual(logfmt[1], 'ts=2026-12-25T10:00:01.250Z file=run.bin offset=12 text="quote \\" '
                                    'back\\\\x5Cslash \\\\x1B[2J tab\\t\\\\xC3\\\\xA4\\\\xFF"')

    def test_the_cursor_goes_on_across_rotation_compression_and_removal(self):
        cursor = self.path("cursor")
        first, records = lines_of(5)
        self.capture("run.bin", first + b"half", records + [(len(first), at(5))])
        shipped = [json.loads(line) for line in
                   self.shown("--format", "json", "--cursor-file", cursor, "run.bin").splitlines()]
        self.assertEqual([o["text"] for o in shipped][-1], "half")
        self.assertEqual(read_cursor(cursor), f"file=run.bin offset={len(first) + 4} "
                         "series=2026-12-25T10:00:00.000000Z time=2026-12-25T10:00:05.000000Z\n")
        # Nothing new: nothing shown, the cursor as it was.
        self.assertEqual(self.shown("--format", "json", "--cursor-file", cursor, "run.bin"), "")
        # The line goes on, the file is rotated and compressed, a new one begins.
        rest, more = lines_of(3, 6)
        self.append_to("run.bin", b" done\n" + rest, [(len(first) + 4, at(5.5))] +
                       [(o + len(first) + 10, m) for o, m in more])
        os.rename(self.path("run.bin"), self.path("run.bin.20261225T100000Z"))
        os.rename(self.path("run.bin.timing"), self.path("run.bin.20261225T100000Z.timing"))
        compress(self.dir, "run.bin.20261225T100000Z")
        newest, newest_records = lines_of(2, 100)
        self.capture("run.bin", newest, newest_records)
        glob = ["run.bin.20261225T100000Z.zst", "run.bin.20261225T100000Z.timing.zst", "run.bin"]
        texts = [json.loads(line)["text"] for line in
                 self.shown("--format", "json", "--cursor-file", cursor, *glob).splitlines()]
        self.assertEqual(texts, [" done", "line 000006 ", "line 000007 ", "line 000008 ",
                                 "line 000100 ", "line 000101 "])
        self.assertTrue(read_cursor(cursor).startswith(f"file=run.bin offset={len(newest)} series="
                                                       "2026-12-25T10:01:40.000000Z "))
        # The cursor's archive removed: from the oldest left, said on stderr.
        with open(cursor, "w", encoding="utf-8") as text:
            text.write("file=run.bin.20261225T000000Z offset=5 series=2026-12-25T00:00:00.000000Z\n")
        status, out, err = self.show("--format", "json", "--cursor-file", cursor, *glob)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.splitlines()), 11)
        self.assertIn("the cursor's file 'run.bin.20261225T000000Z' is gone: starting at the oldest file left", err)

    def wait_for_cursor(self, path, expected):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(path) and read_cursor(path).startswith(expected):
                return
            time.sleep(POLL)
        self.fail(f"the cursor never became {expected!r}")

    def test_a_followed_cursor_names_the_new_file_after_a_rotation(self):
        cursor = self.path("cursor")
        self.capture("run.bin", b"one\n", [(0, at(0))])
        out = open(self.path("out.txt"), "wb")
        self.addCleanup(out.close)
        process = subprocess.Popen([_binary, "--follow", "--format", "json", "--cursor-file", cursor, "run.bin"],
                                   cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        self.wait_for_cursor(cursor, "file=run.bin offset=4 series=2026-12-25T10:00:00.000000Z")
        os.rename(self.path("run.bin"), self.path("run.bin.20261225T100000Z"))
        os.rename(self.path("run.bin.timing"), self.path("run.bin.20261225T100000Z.timing"))
        self.capture("run.bin", b"two\n", [(0, at(10))])
        self.wait_for_cursor(cursor, "file=run.bin offset=4 series=2026-12-25T10:00:10.000000Z")
        process.kill()
        process.wait(TIMEOUT)
        self.append_to("run.bin", b"three\n", [(4, at(11))])
        texts = [json.loads(line)["text"] for line in self.shown(
            "--format", "json", "--cursor-file", cursor, "run.bin.20261225T100000Z", "run.bin").splitlines()]
        self.assertEqual(texts, ["three"])

    def test_a_cursor_that_cannot_be_written_is_said_once_and_status_1(self):
        data, records = lines_of(3)
        self.capture("run.bin", data, records)
        status, out, err = self.show("--format", "json", "--cursor-file", "no-such-folder/cursor", "run.bin")
        self.assertEqual(status, 1)
        self.assertEqual(len(out.splitlines()), 3)
        self.assertEqual(err.count("'no-such-folder/cursor': creating a temporary file: No such file or directory"), 1,
                         err)

    def test_a_cursor_file_that_holds_no_cursor_is_refused(self):
        self.capture("run.bin", b"a\n")
        with open(self.path("cursor"), "w", encoding="utf-8") as text:
            text.write("garbage\n")
        status, out, err = self.show("--format", "json", "--cursor-file", "cursor", "run.bin")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("'cursor': holds no cursor", err)
        self.assertEqual(read_cursor(self.path("cursor")), "garbage\n")

    def append_to(self, name, data, records):
        with open(self.path(name), "ab") as capture:
            capture.write(data)
        with open(self.path(name + ".timing"), "a", encoding="ascii") as timing:
            timing.write(timing_text(records))


RSYSLOG_CONFIG = """\
global(workDirectory="{dir}")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="{port}")
template(name="message" type="string" string="%msg%\\n")
action(type="omfile" file="{dir}/received.log" template="message")
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class IntoRsyslog(ShowTestCase):
    """The README's shipper: sorvel-show --follow --format json --cursor-file
    into logger, into the distribution's rsyslog (imtcp on a loopback port,
    omfile in the test's folder), killed and started again on the way."""

    append = Following.append

    LINES = 400
    KILL_AT = 200
    PAUSE = 0.01
    # The cursor is written within a second of a line: a restart repeats at
    # most the lines of that second (and the settle time): 3 s of lines here.
    MOST_REPEATED = int(3 / PAUSE)

    def start_rsyslog(self):
        rsyslogd = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
        if not os.access(rsyslogd, os.X_OK) or shutil.which("logger") is None:
            if os.environ.get("CI"):
                self.fail("rsyslogd and logger are needed (apt-get install rsyslog bsdutils)")
            self.skipTest("rsyslogd or logger is not installed")
        self.port = free_port()
        work = self.path("rsyslog")
        os.mkdir(work)
        config = self.path("rsyslog.conf")
        with open(config, "w", encoding="ascii") as text:
            text.write(RSYSLOG_CONFIG.format(dir=work, port=self.port))
        self.received = os.path.join(work, "received.log")
        log = open(self.path("rsyslog.out"), "wb")
        self.addCleanup(log.close)
        daemon = subprocess.Popen([rsyslogd, "-n", "-f", config, "-i", self.path("rsyslog.pid")],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: daemon.poll() is None and (daemon.terminate(), daemon.wait(TIMEOUT)))
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if daemon.poll() is not None or time.monotonic() > deadline:
                    with open(self.path("rsyslog.out"), encoding="utf-8", errors="replace") as out:
                        self.fail("rsyslogd did not start: " + out.read())
                time.sleep(POLL)

    def start_shipper(self):
        show = subprocess.Popen([_binary, "--follow", "--format", "json", "--cursor-file", "cursor", "run.bin"],
                                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        logger = subprocess.Popen(["logger", "--tcp", "--server", "127.0.0.1", "--port", str(self.port),
                                   "--tag", "sorvel"], stdin=show.stdout)
        show.stdout.close()
        self.addCleanup(lambda: show.poll() is None and (show.kill(), show.wait()))
        self.addCleanup(lambda: logger.poll() is None and (logger.kill(), logger.wait()))
        return show, logger

    def received_texts(self):
        if not os.path.exists(self.received):
            return []
        with open(self.received, encoding="utf-8") as received:
            return [json.loads(line.strip())["text"] for line in received if line.strip()]

    def test_every_line_arrives_in_order_across_a_kill_and_a_restart(self):
        self.start_rsyslog()
        sent = [f"reading {i:04d} temp=21.{i % 10}" for i in range(self.LINES)]
        self.capture("run.bin", b"", [])
        show, logger = self.start_shipper()
        offset = 0
        for i, text in enumerate(sent):
            data = (text + "\r\n").encode("ascii")
            self.append("run.bin", data, [(offset, at(i * self.PAUSE))])
            offset += len(data)
            if i == self.KILL_AT:
                show.kill()  # as a crash: no last cursor written
                show.wait(TIMEOUT)
                logger.wait(TIMEOUT)
                show, logger = self.start_shipper()
            time.sleep(self.PAUSE)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and sent[-1] not in self.received_texts():
            time.sleep(POLL)
        show.terminate()
        self.assertEqual(show.wait(TIMEOUT), 0)
        logger.wait(TIMEOUT)
        got = self.received_texts()
        # At least once and in order: what arrived is the lines up to some
        # point and then again from a point no later, once each after it.
        self.assertEqual(set(got), set(sent))
        restart = next((i for i in range(1, len(got)) if sent.index(got[i]) <= sent.index(got[i - 1])), len(got))
        self.assertEqual(got[:restart], sent[:restart], "in order before the restart")
        again = sent.index(got[restart]) if restart < len(got) else restart
        self.assertEqual(got[restart:], sent[again:], "in order after the restart, each once")
        self.assertLessEqual(restart - again, self.MOST_REPEATED, "repeated only the cursor's last second")
        if os.environ.get("SORVEL_SHOW_VERBOSE"):
            print(f"received {len(got)} for {len(sent)}, {restart - again} repeated", file=sys.stderr)


def main():
    global _binary
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="path of the sorvel-show program")
    parser.add_argument("--frames", required=True, help="path of show_zstd_frames (compresses as the capture does)")
    args, rest = parser.parse_known_args()
    _binary = os.path.abspath(args.binary)
    global _frames
    _frames = os.path.abspath(args.frames)
    if not os.access(_binary, os.X_OK):
        print(f"FAIL: {_binary} is not an executable; build it first (cmake --build <dir> --target sorvel-show)")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
