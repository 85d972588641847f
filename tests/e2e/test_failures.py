"""Set-up and capture failures: the message (or none), the pause and the restart."""

import os
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ANSWER_COLUMN, F1_FORMS, FILE_HINT, FILE_PROMPT, HINT_COLUMN,  # noqa: E402
                     DRIVE_MESSAGE, MESSAGE_ROW, NAME_MESSAGE, QUIT_HINT, SETTINGS_HINT,
                     SETTINGS_PROMPT, TITLE, row_text)

F1 = F1_FORMS[0][1]
ENTER = b"\r"
RESTART_TIMEOUT = 20.0


def answered_rows(file_name, settings):
    """The dialogue once both answers are in (typed, or the defaults printed)."""
    return {
        3: row_text((1, TITLE)),
        4: row_text((1, QUIT_HINT)),
        10: row_text((1, FILE_PROMPT), (ANSWER_COLUMN, file_name or "sorvel.dat"), (HINT_COLUMN, FILE_HINT)),
        11: row_text((1, SETTINGS_PROMPT), (ANSWER_COLUMN, settings or "COM1:4800,n,8,1"),
                     (HINT_COLUMN, SETTINGS_HINT)),
    }


def answer(sorvel, file_name, settings):
    sorvel.wait_for_start_screen()
    if file_name:
        sorvel.type(file_name)
    sorvel.enter()
    sorvel.wait_for(lambda s: s.cursor == (11, ANSWER_COLUMN), "the settings prompt")
    if settings:
        sorvel.type(settings)
    sorvel.enter()


def quit_at_the_next_prompt(test, sorvel):
    sorvel.send_terminal_bytes(F1)
    sorvel.enter()
    test.assert_ended_cleanly(sorvel)


def make_socket(session):
    # open(2) of a socket fails with ENXIO, the error of a drive that is not ready.
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(session.path("socket"))
    session.test.addCleanup(listener.close)


class FailuresWithMessage(harness.SorvelTestCase):

    def test_set_up_failures_show_their_message_and_restart(self):
        cases = [
            # (what fails, file name, settings, set-up, message, files afterwards)
            ("no stop bits: the appended options land there", "", "COM1:4800,n,8", None,
             NAME_MESSAGE, ["sorvel.dat"]),
            ("a speed the port does not have", "", "COM1:19200,n,8,1", None, NAME_MESSAGE, ["sorvel.dat"]),
            ("a blank inside the speed", "", "COM1:48 00,n,8,1", None, NAME_MESSAGE, ["sorvel.dat"]),
            ("an empty option before the appended ones", "", "COM1:4800,n,8,1,", None,
             NAME_MESSAGE, ["sorvel.dat"]),
            ("no such parity", "", "COM1:4800,x,8,1", None, NAME_MESSAGE, ["sorvel.dat"]),
            ("a blank between option name and number", "", "com1:4800,n,8,1,cs 5", None,
             NAME_MESSAGE, ["sorvel.dat"]),
            ("a socket as the capture file: a drive not ready", "socket", "", make_socket,
             DRIVE_MESSAGE, ["socket"]),
        ]
        # Programs start side by side; each message is checked as soon as its
        # answers are in, since it shows only for the pause.
        sessions = [self.start_sorvel(setup=setup) for _, _, _, setup, _, _ in cases]
        for (name, file_name, settings, _, message, files), sorvel in zip(cases, sessions):
            with self.subTest(failure=name):
                answer(sorvel, file_name, settings)
                expected = answered_rows(file_name, settings)
                expected[MESSAGE_ROW] = message
                screen = sorvel.wait_for_rows(expected, "the message", cursor=(MESSAGE_ROW + 1, 1))
                self.assert_screen(screen, expected, "only the message is added to the dialogue")
                self.assertEqual(sorted(os.listdir(sorvel.work)), files)
                if "sorvel.dat" in files:
                    self.assertEqual(sorvel.read_file(), b"",
                                     "the capture file is created before the port fails")
        for (name, *_), sorvel in zip(cases, sessions):
            with self.subTest(failure=name):
                sorvel.wait_for_start_screen("the dialogue again after the pause", timeout=RESTART_TIMEOUT)
                quit_at_the_next_prompt(self, sorvel)

    def test_f1_during_the_pause_ends_the_program_and_keeps_the_message(self):
        sorvel = self.start_sorvel()
        answer(sorvel, "", "COM1:4800,n,8")
        expected = answered_rows("", "COM1:4800,n,8")
        expected[MESSAGE_ROW] = NAME_MESSAGE
        sorvel.wait_for_rows(expected, "the file name message")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assert_screen(sorvel.screen(), expected, "the message must stay after the end")


