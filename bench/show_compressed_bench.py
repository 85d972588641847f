#!/usr/bin/env python3
"""Measures `sorvel-show --since` on a compressed week against the same week
plain, and the lines per second `sorvel-show --format json` writes.

  bench/show_compressed_bench.py --show build/sorvel-show --frames build/show/show_zstd_frames
                                 [--size-mib 1024] [--dir DIR] [--runs 10] [--keep]

Makes the capture of bench/show_since_bench.py (SIZE MiB of instrument-like
lines over one week, a timing record every 100 ms), compresses it and its
timing file into independent frames of 1 MiB of input each, as the capture
program's --compress does, then times with hyperfine (warm cache, output to
a pipe):
  - sorvel-show --since <an hour before the last record> capture.bin
  - sorvel-show --since <the same> capture.bin.zst   (capture.bin.timing.zst beside)
  - sorvel-show --format json over the last day, plain; its lines / mean time
The goal: the compressed --since within twice the plain one.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from show_since_bench import hyperfine, make_capture  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", required=True, help="the sorvel-show binary")
    parser.add_argument("--frames", required=True, help="show_zstd_frames, from a build with tests")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if shutil.which("hyperfine") is None:
        sys.exit("hyperfine is not installed (apt-get install hyperfine)")
    show = os.path.abspath(args.show)
    directory = tempfile.mkdtemp(prefix="sorvel-show-zst-bench-", dir=args.dir)
    try:
        print(f"making {args.size_mib} MiB of capture in {directory} ...", flush=True)
        last, plain = make_capture(directory, args.size_mib * 1024 * 1024)
        archive = os.path.join(directory, "archive.bin")
        for suffix in ("", ".timing"):
            subprocess.run([args.frames, plain + suffix, archive + suffix + ".zst"], check=True)
        sizes = {name: os.path.getsize(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}
        print(", ".join(f"{name} {size:,} bytes" for name, size in sizes.items()))
        since = (last - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        day = (last - datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        shown_plain = subprocess.run([show, "--since", since, plain], check=True, capture_output=True).stdout
        shown_zst = subprocess.run([show, "--since", since, archive + ".zst"], check=True, capture_output=True).stdout
        if shown_plain != shown_zst:
            sys.exit("the compressed week shows other lines than the plain one")
        json_lines = subprocess.run([show, "--format", "json", "--since", day, plain], check=True,
                                    capture_output=True).stdout.count(b"\n")
        since_lines = shown_plain.count(b"\n")
        print(f"--since {since} shows {since_lines:,} lines; --format json over a day: {json_lines:,} lines")
        commands = [f"{show} --since {since} {plain}", f"{show} --since {since} {archive}.zst",
                    f"{show} --format json --since {day} {plain}"]
        results = hyperfine(commands, args.runs, warmup=2)
        names = ["--since, plain week", "--since, compressed week", "--format json, a day"]
        print("| command | mean | min | max |")
        print("|---|---|---|---|")
        for name, result in zip(names, results):
            print(f"| {name} | {result['mean'] * 1000:.1f} ms | {result['min'] * 1000:.1f} ms | "
                  f"{result['max'] * 1000:.1f} ms |")
        print(f"compressed / plain: {results[1]['mean'] / results[0]['mean']:.2f}x; "
              f"--format json: {json_lines / results[2]['mean']:,.0f} lines/s")
    finally:
        if args.keep:
            print(f"kept {directory}")
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
