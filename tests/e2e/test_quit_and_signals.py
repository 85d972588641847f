"""Every way the program ends: F1 in any shift state, the break request, signals."""

import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ANSWER_COLUMN, F1_FORMS, FILE_HINT, FILE_PROMPT, HINT_COLUMN,  # noqa: E402
                     SETTINGS_HINT, row_text)


class QuitWithF1(harness.SorvelTestCase):

    def test_f1_at_the_idle_loop_ends_with_status_0_and_keeps_the_screen(self):
        sessions = [(name, sequence, self.start_sorvel()) for name, sequence in F1_FORMS]
        for _, _, sorvel in sessions:
            sorvel.wait_for_start_screen()
            sorvel.enter()
            sorvel.enter()
        for name, sequence, sorvel in sessions:
            with self.subTest(key=name):
                sorvel.wait_capturing()
                sorvel.line.send(b"echo")
                before = sorvel.wait_for(lambda s: s.text_at(13, 1, 4) == "echo", "the echo")
                sorvel.send_terminal_bytes(sequence)
                self.assert_ended_cleanly(sorvel)
                after = sorvel.screen()
                self.assertEqual(after.rows, before.rows, f"the screen changed at the end:\n{after}")
                self.assertEqual(after.cursor, (13, 5), "the cursor stays where the echo left it")
                self.assertEqual(sorvel.read_file(), b"echo")
                self.assert_line_silent(sorvel)

    def test_f1_typed_at_the_prompt_is_not_shown_and_ends_the_program_after_enter(self):
        sessions = [(name, sequence, self.start_sorvel()) for name, sequence in F1_FORMS]
        for _, sequence, sorvel in sessions:
            sorvel.wait_for_start_screen()
            sorvel.type("ab")
            sorvel.send_terminal_bytes(sequence)
            sorvel.type("c")
        for name, _, sorvel in sessions:
            with self.subTest(key=name):
                typed = sorvel.wait_for(lambda s: s.text_at(10, ANSWER_COLUMN, 3) == "abc",
                                        "the typed answer")
                self.assertEqual(typed.row(10), row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "abc"),
                                                         (HINT_COLUMN, FILE_HINT)),
                                 "F1 must leave no character in the answer")
                self.assertTrue(sorvel.is_running(), "F1 must not end the program before Enter")
                sorvel.enter()
                self.assert_ended_cleanly(sorvel)
                screen = sorvel.screen()
                self.assertEqual(screen.row(11), row_text((HINT_COLUMN, SETTINGS_HINT)),
                                 f"the settings prompt must not be shown:\n{screen}")
                self.assertEqual(screen.cursor, (11, 1))
                self.assertEqual(os.listdir(sorvel.work), [], "nothing is opened after F1")

    def test_f11_is_not_f1(self):
        # Under tmux's TERM, ESC [ 23 ~ is F11: an ignored key, not a quit.
        sorvel = self.start_sorvel()
        sorvel.wait_for_start_screen()
        sorvel.type("a")
        sorvel.send_terminal_bytes(b"\x1b[23~")
        sorvel.type("b")
        sorvel.enter()
        sorvel.wait_for(lambda s: s.cursor == (11, ANSWER_COLUMN), "the settings prompt")
        sorvel.enter()
        sorvel.wait_capturing()
        self.assertEqual(os.listdir(sorvel.work), ["ab"])
        sorvel.press("F1")
        self.assert_ended_cleanly(sorvel)


class BreakRequest(harness.SorvelTestCase):

    def test_break_at_a_prompt_ends_at_once_and_drops_the_keys_typed_ahead(self):
        cases = [
            ("Ctrl-C typed", lambda sorvel: sorvel.send_terminal_bytes(b"\x03xyz\r")),
            ("SIGINT sent", lambda sorvel: sorvel.signal(signal.SIGINT)),
        ]
        for name, request_break in cases:
            with self.subTest(request=name):
                sorvel = self.start_sorvel()
                sorvel.wait_for_start_screen()
                sorvel.type("ab")
                sorvel.wait_for(lambda s: s.text_at(10, ANSWER_COLUMN, 2) == "ab", "the typed text")
                request_break(sorvel)
                self.assert_ended_cleanly(sorvel)
                screen = sorvel.screen()
                self.assertEqual(screen.row(10), row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "ab"),
                                                          (HINT_COLUMN, FILE_HINT)))
                self.assertEqual(screen.cursor, (10, ANSWER_COLUMN + 2))
                self.assertEqual(sorvel.input_left_over(), b"", "keys typed ahead reached the shell")
                self.assertEqual(os.listdir(sorvel.work), [])

    def test_break_during_capture_waits_for_the_next_printable_byte(self):
        sorvel = self.start_sorvel()
        sorvel.answer_dialogue()
        sorvel.line.send(b"AB")
        sorvel.wait_for(lambda s: s.text_at(13, 1, 2) == "AB", "the echo")
        sorvel.press("C-c")
        silent = b"\x00\x01\x1f\x7f\x80\xff\x0d\x0a"
        sorvel.line.send(silent)
        sorvel.wait_for_file(lambda content: content == b"AB" + silent, "the bytes that are not shown")
        self.assertTrue(sorvel.is_running(), "without a printable byte the capture goes on")

        sorvel.line.send(b"C")
        self.assert_ended_cleanly(sorvel)
        self.assertEqual(sorvel.read_file(), b"AB" + silent + b"C",
                         "the byte that met the break request is still captured")
        screen = sorvel.screen()
        self.assertEqual(screen.text_at(13, 1, 3), "AB ", f"the last byte must not be echoed:\n{screen}")
        self.assert_line_silent(sorvel)


class Signals(harness.SorvelTestCase):

    def test_sigterm_and_sighup_end_cleanly_at_the_prompt_and_while_capturing(self):
        cases = [(sig, place) for sig in (signal.SIGTERM, signal.SIGHUP) for place in ("prompt", "idle loop")]
        sessions = []
        for sig, place in cases:
            sorvel = self.start_sorvel()
            if place == "prompt":
                sorvel.wait_for_start_screen()
            else:
                sorvel.answer_dialogue()
            sessions.append(sorvel)
        for (sig, place), sorvel in zip(cases, sessions):
            with self.subTest(signal=sig.name, at=place):
                before = sorvel.screen()
                sorvel.signal(sig)
                self.assert_ended_cleanly(sorvel)
                after = sorvel.screen()
                self.assertEqual(after.rows, before.rows, f"the screen changed at the end:\n{after}")
                self.assertEqual(after.cursor, before.cursor)
                self.assertTrue(after.cursor_visible)
                self.assert_line_silent(sorvel)


if __name__ == "__main__":
    harness.main()
