#!/usr/bin/env python3
"""A bounded soak of a console server's line: --megabytes (200) of seeded
bytes (every value, 0xFF among them) through ser2net serving a pty, the
program pinned with taskset to a core that a busy loop keeps loaded, the
capture file a FIFO that the bench reads slowly (--fifo-kbps, 4000 KB/s).
Checks the bytes read from the FIFO against those written, byte for byte, and
says where and how they differ first (a hole, a doubled 0xFF), and what the
journal said.  Not part of ctest; needs ser2net and taskset.  Bounded by
--limit seconds (600)."""

import argparse
import contextlib
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from console_server_return_bench import Ser2net  # noqa: E402


def describe_difference(sent, got):
    """Where `got` first leaves `sent`, and what it looks like there."""
    common = min(len(sent), len(got))
    first = next((i for i in range(common) if sent[i] != got[i]), None)
    if first is None:
        return "exact" if len(sent) == len(got) else f"{len(got)} of {len(sent)} bytes, the rest missing"
    doubled_ff = sent[first - 1:first] == b"\xff" and got[first:first + 1] == b"\xff"
    hole = next((skip for skip in range(1, 4096) if sent[first + skip:first + skip + 64] == got[first:first + 64]),
                None)
    kind = "a doubled 0xFF" if doubled_ff else f"a hole of {hole} bytes" if hole else "other bytes"
    return f"differs first at byte {first}: {kind}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", default="build/sorvel")
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--fifo-kbps", type=int, default=4000, help="how fast the FIFO is read, KB/s")
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--limit", type=float, default=600.0)
    args = parser.parse_args()
    binary = os.path.abspath(args.sorvel)
    deadline = time.monotonic() + args.limit
    directory = tempfile.mkdtemp(prefix="sorvel-soak-")
    master, slave = os.openpty()
    tty.setraw(slave)  # as a UART's line would be before the server sets it
    server = Ser2net(directory, os.ttyname(slave))
    data = random.Random(args.seed).randbytes(args.megabytes * 1_000_000)
    got = bytearray()
    processes = []
    try:
        server.start()
        fifo = os.path.join(directory, "run.bin")
        os.mkfifo(fifo)
        reader_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        hog = subprocess.Popen(["taskset", "-c", str(args.core), sys.executable, "-c",
                                f"import time\nend = time.monotonic() + {args.limit}\n"
                                "while time.monotonic() < end: pass"])
        processes.append(hog)
        sorvel = subprocess.Popen(["taskset", "-c", str(args.core), binary, "--no-screen", "--file", "run.bin",
                                   "--line", "COM1:115200,n,8,1", "--high-speed", "--com1",
                                   f"rfc2217://127.0.0.1:{server.port}", "--events", "journal.log"],
                                  cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        processes.append(sorvel)
        journal = os.path.join(directory, "journal.log")

        def journal_text():
            with contextlib.suppress(FileNotFoundError), open(journal) as lines:
                return lines.read()
            return ""
        while "event=capture" not in journal_text() and "event=error" not in journal_text():
            if time.monotonic() >= deadline:
                raise RuntimeError("no capture pass")
            time.sleep(0.01)

        def write_all():
            view = memoryview(data)
            while view and time.monotonic() < deadline:
                select.select([], [master], [], 0.5)
                with contextlib.suppress(BlockingIOError):
                    view = view[os.write(master, view[:65536]):]
        os.set_blocking(master, False)
        writer = threading.Thread(target=write_all, daemon=True)
        start = time.monotonic()
        writer.start()
        chunk = 4096
        pause = chunk / (args.fifo_kbps * 1000)
        while len(got) < len(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([reader_fd], [], [], 0.5)
            if ready:
                with contextlib.suppress(BlockingIOError):
                    got += os.read(reader_fd, chunk)
                time.sleep(pause)
            if sorvel.poll() is not None:
                break
        elapsed = time.monotonic() - start
        writer.join(5)
        os.close(reader_fd)
        events = [line for line in journal_text().splitlines() if "event=start" not in line]
        print(f"{args.megabytes} MB in {elapsed:.1f} s ({len(got) / elapsed / 1e6:.2f} MB/s), "
              f"core {args.core} shared with a busy loop: {describe_difference(data, bytes(got))}")
        print("journal: " + (" | ".join(events) if events else "nothing after the start"))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        server.kill()
        os.close(master)
        os.close(slave)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
