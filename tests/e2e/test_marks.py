"""Marks with the real binary on a pty: a panic and a boot banner journaled
where their lines are, a second boot starting a file of its own with every
byte kept once, and a pattern RE2 refuses ending the run with status 2
before anything is opened."""

import os
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import events_named  # noqa: E402

LINE = "COM1:9600,n,8,1"
BANNER = b"U-Boot 2024.01 (Jan 02 2027 - 07:00:00 +0000)\r\n"
MARKS = ["--mark", r"boot=^U-Boot \d{4}\.\d{2}", "--mark", "panic=Kernel panic - not syncing"]


def boot_log(lines, fill):
    return BANNER + b"".join(b"[%d] " % i + fill * 60 + b"\r\n" for i in range(lines))


class Marks(harness.SorvelTestCase):

    def start(self, *extra):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        program = self.start_headless(["--no-screen", "--file", "cap.bin", "--line", LINE, "--com1", line.path,
                                       *MARKS, *extra])
        program.wait_for_journal(lambda e: bool(events_named(e, "capture")), "the capture pass")
        return program, line

    def end(self, program):
        program.signal(signal.SIGTERM)
        self.assertEqual(program.wait_exit(), 0, program.stderr())

    def test_a_panic_is_journaled_with_its_file_offset_and_text(self):
        program, line = self.start()
        story = BANNER + b"[ 2.1] VFS: Cannot open root device\r\n"
        panic_at = len(story)
        story += b"[ 2.2] Kernel panic - not syncing: VFS: Unable to mount root fs\x1b[0m\r\n"
        # The panic line arrives in pieces, as a slow line delivers it.
        for start in range(0, len(story), 7):
            line.send(story[start:start + 7])
        program.wait_for_journal(lambda e: len(events_named(e, "mark")) >= 2, "the two marks")
        self.end(program)
        marks = events_named([f for _, f in program.journal()], "mark")
        self.assertEqual([(m["name"], m["file"], m["offset"]) for m in marks],
                         [("boot", "cap.bin", "0"), ("panic", "cap.bin", str(panic_at))])
        self.assertEqual(marks[1]["text"], r"[ 2.2] Kernel panic - not syncing: VFS: Unable to mount root fs\x1B[0m")
        self.assertEqual(program.read_file("cap.bin"), story)

    def test_a_second_boot_starts_a_file_of_its_own_with_every_byte_once(self):
        program, line = self.start("--rotate-on", "boot", "--timing")
        first = boot_log(1200, b"a")  # past 64 KiB
        second = boot_log(10, b"b") + BANNER  # printed twice: within 64 KiB, no new file
        line.send(first + second)
        program.wait_for_journal(lambda e: len(events_named(e, "mark")) >= 3, "the three banners")
        program.wait_for_file("cap.bin", lambda content: len(content) >= len(second), "the second boot")
        self.end(program)
        rotations = events_named([f for _, f in program.journal()], "rotate")
        self.assertEqual(len(rotations), 1, rotations)
        self.assertEqual((rotations[0]["reason"], rotations[0]["mark"]), ("mark", "boot"))
        archive = rotations[0]["file"]
        self.assertEqual(program.read_file(archive), first)
        self.assertEqual(program.read_file("cap.bin"), second)
        self.assertTrue(program.read_file("cap.bin.timing").startswith(b"0 "))
        self.assertEqual(sorted(os.listdir(program.work)), sorted(["cap.bin", "cap.bin.timing", archive,
                                                                   archive + ".timing"]))

    def test_a_pattern_re2_refuses_is_a_bad_command_line(self):
        for argument, says in [("boot=(U-Boot", "missing )"), ("x=a**", "bad repetition operator"),
                               ("no name=x", "the name holds only")]:
            result = subprocess.run([harness.binary(), "--no-screen", "--file", "cap.bin", "--line", LINE,
                                     "--mark", argument], capture_output=True, text=True, timeout=10,
                                    stdin=subprocess.DEVNULL, cwd="/")
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"--mark '{argument}'", result.stderr)
            self.assertIn(says, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)


if __name__ == "__main__":
    harness.main()
