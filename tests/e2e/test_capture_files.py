"""The capture file's life beyond its bytes: rotation into archives of exact
size whose concatenation is every byte sent (across an unplug and a restart),
--keep, a rename that fails on a full disk, and a capture file renamed or
deleted under the program."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import events_named, has_event  # noqa: E402

LINE = "COM1:9600,n,8,1"
ARCHIVE = re.compile(r"^cap\.bin\.(\d{8}T\d{6}Z)(?:-(\d+))?$")
# A pass that fails waits two seconds before the next; a few passes fit here.
RESUME_TIMEOUT = 20.0


def archives_in(directory):
    """The archives of cap.bin in rotation order (stamp, then the -N count)."""
    found = []
    for name in os.listdir(directory):
        match = ARCHIVE.match(name)
        if match:
            found.append(((match.group(1), int(match.group(2) or 1)), name))
    return [name for _, name in sorted(found)]


def read(path):
    with open(path, "rb") as file:
        return file.read()


def everything_captured(directory):
    """The archives in rotation order followed by the capture file."""
    names = archives_in(directory) + (["cap.bin"] if os.path.exists(os.path.join(directory, "cap.bin")) else [])
    return b"".join(read(os.path.join(directory, name)) for name in names)


class Rotation(harness.SorvelTestCase):

    def start(self, device_path, *extra, setup=None):
        program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE,
                                       "--com1", device_path, *extra], setup=setup)
        return program

    def send_all(self, program, line, data, sent):
        """Sends in pieces, each once the one before is captured."""
        for start in range(0, len(data), 300):
            piece = data[start:start + 300]
            line.send(piece)
            sent += piece
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while len(everything_captured(program.work)) < len(sent):
                if time.monotonic() > deadline:
                    self.fail(f"{len(everything_captured(program.work))} of {len(sent)} bytes captured; "
                              f"stderr:\n{program.stderr()}")
                time.sleep(harness.POLL_INTERVAL)

    def end(self, program):
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())

    def test_archives_hold_exactly_the_size_and_together_every_byte_across_an_unplug(self):
        device = self.pluggable_line(tempfile.mkdtemp(prefix="sorvel-dev-"))
        self.addCleanup(shutil.rmtree, os.path.dirname(device.path), True)
        device.plug()
        program = self.start(device.path, "--rotate", "1000", "--timing")
        program.wait_for_journal(has_event("capture", **{"pass": "1"}), "the first pass")
        sent = bytearray()
        self.send_all(program, device.line, harness.seeded_random_bytes(2500, 1), sent)
        device.pull()
        program.wait_for_journal(has_event("error", code="68"), "the pass that finds the device gone",
                                 RESUME_TIMEOUT)
        device.plug()
        program.wait_for_journal(lambda e: len(events_named(e, "capture")) >= 2 and
                                 int(events_named(e, "capture")[-1]["pass"]) > 1,
                                 "capture again after the plug", RESUME_TIMEOUT)
        self.send_all(program, device.line, harness.seeded_random_bytes(2300, 2), sent)
        self.end(program)

        archives = archives_in(program.work)
        self.assertEqual(len(archives), 4, os.listdir(program.work))
        self.assertEqual(archives, sorted(archives), "plain name order is rotation order")
        for name in archives:
            self.assertEqual(os.path.getsize(program.path(name)), 1000, name)
        self.assertEqual(everything_captured(program.work), bytes(sent))
        self.assertEqual(os.path.getsize(program.path("cap.bin")), 800)

        events = [fields for _, fields in program.journal()]
        rotations = events_named(events, "rotate")
        self.assertEqual([event["file"] for event in rotations], archives)
        self.assertEqual({event["bytes"] for event in rotations}, {"1000"})
        self.assertEqual(events[-1]["bytes"], str(len(sent)))
        # Each archive's timing file went with it and starts at its first byte.
        for name in archives + ["cap.bin"]:
            records = read(program.path(name + ".timing")).splitlines()
            self.assertTrue(records[0].startswith(b"0 "), (name, records))
            self.assertTrue(all(int(record.split()[0]) < 1000 for record in records), (name, records))

    def test_a_file_emptied_from_outside_is_measured_again_so_archives_stay_exact(self):
        """logrotate's copytruncate empties the file under the program: the
        rotation counts the bytes that are in it, not those written."""
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start(line.path, "--rotate", "100", "--timing")
        program.wait_for_journal(has_event("capture"), "the capture pass")
        line.send(b"a" * 60)
        program.wait_for_file("cap.bin", lambda content: content == b"a" * 60, "the first bytes")
        os.truncate(program.path("cap.bin"), 0)
        after = harness.seeded_random_bytes(100, 7)
        line.send(after[:60])
        program.wait_for_file("cap.bin", lambda content: content == after[:60], "the bytes after the truncation")
        time.sleep(0.05)  # a read of its own, with a record of its own
        line.send(after[60:])
        program.wait_for_journal(has_event("rotate"), "the rotation at 100 bytes in the file")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        rotations = events_named([f for _, f in program.journal()], "rotate")
        self.assertEqual([r["bytes"] for r in rotations], ["100"])
        self.assertEqual(program.read_file(rotations[0]["file"]), after)
        offsets = [int(record.split(b" ")[0]) for record in program.read_file(rotations[0]["file"] + ".timing").splitlines()]
        self.assertEqual(offsets[-2:], [0, 60], "the records after the truncation point at the bytes in the file")

    def test_keep_leaves_only_the_newest_archives_with_their_timing_files(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start(line.path, "--rotate", "1K", "--keep", "2", "--timing")
        program.wait_for_journal(has_event("capture"), "the capture pass")
        data = harness.seeded_random_bytes(5 * 1024 + 300, 3)
        line.send(data)
        program.wait_for_journal(lambda e: len(events_named(e, "rotate")) == 5, "the fifth rotation")
        program.wait_for_file("cap.bin", lambda content: len(content) == 300, "the bytes after it")
        self.end(program)

        archives = archives_in(program.work)
        self.assertEqual([read(program.path(name)) for name in archives], [data[3072:4096], data[4096:5120]])
        self.assertEqual(program.read_file("cap.bin"), data[5120:])
        timing_files = sorted(name for name in os.listdir(program.work) if name.endswith(".timing"))
        self.assertEqual(timing_files, sorted(name + ".timing" for name in archives + ["cap.bin"]))
        events = [fields for _, fields in program.journal()]
        self.assertEqual(len(events_named(events, "rotate")), 5)

    def test_a_file_already_at_the_size_is_rotated_before_the_first_new_byte(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        earlier = harness.seeded_random_bytes(1500, 4)

        def place(session):
            with open(session.path("cap.bin"), "wb") as file:
                file.write(earlier)

        program = self.start(line.path, "--rotate", "1000", setup=place)
        events = program.wait_for_journal(has_event("capture"), "the capture pass")
        self.assertEqual([(e["event"], e.get("bytes")) for e in events if e["event"] in ("rotate", "capture")],
                         [("rotate", "1500"), ("capture", None)], "rotated before the pass captures")
        line.send(b"new bytes")
        program.wait_for_file("cap.bin", lambda content: content == b"new bytes", "the new bytes")
        self.end(program)
        self.assertEqual([read(program.path(name)) for name in archives_in(program.work)], [earlier])


class RotationByTheClock(harness.SorvelTestCase):
    """A capture file last changed before the UTC hour or day boundary: the
    boundary's timer rotates it, so the first byte after the boundary is the
    first byte of a new file, and the archive is named for the period of its
    bytes."""

    def test_the_first_byte_after_the_boundary_begins_a_new_file(self):
        for rule, age in (("hourly", 2 * 3600), ("daily", 2 * 86400)):
            with self.subTest(rule):
                line = harness.SerialLine()
                self.addCleanup(line.close)
                earlier = b"bytes from before the boundary"

                def place(session, age=age):
                    with open(session.path("cap.bin"), "wb") as file:
                        file.write(earlier)
                    then = time.time() - age
                    os.utime(session.path("cap.bin"), (then, then))

                program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE,
                                               "--com1", line.path, "--rotate", rule, "--timing"], setup=place)
                program.wait_for_journal(has_event("capture"), "the capture pass")
                # The boundary passed while the program was not running: its
                # timer rotates the file at once, without waiting for a byte.
                program.wait_for_journal(has_event("rotate", bytes=str(len(earlier)), reason=rule),
                                         "the rotation before any byte comes")
                program.wait_for_file("cap.bin", lambda content: content == b"", "the new file")
                line.send(b"first")
                program.wait_for_file("cap.bin", lambda content: content == b"first", "the new file's bytes")
                time.sleep(0.01)
                line.send(b" and more")
                program.wait_for_file("cap.bin", lambda content: content == b"first and more", "the next bytes")
                program.signal(signal.SIGTERM)
                self.assertEqual(program.wait_exit(), 0, program.stderr())
                self.assertEqual([read(program.path(name)) for name in archives_in(program.work)], [earlier])
                # The rename keeps the time of the file's last byte.
                period = time.gmtime(os.path.getmtime(program.path(archives_in(program.work)[0])))
                stamp = (time.strftime("%Y%m%dT%H0000Z", period) if rule == "hourly"
                         else time.strftime("%Y%m%dT000000Z", period))
                self.assertEqual(archives_in(program.work), [f"cap.bin.{stamp}"], "named for its period")
                self.assertEqual(len(events_named([f for _, f in program.journal()], "rotate")), 1,
                                 "one boundary, one rotation")
                self.assertTrue(program.read_file("cap.bin.timing").startswith(b"0 "))


class RenamedOrDeleted(harness.SorvelTestCase):
    """Each case does to the capture file what a user or logrotate would."""

    CASES = [
        # (name, what is done, the journal's reason or None, where the bytes before it are)
        ("renamed", lambda work: os.rename(f"{work}/cap.bin", f"{work}/cap.bin.1"), "renamed", "cap.bin.1"),
        ("moved and a new file made at the name (logrotate's create)",
         lambda work: (os.rename(f"{work}/cap.bin", f"{work}/cap.bin.1"), open(f"{work}/cap.bin", "wb").close()),
         "renamed", "cap.bin.1"),
        ("deleted", lambda work: os.unlink(f"{work}/cap.bin"), "deleted", None),
        ("copied and emptied (logrotate's copytruncate)",
         lambda work: (shutil.copyfile(f"{work}/cap.bin", f"{work}/cap.bin.1"),
                       os.truncate(f"{work}/cap.bin", 0)),
         None, "cap.bin.1"),
    ]

    def test_capture_goes_on_at_the_name_in_a_new_file(self):
        for name, act, reason, kept_in in self.CASES:
            with self.subTest(name):
                line = harness.SerialLine()
                self.addCleanup(line.close)
                program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE,
                                               "--com1", line.path, "--timing"])
                program.wait_for_journal(has_event("capture"), "the capture pass")
                before, after = b"before the change", b"after the change"
                line.send(before)
                program.wait_for_file("cap.bin", lambda content: content == before, "the first bytes")
                act(program.work)
                if reason is not None:
                    program.wait_for_journal(has_event("reopen", reason=reason, file="cap.bin"),
                                             "the reopen, before any new byte")
                    # Noticed with no byte arriving: the new file is there already.
                    program.wait_for_file("cap.bin", lambda content: content == b"", "the new file")
                line.send(after)
                program.wait_for_file("cap.bin", lambda content: content == after, "the later bytes")
                program.signal(signal.SIGTERM)
                self.assertEqual(program.wait_exit(), 0, program.stderr())
                if kept_in is not None:
                    self.assertEqual(program.read_file(kept_in), before)
                events = [fields for _, fields in program.journal()]
                self.assertEqual(events[-1]["bytes"], str(len(before) + len(after)))
                self.assertEqual(events_named(events, "error"), [])
                # The new file's timing starts at its own first byte.
                self.assertTrue(program.read_file("cap.bin.timing").startswith(b"0 "))
                if reason == "renamed":
                    self.assertTrue(program.read_file("cap.bin.1.timing").startswith(b"0 "),
                                    "the timing file went with the renamed capture")
                if reason == "deleted":
                    self.assertEqual(program.read_file("cap.bin.timing").count(b"\n"), 1,
                                     "the deleted file's records went with it")


class FilesThatAreOneFile(harness.SorvelTestCase):
    """A journal or timing file that turns out, once open, to be the capture
    file or the line (a name typed twice, a symbolic link) ends the run before
    the first byte, whether or not the file existed at start."""

    CASES = [
        # (name, extra arguments, what is placed before the start, the message's words)
        ("the journal named as the capture file, neither there yet", ["--events", "cap.bin"], None,
         "the journal cap.bin is the capture file"),
        ("the timing file a link to the capture file", ["--timing"],
         lambda work, line: (open(f"{work}/cap.bin", "wb").close(), os.symlink("cap.bin", f"{work}/cap.bin.timing")),
         "the timing file cap.bin.timing is the capture file"),
        ("the timing file a link to the line", ["--timing"],
         lambda work, line: os.symlink(line.path, f"{work}/cap.bin.timing"),
         "the device of the line"),
    ]

    def test_the_run_ends_before_any_byte_goes_into_the_wrong_file(self):
        for name, extra, place, words in self.CASES:
            with self.subTest(name):
                line = harness.SerialLine()
                self.addCleanup(line.close)
                # Raw, so that the kernel echoes nothing: what comes out is what was written to the line.
                tty.setraw(line._slave)
                line.offer(b"never captured")
                program = self.start_headless(
                    ["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path, *extra],
                    setup=(lambda session, place=place, line=line: place(session.work, line)) if place else None)
                self.assertEqual(program.wait_exit(), 1, program.stderr())
                self.assertIn(words, program.stderr())
                journal = [harness.parse_logfmt(text)[1] for text in program.stderr().split("\n") if text.startswith("ts=")]
                end = journal[-1]
                self.assertEqual((end["event"], end["reason"]), ("end", "failure"), program.stderr())
                self.assertNotIn(b"never captured", program.read_file("cap.bin") or b"")
                self.assert_line_silent_pty(line)

    def assert_line_silent_pty(self, line):
        self.assertEqual(line.output(), b"", "bytes went onto the line")


# Takes every inotify instance the user may have, says how many on stdout,
# and holds them until its stdin closes.
INOTIFY_HOG = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
held = []
while True:
    fd = libc.inotify_init1(0)
    if fd < 0:
        break
    held.append(fd)
print(len(held), ctypes.get_errno(), flush=True)
sys.stdin.read()
"""
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class WithoutInotify(harness.SorvelTestCase):

    def test_a_deleted_capture_file_is_noticed_and_said_when_no_watch_can_be_had(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to spend another user's inotify instances")
        hog = subprocess.Popen(["prlimit", "--nofile=8192", *AS_NOBODY, "/usr/bin/python3", "-c", INOTIFY_HOG],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (hog.stdin.close(), hog.wait()))
        held, err = hog.stdout.readline().split()
        self.assertEqual(int(err), 24, f"the user's instances were not used up ({held} held)")  # EMFILE
        line = harness.SerialLine()
        self.addCleanup(line.close)
        os.chmod(line.path, 0o666)

        def open_to_nobody(session):
            os.chmod(session.root, 0o755)
            os.chmod(session.work, 0o777)

        program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path],
                                      setup=open_to_nobody, prefix=AS_NOBODY)
        program.wait_for_journal(has_event("watch-unavailable", what="file", path="cap.bin", errno="EMFILE"),
                                 "the missing watch, said")
        program.wait_for_journal(has_event("capture"), "the capture pass")
        before, after = b"before the deletion", b"after the deletion"
        line.send(before)
        program.wait_for_file("cap.bin", lambda content: content == before, "the first bytes")
        os.unlink(program.path("cap.bin"))
        program.wait_for_journal(has_event("reopen", reason="deleted", file="cap.bin"),
                                 "the deletion noticed by the file's own check")
        line.send(after)
        program.wait_for_file("cap.bin", lambda content: content == after, "the later bytes in the new file")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        events = [fields for _, fields in program.journal()]
        self.assertEqual(len(events_named(events, "watch-unavailable")), 1, "said once for the run")


