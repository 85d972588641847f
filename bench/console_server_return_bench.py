#!/usr/bin/env python3
"""How soon a console server's line is captured again, against a local
device's, and what the reconnects drop.

- server return, --restarts times (20): ser2net serving a pty is killed
  (the program journals 57), stays away a seeded 0.1-1.5 s, and starts again.
  The moment it listens is read from /proc/net/tcp (no connection is made to
  find it, which would take the port's one client); from then on a "." goes
  into the pty every millisecond, and the first byte in the capture file after
  the restart is the figure.
- local return: the same on a pty behind a symlink, pulled and plugged.
- dropped after the speed's answer: a proxy between the program and ser2net
  counts the data bytes the server sent after its answer to the speed on each
  connection, while the pty streams at full speed; the proxy then cuts the
  connection (a hang-up), --reconnects times (10).  Each pass's `bytes=` in
  the journal against the proxy's count gives the bytes dropped.

Not part of ctest; needs ser2net.  Every loop is bounded in count and time.
"""

import argparse
import contextlib
import math
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from console_server_bench import Pty, Sorvel, free_port, wait_until  # noqa: E402

TIMEOUT = 30.0
IAC, SB, SE = 255, 250, 240


def listening(port):
    """Whether a socket listens on 127.0.0.1:port, from the kernel's table."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(fields[1] == wanted and fields[3] == "0A"
                   for fields in (line.split() for line in table.readlines()[1:]))


class Ser2net:
    def __init__(self, directory, device, port=None):
        self.port = port or free_port()
        self.config = os.path.join(directory, f"ser2net-{self.port}.yaml")
        with open(self.config, "w") as config:
            config.write(f"connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                         f"  connector: serialdev,{device},9600n81,local\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["ser2net", "-n", "-c", self.config, "-d"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port), "ser2net to listen", TIMEOUT, interval=0.0002)
        return time.monotonic()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class LinkedPty:
    """A pty at a fixed path (a symlink), pulled and plugged again."""

    def __init__(self, path):
        self.path = path
        self.master = self.slave = None

    def plug(self):
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        os.symlink(os.ttyname(self.slave), self.path + ".new")
        os.replace(self.path + ".new", self.path)
        return time.monotonic()

    def pull(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def offer(self, data):
        with contextlib.suppress(BlockingIOError, OSError):
            os.write(self.master, data)


def offer(fd, data):
    with contextlib.suppress(BlockingIOError, OSError):
        os.write(fd, data)


def until_captured(sorvel, offer, since):
    """Seconds from `since` until the capture file grows, offering a byte a millisecond."""
    start_size = sorvel.size()
    deadline = time.monotonic() + TIMEOUT
    while sorvel.size() <= start_size:
        if time.monotonic() >= deadline:
            raise RuntimeError("the capture did not resume")
        offer(b".")
        time.sleep(0.001)
    return time.monotonic() - since


def hang_ups(sorvel):
    return sum(1 for e in sorvel.events() if e.get("code") == "57")


def server_return(binary, restarts, seed):
    directory = tempfile.mkdtemp(prefix="sorvel-return-bench-")
    line = Pty()
    os.set_blocking(line.master, False)
    server = Ser2net(directory, line.path)
    rng = random.Random(seed)
    figures = []
    try:
        server.start()
        sorvel = Sorvel(binary, directory, f"rfc2217://127.0.0.1:{server.port}")
        sorvel.wait_event(lambda e: e.get("event") == "capture", "the capture pass")
        for _ in range(restarts):
            lost = hang_ups(sorvel)
            server.kill()
            sorvel.wait_event(lambda e: hang_ups(sorvel) > lost, "the hang-up", TIMEOUT)
            time.sleep(rng.uniform(0.1, 1.5))
            back = server.start()
            figures.append(until_captured(sorvel, lambda b: offer(line.master, b), back))
        sorvel.stop()
        return figures
    finally:
        server.kill()
        line.close()
        subprocess.run(["rm", "-rf", directory], check=False)


def local_return(binary, pulls, seed):
    directory = tempfile.mkdtemp(prefix="sorvel-return-bench-")
    device = LinkedPty(os.path.join(directory, "ttyUSB0"))
    rng = random.Random(seed)
    figures = []
    try:
        device.plug()
        sorvel = Sorvel(binary, directory, device.path)
        sorvel.wait_event(lambda e: e.get("event") == "capture", "the capture pass")
        for _ in range(pulls):
            lost = hang_ups(sorvel)
            device.pull()
            sorvel.wait_event(lambda e: hang_ups(sorvel) > lost, "the hang-up", TIMEOUT)
            time.sleep(rng.uniform(0.1, 1.5))
            back = device.plug()
            figures.append(until_captured(sorvel, device.offer, back))
        sorvel.stop()
        return figures
    finally:
        device.pull()
        subprocess.run(["rm", "-rf", directory], check=False)


class CountingProxy:
    """Between the program and the server: forwards both ways and counts, per
    connection, the data bytes the server sent after its answer to the speed
    (IAC SB 44 101 ... IAC SE), Telnet commands not counted, IAC IAC as one."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.counts = []  # per connection: data bytes after the speed's answer
        self.cut = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.5)
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            server = socket.create_connection(("127.0.0.1", self.upstream))
            self.cut.clear()
            self.counts.append(0)
            self._relay(client, server, len(self.counts) - 1)

    def _relay(self, client, server, index):
        state = "data"
        answered = False
        sub = bytearray()
        with client, server:
            while not self.cut.is_set() and not self.stopping.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.05)
                for sock in ready:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    other = server if sock is client else client
                    other.sendall(chunk)
                    if sock is not server:
                        continue
                    for byte in chunk:
                        if state == "data":
                            if byte == IAC:
                                state = "iac"
                            elif answered:
                                self.counts[index] += 1
                        elif state == "iac":
                            if byte == IAC:
                                state = "data"
                                if answered:
                                    self.counts[index] += 1
                            elif byte == SB:
                                state, sub = "sub", bytearray()
                            elif byte in (251, 252, 253, 254):
                                state = "option"
                            else:
                                state = "data"
                        elif state == "option":
                            state = "data"
                        elif state == "sub":
                            if byte == IAC:
                                state = "subiac"
                            else:
                                sub.append(byte)
                        elif state == "subiac":
                            if byte == SE:
                                if sub[:2] == bytes([44, 101]):
                                    answered = True
                                state = "data"
                            else:
                                sub.append(byte)
                                state = "sub"
            # The cut: what was forwarded reaches the program before the close.
            client.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def dropped_after_speed_answer(binary, reconnects, seed):
    directory = tempfile.mkdtemp(prefix="sorvel-return-bench-")
    line = Pty()
    os.set_blocking(line.master, False)
    server = Ser2net(directory, line.path)
    proxy = None
    streaming = threading.Event()
    data = random.Random(seed).randbytes(1 << 16)

    def stream():
        while streaming.is_set():
            select.select([], [line.master], [], 0.05)
            with contextlib.suppress(BlockingIOError, OSError):
                os.write(line.master, data)
    try:
        server.start()
        proxy = CountingProxy(server.port)
        sorvel = Sorvel(binary, directory, f"rfc2217://127.0.0.1:{proxy.port}")
        streaming.set()
        writer = threading.Thread(target=stream, daemon=True)
        writer.start()
        for number in range(reconnects):
            wait_until(lambda: len(proxy.counts) > number, "a connection", TIMEOUT)
            time.sleep(0.5)  # a stream at full speed for half a second
            lost = hang_ups(sorvel)
            proxy.cut.set()
            sorvel.wait_event(lambda e: hang_ups(sorvel) > lost, "the hang-up", TIMEOUT)
        streaming.clear()
        writer.join(5)
        sorvel.stop()
        captured = [int(e["bytes"]) for e in sorvel.events() if e.get("code") == "57"]
        sent = proxy.counts[:len(captured)]
        return [(s, c) for s, c in zip(sent, captured)]
    finally:
        streaming.clear()
        if proxy:
            proxy.close()
        server.kill()
        line.close()
        subprocess.run(["rm", "-rf", directory], check=False)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def summary(values):
    ms = [1000 * v for v in values]
    return (f"min {min(ms):.1f} ms, median {statistics.median(ms):.1f} ms, "
            f"p99 {percentile(ms, 0.99):.1f} ms over {len(ms)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", default="build/sorvel")
    parser.add_argument("--restarts", type=int, default=20)
    parser.add_argument("--reconnects", type=int, default=10)
    parser.add_argument("--seed", type=int, default=22)
    args = parser.parse_args()
    binary = os.path.abspath(args.sorvel)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    print("console server return: " + summary(server_return(binary, args.restarts, args.seed)), flush=True)
    print("local device return:   " + summary(local_return(binary, args.restarts, args.seed)), flush=True)
    pairs = dropped_after_speed_answer(binary, args.reconnects, args.seed)
    dropped = [sent - captured for sent, captured in pairs]
    print(f"after the speed's answer, per reconnect: sent {[s for s, _ in pairs]}, "
          f"captured {[c for _, c in pairs]}, dropped {dropped}")


if __name__ == "__main__":
    main()
