"""Compressed archives with the real binary on a pty: zstdcat of every
archive in order followed by the current file is every byte sent, and a
SIGKILL while an archive is compressed, then a restart, leaves every byte
readable exactly once."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import events_named, has_event  # noqa: E402

LINE = "COM1:9600,n,8,1"
ARCHIVE = re.compile(r"^cap\.bin\.(\d{8}T\d{6}Z)(?:-(\d+))?(\.zst)?$")


def console_text(size, seed):
    """Lines as a board's console writes them."""
    lines = []
    total = 0
    i = seed
    while total < size:
        line = f"[{i * 7 % 9000 + 1000}.{i % 999999:06d}] eth0: link up, seq={i * 2654435761 % 100000}\r\n"
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines).encode()[:size]


def archives_in(directory):
    """The archives of cap.bin (plain or .zst) in rotation order."""
    found = []
    for name in os.listdir(directory):
        match = ARCHIVE.match(name)
        if match:
            found.append(((match.group(1), int(match.group(2) or 1)), name))
    return [name for _, name in sorted(found)]


def zstdcat(path):
    return subprocess.run(["zstdcat", "-q", path], check=True, capture_output=True).stdout


def readable(directory, name):
    path = os.path.join(directory, name)
    if name.endswith(".zst"):
        return zstdcat(path)
    with open(path, "rb") as file:
        return file.read()


def everything(directory):
    """Every archive read as zstdcat or cat reads it, then the capture file."""
    names = archives_in(directory)
    stems = [name[:-4] if name.endswith(".zst") else name for name in names]
    assert len(stems) == len(set(stems)), f"an archive both plain and compressed: {names}"
    current = readable(directory, "cap.bin") if os.path.exists(os.path.join(directory, "cap.bin")) else b""
    return b"".join(readable(directory, name) for name in names) + current


