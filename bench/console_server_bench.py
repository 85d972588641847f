#!/usr/bin/env python3
"""What a line on a console server costs and how fast its faults show: a
seeded burst through ser2net on the loopback against the same burst on a local
pty in the same run (exact, sorvel's CPU per MB), the time from a server's
death to the journal's 57 (killed: the connection closes; reset: an RST; silent: the loopback
of a private network namespace taken down, so no FIN or RST ever comes), and the
time from its return to the next capture.  Not part of ctest; needs ser2net,
and root for the silent case (unshare -n, ip)."""

import argparse
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from proc_figures import cpu_ns  # noqa: E402

LINE = "COM1:9600,n,8,1"
TIMEOUT = 120.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, what, timeout=TIMEOUT, interval=0.001):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(interval)


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def send(self, data):
        view = memoryview(data)
        while view:
            select.select([], [self.master], [], 1.0)
            try:
                view = view[os.write(self.master, view[:65536]):]
            except BlockingIOError:
                pass

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Ser2net:
    def __init__(self, directory, device):
        self.port = free_port()
        self.config = os.path.join(directory, "ser2net.yaml")
        with open(self.config, "w") as config:
            config.write(f"connection: &line\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{self.port}\n"
                         f"  connector: serialdev,{device},9600n81,local\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["ser2net", "-n", "-c", self.config, "-d"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, "ser2net to listen")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Sorvel:
    def __init__(self, binary, directory, device):
        self.directory = directory
        self.journal = os.path.join(directory, "journal.log")
        self.capture = os.path.join(directory, "run.bin")
        self.process = subprocess.Popen(
            [binary, "--no-screen", "--file", "run.bin", "--line", LINE, "--com1", device, "--events", "journal.log"],
            cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def events(self):
        try:
            with open(self.journal) as journal:
                return [dict(f.split("=", 1) for f in line.split() if "=" in f) for line in journal]
        except FileNotFoundError:
            return []

    def wait_event(self, predicate, what, timeout=TIMEOUT):
        wait_until(lambda: any(predicate(e) for e in self.events()), what, timeout)

    def size(self):
        try:
            return os.path.getsize(self.capture)
        except FileNotFoundError:
            return 0

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(TIMEOUT)


def burst(binary, megabytes, seed, through_server):
    directory = tempfile.mkdtemp(prefix="sorvel-cs-bench-")
    line = Pty()
    server = None
    try:
        device = line.path
        if through_server:
            server = Ser2net(directory, line.path)
            server.start()
            device = f"rfc2217://127.0.0.1:{server.port}"
        sorvel = Sorvel(binary, directory, device)
        sorvel.wait_event(lambda e: e.get("event") == "capture", "the capture pass")
        data = random.Random(seed).randbytes(megabytes * 1_000_000)
        start_cpu = cpu_ns(sorvel.process.pid)
        server_cpu = cpu_ns(server.process.pid) if server else 0
        start = time.monotonic()
        line.send(data)
        wait_until(lambda: sorvel.size() >= len(data), "every byte in the file", interval=0.01)
        elapsed = time.monotonic() - start
        spent = (cpu_ns(sorvel.process.pid) - start_cpu) / 1e9
        server_spent = (cpu_ns(server.process.pid) - server_cpu) / 1e9 if server else None
        sorvel.stop()
        with open(sorvel.capture, "rb") as capture:
            exact = hashlib.sha256(capture.read()).digest() == hashlib.sha256(data).digest()
        return {"MB": megabytes, "exact": exact, "seconds": round(elapsed, 2),
                "MB/s": round(megabytes / elapsed, 2), "sorvel CPU ms/MB": round(1000 * spent / megabytes, 2),
                "ser2net CPU ms/MB": None if server_spent is None else round(1000 * server_spent / megabytes, 2)}
    finally:
        if server:
            server.kill()
        line.close()
        shutil.rmtree(directory, ignore_errors=True)


def death_and_return(binary, silent):
    """Seconds from the server's death to the journal's 57, and (killed only)
    from its return to the next capture pass."""
    directory = tempfile.mkdtemp(prefix="sorvel-cs-bench-")
    line = Pty()
    server = Ser2net(directory, line.path)
    try:
        if silent:
            # One address besides the loopback's: ser2net looks its own
            # address up with AI_ADDRCONFIG, which counts no loopback address.
            for command in (["link", "set", "lo", "up"], ["addr", "add", "10.217.0.1/32", "dev", "lo"]):
                subprocess.run(["ip", *command], check=True)
        server.start()
        sorvel = Sorvel(binary, directory, f"rfc2217://127.0.0.1:{server.port}")
        sorvel.wait_event(lambda e: e.get("event") == "capture", "the capture pass")
        line.send(b"x" * 1000)
        wait_until(lambda: sorvel.size() >= 1000, "the first bytes")
        died = time.monotonic()
        if silent:
            # The loopback of this namespace goes down: nothing more passes
            # either way, and no FIN or RST is ever sent.
            subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
        else:
            server.kill()
        sorvel.wait_event(lambda e: e.get("code") == "57", "the hang-up", 60)
        result = {"death to 57 s": round(time.monotonic() - died, 3)}
        if not silent:
            sorvel.wait_event(lambda e: e.get("code") == "68", "a pass that finds no server")
            passes = max(int(e["pass"]) for e in sorvel.events() if e.get("event") == "capture")
            back = time.monotonic()
            server.start()
            sorvel.wait_event(lambda e: e.get("event") == "capture" and int(e["pass"]) > passes, "capture again")
            result["return to capture s"] = round(time.monotonic() - back, 3)
        sorvel.stop()
        return result
    finally:
        server.kill()
        line.close()
        shutil.rmtree(directory, ignore_errors=True)


def reset_to_hang_up(binary):
    """Seconds from a server's reset (RST) to the journal's 57: a server that
    accepts, answers nothing (the open goes on after its bounded waits), then
    aborts the connection."""
    directory = tempfile.mkdtemp(prefix="sorvel-cs-bench-")
    listener = socket.socket()
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        sorvel = Sorvel(binary, directory, f"rfc2217://127.0.0.1:{listener.getsockname()[1]}")
        connection, _ = listener.accept()
        sorvel.wait_event(lambda e: e.get("event") == "capture", "the capture pass")
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        reset = time.monotonic()
        connection.close()
        sorvel.wait_event(lambda e: e.get("code") == "57", "the hang-up", 60)
        result = {"death to 57 s": round(time.monotonic() - reset, 3)}
        sorvel.stop()
        return result
    finally:
        listener.close()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sorvel", default="build/sorvel")
    parser.add_argument("--burst-mb", type=int, default=100)
    parser.add_argument("--seed", type=int, default=2217)
    parser.add_argument("--silent-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.sorvel)
    if args.silent_only:
        print(json.dumps(death_and_return(binary, silent=True)))
        return
    figures = {
        "local pty": burst(binary, args.burst_mb, args.seed, through_server=False),
        "ser2net on the loopback": burst(binary, args.burst_mb, args.seed, through_server=True),
        "server killed": death_and_return(binary, silent=False),
        "server reset": reset_to_hang_up(binary),
    }
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        # Its own network namespace: the dropped packets are nobody else's.
        run = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--sorvel", binary,
                              "--silent-only"], capture_output=True, text=True, timeout=300)
        figures["server silent"] = json.loads(run.stdout) if run.returncode == 0 else {"failed": run.stderr[-300:]}
    for name, values in figures.items():
        print(f"{name}: " + ", ".join(f"{k} {v}" for k, v in values.items()))


if __name__ == "__main__":
    main()
