"""Capturing from a pty: every byte reaches the file once, in order, and the echo."""

import itertools
import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import (ECHO_FIRST_ROW, ECHO_LAST_ROW, MESSAGE_ROW, SERIAL_MESSAGE,  # noqa: E402
                     COLUMNS, F1_FORMS)

F1 = F1_FORMS[0][1]
BURST_TIMEOUT = harness.BURST_TIMEOUT
UNECHOED = bytes([*range(0, 32), *range(127, 256)])


def printable(data):
    return "".join(chr(byte) for byte in data if 32 <= byte <= 126)


def echo_rows(text, first_row=ECHO_FIRST_ROW):
    """The echo area as `text` printed from row 13, column 1 fills it."""
    return {first_row + index: text[start:start + COLUMNS]
            for index, start in enumerate(range(0, len(text), COLUMNS))}


def file_size_at_least(sorvel, size):
    return lambda: len(sorvel.read_file() or b"") >= size


class ByteTransparency(harness.SorvelTestCase):

    def test_every_byte_value_reaches_the_file_once_and_only_32_to_126_are_echoed(self):
        sorvel = self.start_sorvel()
        sorvel.answer_dialogue()

        every_value = bytes(range(256))
        sorvel.line.send(every_value)
        sorvel.wait_for_file(lambda content: len(content) >= 256, "all 256 byte values")
        self.assertEqual(sorvel.read_file(), every_value)
        screen = sorvel.wait_for(lambda s: s.cursor == (14, 16), "the echo of the 95 printable bytes")
        expected_echo = echo_rows(printable(every_value))
        self.assertTrue(screen.shows(expected_echo), f"echo of bytes 32..126 only:\n{screen}")
        self.assertTrue(screen.shows({15: ""}), f"nothing shown after the echo:\n{screen}")

        # Byte runs that look like the kernel's own marks for doubled 0xFF and
        # for a parity error, and a burst that ends in a lone 0xFF.
        payloads = [
            ("0xFF 0x00 0x00", b"\xff\x00\x00"),
            ("0xFF 0xFF", b"\xff\xff"),
            ("0x00 0xFF 0x00 A", b"\x00\xff\x00A"),
            ("a lone 0xFF at the end", b"Z\xff"),
            ("control bytes a terminal would act on", b"\x03\x04\x11\x13\x1a\x1c\x7f\r\n\r\x08\x1b[2J"),
        ]
        captured = bytearray(every_value)
        for name, payload in payloads:
            with self.subTest(payload=name):
                captured += payload
                sorvel.line.send(payload)
                content = sorvel.wait_for_file(lambda c: len(c) >= len(captured), name)
                self.assertEqual(content, bytes(captured))

        burst = harness.seeded_random_bytes(128 * 1024, seed=6)
        captured += burst
        sorvel.line.send(burst, timeout=BURST_TIMEOUT)
        content = sorvel.wait_for_file(lambda c: len(c) >= len(captured), "a 128 KiB random burst",
                                       timeout=BURST_TIMEOUT)
        self.assertTrue(content == bytes(captured), "the random burst arrived changed or out of order")

        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assertEqual(sorvel.read_file(), bytes(captured), "nothing is added at the end")
        self.assert_line_silent(sorvel)

    def test_seven_data_bits_mask_every_byte(self):
        sorvel = self.start_sorvel()
        sorvel.answer_dialogue(settings="COM1:9600,e,7,2")
        sorvel.line.send(bytes(range(256)))
        masked = bytes(byte & 0x7F for byte in range(256))
        content = sorvel.wait_for_file(lambda c: len(c) >= 256, "the masked bytes")
        self.assertEqual(content, masked)
        screen = sorvel.wait_for(lambda s: s.cursor == (15, 31), "the echo of the masked bytes")
        self.assertTrue(screen.shows(echo_rows(printable(masked))), f"the echo:\n{screen}")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assert_line_silent(sorvel)

    def test_an_existing_capture_file_is_appended_to(self):
        earlier = b"an earlier capture\x00\xff\r\n"

        def place_earlier_capture(session):
            with open(session.path("sorvel.dat"), "wb") as capture:
                capture.write(earlier)

        sorvel = self.start_sorvel(setup=place_earlier_capture)
        sorvel.answer_dialogue()
        sorvel.line.send(b"\x01new bytes\xfe")
        content = sorvel.wait_for_file(lambda c: len(c) >= len(earlier) + 11, "the new bytes")
        self.assertEqual(content, earlier + b"\x01new bytes\xfe")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assert_line_silent(sorvel)


