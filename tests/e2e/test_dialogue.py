"""The start screen and the two questions, seen on a real terminal."""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ANSWER_COLUMN, FILE_HINT, FILE_PROMPT, HINT_COLUMN, QUIT_HINT,  # noqa: E402
                     SEPARATOR, SETTINGS_HINT, SETTINGS_PROMPT, TITLE, row_text)


class StartScreenAndDefaults(harness.SorvelTestCase):

    def test_start_screen_then_defaults_at_column_35_then_a_restored_terminal(self):
        sorvel = self.start_sorvel()
        screen = sorvel.wait_for_start_screen()
        self.assert_screen(screen, {
            3: row_text((1, TITLE)),
            4: row_text((1, QUIT_HINT)),
            10: row_text((1, FILE_PROMPT), (HINT_COLUMN, FILE_HINT)),
            11: row_text((HINT_COLUMN, SETTINGS_HINT)),
        })
        self.assertEqual(screen.cursor, (10, ANSWER_COLUMN))
        self.assertTrue(screen.cursor_visible, "the cursor is hidden while the file name is asked")
        self.assertEqual(screen.text_at(3, 28, 12), "binääridatan", "ä must show as one cell each")

        sorvel.enter()
        screen = sorvel.wait_for(lambda s: s.cursor == (11, ANSWER_COLUMN), "the settings prompt")
        self.assert_screen(screen, {
            3: row_text((1, TITLE)),
            4: row_text((1, QUIT_HINT)),
            10: row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "sorvel.dat"), (HINT_COLUMN, FILE_HINT)),
            11: row_text((1, SETTINGS_PROMPT), (HINT_COLUMN, SETTINGS_HINT)),
        })

        sorvel.enter()
        screen = sorvel.wait_capturing()
        expected = {
            3: row_text((1, TITLE)),
            4: row_text((1, QUIT_HINT)),
            10: row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "sorvel.dat"), (HINT_COLUMN, FILE_HINT)),
            11: row_text((1, SETTINGS_PROMPT), (ANSWER_COLUMN, "COM1:4800,n,8,1"),
                         (HINT_COLUMN, SETTINGS_HINT)),
            12: SEPARATOR,
        }
        self.assert_screen(screen, expected)
        self.assertEqual(screen.cursor, (13, 1))
        self.assertEqual(sorvel.read_file("sorvel.dat"), b"", "the default capture file is created empty")

        sorvel.send_terminal_bytes(b"\x1bOP")
        self.assert_ended_cleanly(sorvel)
        screen = sorvel.screen()
        self.assert_screen(screen, expected, "the last screen must stay after the end")
        self.assertEqual(screen.cursor, (13, 1), "the terminal's cursor stays where the program's was")
        self.assertTrue(screen.cursor_visible, "the cursor must be visible again after the end")
        self.assert_line_silent(sorvel)


class TypedAnswers(harness.SorvelTestCase):

    def test_editing_keys_shape_the_answers_and_other_keys_leave_no_trace(self):
        sorvel = self.start_sorvel()
        sorvel.wait_for_start_screen()

        sorvel.type("wrong")
        sorvel.wait_for(lambda s: s.text_at(10, ANSWER_COLUMN, 5) == "wrong", "the typed text")
        sorvel.press("Escape")
        sorvel.wait_for(lambda s: s.cursor == (10, ANSWER_COLUMN)
                        and s.text_at(10, ANSWER_COLUMN, 5) == "     ",
                        "Esc erasing the whole line")
        # Keys the line input ignores: arrows but Left, Tab, F2, Home, Delete, a non-ASCII letter.
        sorvel.type("capt")
        sorvel.press("Right", "Tab", "F2", "Home", "DC")
        sorvel.type("ä.biX")
        sorvel.wait_for(lambda s: s.text_at(10, ANSWER_COLUMN, 8) == "capt.biX", "the typed file name")
        sorvel.press("BSpace")
        sorvel.type("m")
        sorvel.press("Left")
        sorvel.type("n")
        sorvel.wait_for(lambda s: s.text_at(10, ANSWER_COLUMN, 9) == "capt.bin " and s.cursor == (10, 43),
                        "Backspace and Left arrow erasing the last letter")
        sorvel.enter()
        sorvel.wait_for(lambda s: s.cursor == (11, ANSWER_COLUMN), "the settings prompt")
        sorvel.type("COM1:9600,e,7,2")
        sorvel.enter()

        screen = sorvel.wait_capturing()
        self.assertEqual(screen.row(10), row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "capt.bin"),
                                                  (HINT_COLUMN, FILE_HINT)))
        self.assertEqual(screen.row(11), row_text((1, SETTINGS_PROMPT), (ANSWER_COLUMN, "COM1:9600,e,7,2"),
                                                  (HINT_COLUMN, SETTINGS_HINT)))
        self.assertEqual(sorvel.read_file("capt.bin"), b"")
        self.assertEqual(sorted(os.listdir(sorvel.work)), ["capt.bin"])

        sorvel.press("F1")
        self.assert_ended_cleanly(sorvel)

    def test_the_file_name_ends_at_its_first_comma_and_quotes_keep_commas(self):
        cases = [
            ("first.dat,second.dat", "first.dat"),
            ('  "with, comma.dat"', "with, comma.dat"),
            ("   ", "sorvel.dat"),
        ]
        sessions = []
        for typed, _ in cases:
            sorvel = self.start_sorvel()
            sorvel.wait_for_start_screen()
            sorvel.type(typed)
            sorvel.enter()
            sorvel.enter()
            sessions.append(sorvel)
        for (typed, created), sorvel in zip(cases, sessions):
            with self.subTest(answer=typed):
                sorvel.wait_capturing()
                self.assertEqual(os.listdir(sorvel.work), [created])
                sorvel.press("F1")
                self.assert_ended_cleanly(sorvel)


if __name__ == "__main__":
    harness.main()
