"""Line speeds above 9600 bit/s: malformed without --high-speed, captured with it;
speeds without a B constant set by number; --no-reset leaves HUPCL cleared."""

import fcntl
import os
import struct
import sys
import termios

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ANSWER_COLUMN, F1_FORMS, FILE_HINT, FILE_PROMPT, HINT_COLUMN,  # noqa: E402
                     MESSAGE_ROW, NAME_MESSAGE, QUIT_HINT, SETTINGS_HINT, SETTINGS_PROMPT, TITLE,
                     row_text)

F1 = F1_FORMS[0][1]
RESTART_TIMEOUT = 20.0
SETTINGS = "COM1:115200,n,8,1"


def answered_rows(settings):
    """The dialogue once the default file name and `settings` are in."""
    return {
        3: row_text((1, TITLE)),
        4: row_text((1, QUIT_HINT)),
        10: row_text((1, FILE_PROMPT), (ANSWER_COLUMN, "sorvel.dat"), (HINT_COLUMN, FILE_HINT)),
        11: row_text((1, SETTINGS_PROMPT), (ANSWER_COLUMN, settings), (HINT_COLUMN, SETTINGS_HINT)),
    }


def line_speed(sorvel):
    """The input speed the program left on its line, read from the test's own side."""
    return sorvel.line.settings()[4]


# struct termios2: four flag words, c_line, 19 control characters, then the
# input and output speeds by number; TCGETS2 is _IOR('T', 0x2A, struct termios2).
TERMIOS2 = struct.Struct("=4IB19BII")
TCGETS2 = (2 << 30) | (TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A


def line_speed_by_number(sorvel):
    """The output speed the kernel holds for the line, in bit/s (TCGETS2)."""
    raw = fcntl.ioctl(sorvel.line._slave, TCGETS2, bytes(TERMIOS2.size))
    return TERMIOS2.unpack(raw)[-1]


class HighSpeed(harness.SorvelTestCase):

    def test_115200_is_a_malformed_answer_without_the_option(self):
        sorvel = self.start_sorvel()
        sorvel.wait_for_start_screen()
        sorvel.enter()
        sorvel.wait_for(lambda s: s.cursor == (11, ANSWER_COLUMN), "the settings prompt")
        sorvel.type(SETTINGS)
        sorvel.enter()
        expected = answered_rows(SETTINGS)
        expected[MESSAGE_ROW] = NAME_MESSAGE
        screen = sorvel.wait_for_rows(expected, "the file-name message", cursor=(MESSAGE_ROW + 1, 1))
        self.assert_screen(screen, expected, "only the message is added to the dialogue")
        self.assertEqual(sorvel.read_file(), b"", "the capture file is created before the port fails")
        sorvel.wait_for_start_screen("the dialogue again after the pause", timeout=RESTART_TIMEOUT)
        sorvel.send_terminal_bytes(F1)
        sorvel.enter()
        self.assert_ended_cleanly(sorvel)

    def test_with_the_option_115200_and_4000000_capture_every_byte_at_that_speed(self):
        for settings, speed in ((SETTINGS, termios.B115200), ("com1:4000000,n,8,1", termios.B4000000)):
            with self.subTest(settings=settings):
                sorvel = self.start_sorvel(args=["--high-speed"])
                sorvel.answer_dialogue(settings=settings)
                self.assertEqual(line_speed(sorvel), speed)
                data = bytes(range(256)) + harness.seeded_random_bytes(65536, seed=speed)
                sorvel.line.send(data)
                sorvel.wait_for_file(lambda content: len(content) >= len(data), "every byte")
                sorvel.send_terminal_bytes(F1)
                self.assert_ended_cleanly(sorvel)
                self.assertEqual(sorvel.read_file(), data)
                self.assert_line_silent(sorvel)

    def test_with_the_option_a_speed_without_a_b_constant_is_set_by_number_and_captured(self):
        for speed in (74880, 250000):
            with self.subTest(speed=speed):
                sorvel = self.start_sorvel(args=["--high-speed"])
                sorvel.answer_dialogue(settings=f"COM1:{speed},n,8,1")
                self.assertEqual(line_speed_by_number(sorvel), speed)
                data = bytes(range(256)) + harness.seeded_random_bytes(8192, seed=speed)
                sorvel.line.send(data)
                sorvel.wait_for_file(lambda content: len(content) >= len(data), "every byte")
                sorvel.send_terminal_bytes(F1)
                self.assert_ended_cleanly(sorvel)
                self.assertEqual(sorvel.read_file(), data)


class NoReset(harness.SorvelTestCase):

    def test_the_end_leaves_hupcl_as_found_or_with_no_reset_cleared(self):
        for args, hupcl in (((), True), (("--no-reset",), False)):
            with self.subTest(args=args):
                sorvel = self.start_sorvel(args=args)
                found = sorvel.line.settings()
                found[2] |= termios.HUPCL
                termios.tcsetattr(sorvel.line._slave, termios.TCSANOW, found)
                sorvel.answer_dialogue(settings="COM1:9600,n,8,1")
                self.assertEqual(bool(sorvel.line.settings()[2] & termios.HUPCL), hupcl, "while capturing")
                sorvel.send_terminal_bytes(F1)
                self.assert_ended_cleanly(sorvel)
                self.assertEqual(bool(sorvel.line.settings()[2] & termios.HUPCL), hupcl, "after the end")


if __name__ == "__main__":
    harness.main()