class EchoArea(harness.SorvelTestCase):

    def test_echo_wraps_at_column_80_and_comes_back_to_row_13_after_row_22(self):
        sorvel = self.start_sorvel()
        sorvel.answer_dialogue()
        rows = ECHO_LAST_ROW - ECHO_FIRST_ROW + 1
        text = "".join(chr(33 + index % 94) for index in range(rows * COLUMNS))
        sorvel.line.send(text.encode("ascii"))
        filled = sorvel.wait_for(lambda s: s.cursor == (ECHO_FIRST_ROW, 1) and s.shows(echo_rows(text)),
                                 "ten full echo rows and the cursor back on row 13")
        self.assertTrue(filled.shows({23: "", 24: "", 25: ""}), f"nothing below row 22:\n{filled}")
        self.assertEqual(filled.row(12), harness.SEPARATOR + " ", "the screen must not scroll")

        sorvel.line.send(b"     ")
        overwritten = echo_rows(text)
        overwritten[ECHO_FIRST_ROW] = "     " + overwritten[ECHO_FIRST_ROW][5:]
        sorvel.wait_for(lambda s: s.cursor == (ECHO_FIRST_ROW, 6) and s.shows(overwritten),
                        "new echo overwriting row 13 from column 1")
        sorvel.send_terminal_bytes(F1)
        self.assert_ended_cleanly(sorvel)
        self.assertEqual(sorvel.read_file(), text.encode("ascii") + b"     ")


class LineHangsUp(harness.SorvelTestCase):

    def test_a_pulled_line_shows_the_serial_message_and_restarts_with_a_prefix_captured(self):
        cases = [
            ("after the program took every byte", False),
            ("in the middle of a burst", True),
        ]
        for name, mid_burst in cases:
            with self.subTest(unplugged=name):
                sorvel = self.start_sorvel()
                sorvel.answer_dialogue()
                if mid_burst:
                    sorvel.feed_until(harness.seeded_random_bytes(1 << 20, seed=57),
                                      file_size_at_least(sorvel, 8192), "8 KiB captured")
                else:
                    # Bytes that are not echoed, so row 6 is known to be blank before the message.
                    unseen = bytes(itertools.islice(itertools.cycle(UNECHOED), 3000))
                    sorvel.line.send(unseen)
                    sorvel.wait_for_file(lambda c: len(c) >= len(unseen), "every byte sent")
                sent = bytes(sorvel.line.sent)
                sorvel.line.unplug()

                screen = sorvel.wait_for(lambda s: s.row(MESSAGE_ROW).startswith(SERIAL_MESSAGE),
                                         "the serial line message")
                self.assertEqual(screen.cursor, (MESSAGE_ROW + 1, 1))
                content = sorvel.read_file()
                self.assertEqual(content, sent[:len(content)], "the capture is not a prefix of what was sent")
                if not mid_burst:
                    self.assertEqual(len(content), len(sent), "bytes taken before the hang-up were lost")
                    self.assertEqual(screen.row(MESSAGE_ROW), SERIAL_MESSAGE.ljust(COLUMNS),
                                     "the rest of the message row must stay as it was")

                sorvel.wait_for_start_screen("the dialogue again after the pause")
                self.assertEqual(sorvel.read_file(), content, "the restart must keep the capture")
                sorvel.send_terminal_bytes(F1)
                sorvel.enter()
                self.assert_ended_cleanly(sorvel)


class SignalsMidBurst(harness.SorvelTestCase):

    def test_sigterm_and_sighup_during_a_burst_end_cleanly_with_a_prefix_captured(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sorvel = self.start_sorvel()
                sorvel.answer_dialogue()
                sorvel.feed_until(harness.seeded_random_bytes(1 << 20, seed=int(sig)),
                           file_size_at_least(sorvel, 8192), "8 KiB captured")
                sorvel.signal(sig)
                self.assert_ended_cleanly(sorvel)
                content = sorvel.read_file()
                sent = bytes(sorvel.line.sent)
                self.assertGreaterEqual(len(content), 8192)
                self.assertEqual(content, sent[:len(content)], "the capture is not a prefix of what was sent")
                self.assert_line_silent(sorvel)


if __name__ == "__main__":
    harness.main()
