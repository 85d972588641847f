"""Writes the data the scenarios send and the copies the guest compares with.

    testdata.py DIR

Each stream NAME has NAME.bin (the bytes sent on the line) and NAME.7bit (the
same with bit 7 cleared: what a 7-bit capture must hold, since QEMU's UART
passes bit 7 whatever the word length).  Seeds are fixed, so the host and the
guest always hold the same bytes.
"""

import os
import random
import sys

MEGABYTE = 1024 * 1024


def text():
    words = ("mittaus anturi lämpötila paine virtaus näyte kanava arvo tila hälytys "
             "OK ERR 0123456789 +-.,:;()[]").split()
    rng = random.Random(12)
    lines = []
    for number in range(400):
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
        lines.append(f"{number:05d};{line}\r\n")
    return "".join(lines).encode("utf-8")


def all_byte_values():
    """Every value once, then each once more next to runs of 0xFF of growing
    length, so that a lost or doubled 0xFF anywhere shows."""
    data = bytearray(range(256))
    for value in range(256):
        data += b"\xff" * (value % 5 + 1) + bytes([value])
    data += b"\xff" * 64 + b"\x00\xff\x00\xff\xff\x00"
    return bytes(data)


def random_megabyte():
    return random.Random(1).randbytes(MEGABYTE)


STREAMS = {
    "text": text,
    "bytes": all_byte_values,
    "random": random_megabyte,
}


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, make in STREAMS.items():
        data = make()
        with open(os.path.join(directory, name + ".bin"), "wb") as sent:
            sent.write(data)
        with open(os.path.join(directory, name + ".7bit"), "wb") as masked:
            masked.write(bytes(byte & 0x7F for byte in data))


if __name__ == "__main__":
    main()
