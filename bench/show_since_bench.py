#!/usr/bin/env python3
"""Measures how long `sorvel-show --since` takes to show the last hour of a long
capture, against `grep -c` reading the whole capture, with hyperfine.

  bench/show_since_bench.py --show build/sorvel-show [--size-mib 1024] [--dir DIR]
                            [--runs 10] [--cold-runs 5] [--keep]

Makes a capture of SIZE MiB of instrument-like CR LF lines over one week, with
a timing file of a record every 100 ms of that week (about 6 million
records), in a fresh directory under DIR (default: the system's temporary
directory), then times, warm (after warm-up runs) and cold (page cache
dropped before each run, as root only):
  - sorvel-show --since <an hour before the last record> CAPTURE
  - grep -c <a word on every line> CAPTURE
each writing into a pipe that hyperfine reads.
The files are deleted at the end unless --keep.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

RECORD_STEP_US = 100_000
WEEK_S = 7 * 24 * 3600
START = datetime.datetime(2026, 12, 18, 10, 0, 0, tzinfo=datetime.timezone.utc)


def record_time(micros):
    moment = START + datetime.timedelta(microseconds=micros)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def make_capture(directory, size):
    """Writes capture.bin and capture.bin.timing; returns the last record's time."""
    records = WEEK_S * 1_000_000 // RECORD_STEP_US
    line = b"T+0000000 temp=21.37 pressure=1013.25 flow=0004.20 status=OK\r\n"
    longest = size // records + 1
    block = (line * (longest // len(line) + 1))[:longest]
    capture_path = os.path.join(directory, "capture.bin")
    offset = 0
    with open(capture_path, "wb") as capture, open(capture_path + ".timing", "w", encoding="ascii") as timing:
        chunk, lines = [], []
        for i in range(records):
            micros = i * RECORD_STEP_US + (i * 7919) % 2000  # a little jitter
            lines.append(f"{offset} {record_time(micros)}\n")
            end = (i + 1) * size // records  # exactly SIZE bytes in all
            chunk.append(block[:end - offset])
            offset = end
            if len(chunk) == 4096:
                capture.write(b"".join(chunk))
                timing.write("".join(lines))
                chunk, lines = [], []
        capture.write(b"".join(chunk))
        timing.write("".join(lines))
    return START + datetime.timedelta(microseconds=(records - 1) * RECORD_STEP_US), capture_path


def hyperfine(commands, runs, prepare=None, warmup=0):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        # Output to a pipe: GNU grep stops at the first match when its output
        # is /dev/null, hyperfine's default.
        args = ["hyperfine", "--style", "none", "--shell=none", "--output=pipe", "--runs", str(runs),
                "--warmup", str(warmup), "--export-json", export.name]
        if prepare:
            args += ["--prepare", prepare]
        subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
        return json.load(open(export.name))["results"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", required=True, help="the sorvel-show binary")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--cold-runs", type=int, default=5)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if shutil.which("hyperfine") is None:
        sys.exit("hyperfine is not installed (apt-get install hyperfine)")
    show = os.path.abspath(args.show)
    directory = tempfile.mkdtemp(prefix="sorvel-show-bench-", dir=args.dir)
    try:
        print(f"making {args.size_mib} MiB of capture in {directory} ...", flush=True)
        last, capture = make_capture(directory, args.size_mib * 1024 * 1024)
        since = (last - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        shown = subprocess.run([show, "--since", since, capture], check=True, capture_output=True).stdout
        lines = shown.count(b"\n")
        print(f"capture {os.path.getsize(capture):,} bytes, timing {os.path.getsize(capture + '.timing'):,} bytes; "
              f"--since {since} shows {lines:,} lines, {len(shown):,} bytes")
        commands = [f"{show} --since {since} {capture}", f"grep -c pressure {capture}"]
        rows = [("warm", hyperfine(commands, args.runs, warmup=2))]
        if os.geteuid() == 0:
            rows.append(("cold", hyperfine(commands, args.cold_runs,
                                           prepare="sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'")))
        else:
            print("not root: the cold-cache runs are left out")
        print("| cache | command | mean | min | max |")
        print("|---|---|---|---|---|")
        for cache, results in rows:
            for result in results:
                name = "sorvel-show --since (last hour)" if result["command"].startswith(show) else "grep -c"
                print(f"| {cache} | {name} | {result['mean'] * 1000:.1f} ms | {result['min'] * 1000:.1f} ms | "
                      f"{result['max'] * 1000:.1f} ms |")
    finally:
        if args.keep:
            print(f"kept {directory}")
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