class CompressedArchives(harness.SorvelTestCase):

    def setUp(self):
        if shutil.which("zstdcat") is None:
            if os.environ.get("CI"):
                self.fail("zstdcat is missing (apt-get install zstd)")
            self.skipTest("zstdcat is missing (apt-get install zstd)")

    def test_zstdcat_of_the_archives_and_the_current_file_is_every_byte_sent(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                                       "--rotate", "16K", "--compress", "--timing"])
        program.wait_for_journal(has_event("capture"), "the capture pass")
        data = console_text(100 * 1024 + 777, 1) + harness.seeded_random_bytes(30 * 1024, 2)
        for start in range(0, len(data), 4096):
            line.send(data[start:start + 4096])
        rotations = len(data) // (16 * 1024)
        # Each archive and each timing file: one compress line each.
        program.wait_for_journal(lambda e: len(events_named(e, "compress")) == 2 * rotations,
                                 "every archive compressed")
        program.wait_for_file("cap.bin", lambda content: len(content) == len(data) % (16 * 1024),
                              "the bytes after the last rotation")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())

        names = archives_in(program.work)
        self.assertEqual(len(names), rotations)
        self.assertTrue(all(name.endswith(".zst") for name in names), names)
        self.assertEqual(everything(program.work), data)
        self.assertFalse([name for name in os.listdir(program.work) if name.startswith(".")],
                         "no partial file left")
        events = [fields for _, fields in program.journal()]
        compressed = {e["file"]: e for e in events_named(events, "compress")}
        for name in names:
            event = compressed[name]
            self.assertEqual(event["bytes"], str(16 * 1024))
            self.assertEqual(event["compressed"], str(os.path.getsize(program.path(name))))
            timing = zstdcat(program.path(name[:-4] + ".timing.zst"))
            self.assertTrue(timing.startswith(b"0 "), timing[:40])
        self.assertEqual([e["reason"] for e in events_named(events, "rotate")], ["size"] * rotations)
        self.assertEqual(events[-1]["event"], "end")

    def test_a_sigkill_while_compressing_then_a_restart_keeps_every_byte_exactly_once(self):
        """A large archive left plain: each start compresses it, each SIGKILL
        cuts that at another point; a start after the kills finishes it."""
        left = harness.seeded_random_bytes(24 * 1024 * 1024, 3) + console_text(24 * 1024 * 1024, 4)
        work = tempfile.mkdtemp(prefix="sorvel-kill-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "cap.bin.20261225T100000Z"), "wb") as file:
            file.write(left)
        with open(os.path.join(work, "cap.bin"), "wb") as file:
            file.write(b"the current file")
        line = harness.SerialLine()
        self.addCleanup(line.close)
        args = [harness.binary(), "--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                "--rotate", "1G", "--compress", "--events", "events.log"]

        def start():
            process = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
            return process

        partial = os.path.join(work, ".cap.bin.20261225T100000Z.zst.partial")
        plain = os.path.join(work, "cap.bin.20261225T100000Z")
        kills = 0
        for delay in (0.0, 0.002, 0.01, 0.03, 0.1):
            if not os.path.exists(plain):
                break  # compressed whole before a kill came
            process = start()
            deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
            while (not os.path.exists(partial) and os.path.exists(plain) and process.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.0005)
            time.sleep(delay)
            process.kill()
            process.wait()
            kills += os.path.exists(plain)
            self.assertEqual(everything(work), left + b"the current file", f"after the kill {delay} s in")
        self.assertGreater(kills, 0, "no kill came while the compression was under way")

        process = start()
        journal = os.path.join(work, "events.log")
        harness.wait_for_journal(self, journal, lambda e: not os.path.exists(plain) and
                                 has_event("compress")(e), "the compression finished after the kills", 60)
        line.send(b" and more")
        harness.poll_file(self, os.path.join(work, "cap.bin"), lambda content: content.endswith(b" and more"),
                          "the new bytes", harness.DEFAULT_TIMEOUT, lambda: "")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(harness.DEFAULT_TIMEOUT), 0)
        self.assertEqual(archives_in(work), ["cap.bin.20261225T100000Z.zst"])
        self.assertEqual(everything(work), left + b"the current file and more")
        self.assertFalse(os.path.exists(partial))
        finished = events_named([f for _, f in harness.read_journal(journal)], "compress")
        self.assertEqual(finished[-1]["bytes"], str(len(left)))


    def test_no_thread_for_the_compressor_leaves_the_archives_plain_and_capture_going_on(self):
        """With RLIMIT_NPROC spent (as another user: root is never limited)
        the compressor's thread cannot start: the journal says so once, the
        archives stay plain and whole, and every byte is still captured."""
        if os.geteuid() != 0:
            if os.environ.get("CI"):
                self.fail("needs root to run the program as another user")
            self.skipTest("needs root to run the program as another user")
        work = tempfile.mkdtemp(prefix="sorvel-nproc-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o777)
        with open(os.path.join(work, "cap.bin.20261225T100000Z"), "wb") as file:
            file.write(b"left plain by an earlier run")
        line = harness.SerialLine()
        self.addCleanup(line.close)
        os.chmod(line.path, 0o666)
        # A user of its own, whom no other process counts against the limit.
        user = str(42000 + os.getpid() % 10000)
        # The leak checker of a sanitizer build stops the world from a thread
        # of its own at the exit, which the same limit refuses.
        environment = dict(os.environ)
        if harness.binary_is_sanitized():
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        process = subprocess.Popen(
            ["prlimit", "--nproc=1:1", "setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
             harness.binary(), "--no-screen", "--file", "cap.bin", "--line", LINE, "--events", "events.log",
             "--com1", line.path, "--rotate", "100", "--compress"],
            cwd=work, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        journal = os.path.join(work, "events.log")
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while not os.path.exists(journal) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(harness.POLL_INTERVAL)
        self.assertIsNone(process.poll(), "the program did not start as the limited user")
        harness.wait_for_journal(self, journal, has_event("capture"), "the capture pass")
        data = console_text(250, 9)
        line.send(data)
        harness.wait_for_journal(self, journal, lambda e: len(events_named(e, "rotate")) == 2, "two rotations")
        harness.poll_file(self, os.path.join(work, "cap.bin"), lambda content: len(content) == 50,
                          "the bytes after them", harness.DEFAULT_TIMEOUT, lambda: "")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(harness.DEFAULT_TIMEOUT), 0)
        events = [e for _, e in harness.read_journal(journal)]
        failed = events_named(events, "compress-failed")
        self.assertEqual(len(failed), 1, events)
        self.assertEqual((failed[0]["file"], failed[0]["errno"]), ("cap.bin", "EAGAIN"))
        self.assertEqual(events_named(events, "compress"), [])
        self.assertEqual(everything(work), b"left plain by an earlier run" + data)
        self.assertFalse([name for name in os.listdir(work) if name.endswith(".zst")])
        self.assertEqual(events[-1]["event"], "end")


class ArchivesNeverOverwritten(harness.SorvelTestCase):
    """Names the program finds beside its capture file are never replaced,
    and --keep removes only its own archives."""

    def start(self, line, *extra, setup=None):
        return self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                                    *extra], setup=setup)

    def test_a_sequence_past_32_bits_never_wraps_onto_an_archive(self):
        def place(session):
            for name in ("cap.bin.20300101T000000Z", "cap.bin.20300101T000000Z-4294967295"):
                with open(session.path(name), "wb") as file:
                    file.write(name.encode())

        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start(line, "--rotate", "4", setup=place)
        program.wait_for_journal(has_event("capture"), "the capture pass")
        for piece in (b"aaaa", b"bbbb", b"cccc"):
            line.send(piece)
            count = b"aaaabbbbcccc".index(piece) // 4 + 1
            program.wait_for_journal(lambda e, n=count: len(events_named(e, "rotate")) == n, f"rotation {count}")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        for name in ("cap.bin.20300101T000000Z", "cap.bin.20300101T000000Z-4294967295"):
            self.assertEqual(program.read_file(name), name.encode(), f"{name} kept its bytes")
        self.assertEqual([program.read_file(f"cap.bin.20300101T000000Z-{n}") for n in range(4294967296, 4294967299)],
                         [b"aaaa", b"bbbb", b"cccc"])

    def test_keep_removes_only_its_own_archives_among_decoys(self):
        elsewhere = tempfile.mkdtemp(prefix="sorvel-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        target = os.path.join(elsewhere, "target")
        with open(target, "wb") as file:
            file.write(b"not the program's")
        decoys = ["cap.bin.20200101T000000Z", "cap.bin.20200101T000000Z.timing", "cap.bin.20200101T010000Z",
                  "cap.bin.99991399T999999Z", "cap.bin.old", "other.bin.20200101T000000Z"]

        def place(session):
            os.symlink(target, session.path(decoys[0]))
            os.symlink(target, session.path(decoys[1]))
            os.mkdir(session.path(decoys[2]))
            for name in decoys[3:]:
                with open(session.path(name), "wb") as file:
                    file.write(b"foreign")

        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start(line, "--rotate", "100", "--keep", "1", "--timing",
                             setup=place)
        program.wait_for_journal(has_event("capture"), "the capture pass")
        data = harness.seeded_random_bytes(350, 5)
        line.send(data)
        program.wait_for_journal(lambda e: len(events_named(e, "rotate")) == 3, "the third rotation")
        program.wait_for_file("cap.bin", lambda content: len(content) == 50, "the bytes after it")
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())
        names = set(os.listdir(program.work))
        self.assertTrue(set(decoys) <= names, f"a decoy was removed: {sorted(set(decoys) - names)}")
        self.assertTrue(os.path.islink(program.path(decoys[0])))
        with open(target, "rb") as file:
            self.assertEqual(file.read(), b"not the program's")
        own = [name for name in archives_in(program.work) if name not in decoys]
        self.assertEqual(len(own), 1, sorted(names))
        self.assertEqual(program.read_file(own[0]), data[200:300])
        self.assertFalse(own[0].startswith("cap.bin.9999"), "the impossible date took over the naming")
        expired = events_named([f for _, f in program.journal()], "expire")
        self.assertEqual([e["reason"] for e in expired], ["count", "count"])


if __name__ == "__main__":
    harness.main()
