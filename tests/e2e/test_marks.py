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

    def test_boots_cut_by_size_rotations_and_compressed_keep_every_byte_once(self):
        """A boot's banner line straddling a size rotation is moved out of an
        archive that the compression thread must not have taken yet."""
        program, line = self.start("--rotate-on", "boot", "--timing", "--rotate", "70000", "--compress")
        boots = [boot_log(1200, b"%c" % (ord("a") + n)) for n in range(3)]
        sent = b"".join(boots)
        for start in range(0, len(sent), 997):
            line.send(sent[start:start + 997])
        program.wait_for_file("cap.bin", lambda content: content is not None and content.endswith(boots[-1][-40:]),
                              "the last boot's end")
        harness.wait_for_journal(self, program.stderr_path,
                                 lambda e: not [n for n in os.listdir(program.work)
                                                if n.startswith("cap.bin.") and not n.endswith((".zst", ".timing"))
                                                and ".partial" not in n],
                                 "every archive compressed")
        self.end(program)
        def rotation_order(name):
            stamp, _, sequence = name[len("cap.bin."):-len(".zst")].partition("-")
            return stamp, int(sequence or 1)
        archives = sorted((n for n in os.listdir(program.work) if n.startswith("cap.bin.") and n.endswith(".zst")
                           and not n.endswith(".timing.zst")), key=rotation_order)
        files = [subprocess.run(["zstdcat", os.path.join(program.work, name)], check=True,
                                capture_output=True).stdout for name in archives] + [program.read_file("cap.bin")]
        self.assertEqual(b"".join(files), sent)
        self.assertEqual(sum(content.startswith(BANNER) for content in files), len(boots),
                         "each boot's first file begins with its banner")
        reasons = [(r["reason"], r.get("mark")) for r in events_named([f for _, f in program.journal()], "rotate")]
        self.assertEqual(reasons.count(("mark", "boot")), 2, reasons)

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