class FailuresWithoutMessage(harness.SorvelTestCase):

    def test_failed_opens_restart_without_a_message(self):
        def make_directory(session):
            os.mkdir(session.path("sub"))

        cases = [
            # (what fails, file name, settings, set-up, files afterwards)
            ("a missing directory", "nodir/cap.dat", "", None, []),
            ("a directory as the file name", "sub", "", make_directory, ["sub"]),
            ("an absent second port", "", "COM2:4800,n,8,1", None, ["sorvel.dat"]),
            ("settings that name no port", "", "4800,n,8,1", None, ["sorvel.dat"]),
        ]
        sessions = [self.start_sorvel(setup=setup) for _, _, _, setup, _ in cases]
        for (name, file_name, settings, _, _), sorvel in zip(cases, sessions):
            with self.subTest(failure=name):
                answer(sorvel, file_name, settings)
                expected = answered_rows(file_name, settings)
                screen = sorvel.wait_for_rows(expected, "the pause with the cursor on the message row",
                                              cursor=(MESSAGE_ROW, 1))
                self.assert_screen(screen, expected, "no message and no separator during the pause")
        for (name, _, _, _, files), sorvel in zip(cases, sessions):
            with self.subTest(failure=name):
                sorvel.wait_for_start_screen("the dialogue again after the pause", timeout=RESTART_TIMEOUT)
                self.assertEqual(sorted(os.listdir(sorvel.work)), files)
                if "sub" in files:
                    self.assertEqual(os.listdir(sorvel.path("sub")), [])
                if "sorvel.dat" in files:
                    self.assertEqual(sorvel.read_file(), b"")
                quit_at_the_next_prompt(self, sorvel)


class FullDisk(harness.SorvelTestCase):

    def test_a_full_disk_restarts_with_the_earlier_bytes_kept_and_the_next_pass_appends(self):
        def mount_small_disk(session):
            if os.geteuid() != 0:
                harness.cannot_run(self, "a full disk needs a small tmpfs, and mounting one needs root")
            disk = session.path("disk")
            os.mkdir(disk)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                                     capture_output=True, text=True)
            if mounted.returncode != 0:
                harness.cannot_run(self, f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
            self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
            with open(os.path.join(disk, "filler"), "wb") as filler:
                filler.write(b"\0" * 48 * 1024)

        sorvel = self.start_sorvel(setup=mount_small_disk)
        capture_name = "disk/cap.dat"
        sorvel.answer_dialogue(file_name=capture_name)

        def restarted():
            screen = sorvel.screen()
            return screen.shows(harness.start_screen_rows()) and screen.cursor == (10, ANSWER_COLUMN)

        sorvel.feed_until(harness.seeded_random_bytes(256 * 1024, seed=61), restarted,
                          "the restart on a full disk")
        first_pass = sorvel.read_file(capture_name)
        sent = bytes(sorvel.line.sent)
        self.assertGreater(len(first_pass), 0)
        self.assertLess(len(first_pass), len(sent), "the disk never filled up")
        self.assertEqual(first_pass, sent[:len(first_pass)], "the capture is not a prefix of what was sent")
        self.assertTrue(sorvel.screen().shows({MESSAGE_ROW: ""}))

        os.remove(sorvel.path("disk/filler"))
        sorvel.line.sent.clear()
        sorvel.answer_dialogue(file_name=capture_name)
        sorvel.line.send(b"second pass")
        content = sorvel.wait_for_file(lambda c: len(c) >= len(first_pass) + 11, "the second pass",
                                       name=capture_name)
        self.assertEqual(content, first_pass + b"second pass",
                         "the next pass appends after the earlier bytes, and only what it received")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assert_line_silent(sorvel)


class RepeatedRestarts(harness.SorvelTestCase):

    def test_twenty_restarts_in_a_row_leave_memory_and_descriptors_flat(self):
        sorvel = self.start_sorvel()
        sorvel.wait_for_start_screen()
        failing_pass = ENTER + b"COM1:4800,n,8" + ENTER

        def waiting_after(passes, erase=b""):
            # The sentinel, typed ahead after the failing passes, shows only once
            # they are all done and the program waits at a fresh prompt.  Each
            # call has its own, so that the screen left by the last call cannot
            # pass for this one.
            sentinel = f"ready{passes}".encode()
            sorvel.send_terminal_bytes(erase + failing_pass * passes + sentinel)
            ready = harness.start_screen_rows()
            ready[10] = row_text((1, FILE_PROMPT), (ANSWER_COLUMN, sentinel.decode()), (HINT_COLUMN, FILE_HINT))
            sorvel.wait_for_rows(ready, f"{passes} restarts", cursor=(10, ANSWER_COLUMN + len(sentinel)),
                                 timeout=RESTART_TIMEOUT + passes * 4)
            return sorvel.proc_status("VmRSS"), sorvel.open_descriptors()

        warm_rss, warm_descriptors = waiting_after(4)
        rss, descriptors = waiting_after(16, erase=b"\x7f" * len("ready4"))
        self.assertEqual(descriptors, warm_descriptors, "descriptors leaked across restarts")
        if harness.binary_is_sanitized():
            print("memory not compared: the sanitizers' quarantine grows on purpose", file=sys.stderr)
        else:
            self.assertLessEqual(rss - warm_rss, 32, f"VmRSS grew from {warm_rss} kB to {rss} kB "
                                                     "over 16 restarts")
        self.assertEqual(sorvel.read_file(), b"")
        quit_at_the_next_prompt(self, sorvel)


if __name__ == "__main__":
    harness.main()