# A full ext4 disk on a loop device, whose directory block is full, so that
# the rename to the archive's longer name needs a new block and gets ENOSPC.
# Built in a private mount namespace that the program runs in, so nothing
# stays mounted; the test looks in through /proc/PID/root.
FULL_DISK_SCRIPT = r"""
set -e
image=$1 mountpoint=$2
shift 2
mount -o loop "$image" "$mountpoint"
mkdir "$mountpoint/d"
cd "$mountpoint/d"
# A 1 KiB directory block holds 1000 bytes of entries: 48 of 20 bytes, one of
# 24 and the capture file's of 16 fill it exactly.
i=0
while [ $i -lt 48 ]; do : > "$(printf 'other%07d' $i)"; i=$((i + 1)); done
: > padpadpadpadpad1
: > cap.bin
head -c 4000000 /dev/zero > ../filler 2>/dev/null || true
size=$(stat -c %s ../filler)
truncate -s $(( (size / 1024 - 1) * 1024 )) ../filler
exec "$@"
"""


class FullDisk(harness.SorvelTestCase):

    def test_a_rename_that_fails_on_a_full_disk_keeps_every_byte_and_is_retried(self):
        if os.geteuid() != 0:
            harness.cannot_run(self, "a loop mount needs root")
        for tool in ("unshare", "mkfs.ext4", "truncate"):
            if shutil.which(tool) is None:
                harness.cannot_run(self, f"{tool} is missing")
        root = tempfile.mkdtemp(prefix="sorvel-full-")
        self.addCleanup(shutil.rmtree, root, True)
        image, mountpoint = os.path.join(root, "disk.img"), os.path.join(root, "mnt")
        os.mkdir(mountpoint)
        with open(image, "wb") as file:
            file.truncate(1024 * 1024)
        made = subprocess.run(["mkfs.ext4", "-q", "-b", "1024", "-m", "0", "-N", "128",
                               "-O", "^has_journal,^metadata_csum,^dir_index", image], capture_output=True)
        if made.returncode != 0:
            harness.cannot_run(self, f"mkfs.ext4 failed: {made.stderr!r}")
        line = harness.SerialLine()
        self.addCleanup(line.close)
        stderr_path = os.path.join(root, "stderr")
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(
                ["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK_SCRIPT, "sh", image, mountpoint,
                 harness.binary(), "--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                 "--rotate", "100"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))

        def journal(predicate, what, timeout=harness.DEFAULT_TIMEOUT):
            if process.poll() is not None:
                with open(stderr_path, errors="replace") as text:
                    output = text.read()
                if "mount" in output or "unshare" in output:
                    harness.cannot_run(self, f"no loop mount here: {output.strip()}")
            return harness.wait_for_journal(self, stderr_path, predicate, what, timeout)

        journal(has_event("capture"), "the capture pass")
        inside = f"/proc/{process.pid}/root{mountpoint}"
        first = harness.seeded_random_bytes(100, 5)
        line.send(first)
        journal(has_event("error", code="61", bytes="100", what="file", path="cap.bin", errno="ENOSPC"),
                "the rename that found the disk full")
        self.assertEqual(read(f"{inside}/d/cap.bin"), first, "every byte kept under the name")
        # The same failure again is folded into a count, written once a pass captures again;
        # give the next pass its pause to try and fail.
        time.sleep(2.5)
        self.assertEqual(events_named([f for _, f in harness.read_journal(stderr_path)], "rotate"), [])

        os.unlink(f"{inside}/filler")  # room made: the next pass rotates before capturing
        journal(has_event("rotate", bytes="100"), "the rotation once there is room", RESUME_TIMEOUT)
        events = journal(lambda e: events_named(e, "capture")[-1]["pass"] != "1" and
                         e[-1]["event"] == "capture", "capture after the rotation", RESUME_TIMEOUT)
        archive = events_named(events, "rotate")[0]["file"]
        retried = [e for e in events_named(events, "error") if e.get("code") == "61" and "repeated" in e]
        self.assertTrue(retried and int(retried[-1]["repeated"]) >= 1,
                        f"the failing rename tried again on the next passes: {events}")
        later = b"after the room was made"
        line.send(later)
        harness.poll_file(self, f"{inside}/d/cap.bin", lambda content: content == later, "the later bytes",
                          harness.DEFAULT_TIMEOUT, lambda: "")
        self.assertEqual(read(f"{inside}/d/{archive}"), first)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(harness.DEFAULT_TIMEOUT), 0)


if __name__ == "__main__":
    harness.main()
