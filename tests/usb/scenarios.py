"""Sorvel on the kernel's own USB serial driver, one scenario per run:

    scenarios.py --bed DIR SCENARIO

Each scenario boots its own guest, so scenarios never share a state; the
prepared kernel and initramfs are shared.  The adapter is pulled and put back
from QEMU's monitor while the program captures with --no-screen and --line.
What the driver showed (gaps, times, bytes sent back) is printed for the record.
"""

import argparse
import os
import random
import statistics
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import usbbed  # noqa: E402
from usbbed import BY_ID, CAPTURE, NODE, TestbedFailure, events  # noqa: E402

QUICK_GAP = 0.3  # seconds between the unplug and the replug
IDLE_GAP = 3.0  # longer than the program's pause after a failure
RESUME_STALL = 12.0  # no new byte for this long after a replug: it did not resume
PACE = 100_000  # bytes a second while a stream runs
REPLUGS = 10
ECHO_PACE = 20_000  # bytes a second: a steady trickle, as from an instrument
ECHO_PULLS = 6
TRICKLE_LENGTH = 1_500_000  # more than a trickle of ECHO_PACE brings in a scenario
FINGERPRINT = 64  # bytes that find a piece of the capture in the stream


def note(text):
    print(f"usb: {text}", flush=True)


def expect(condition, message):
    if not condition:
        raise TestbedFailure(message)


def hung_up_pass_bytes(journal):
    """bytes= of the first failed pass: the pass the unplug ended."""
    failures = events(journal, "error")
    expect(failures, "the journal has no failed pass")
    return int(failures[0]["bytes"])


def wait_passes(guest, count, timeout=30.0):
    return guest.wait_journal(lambda j: len(events(j, "capture")) >= count,
                              f"capture pass {count} (the adapter's return)", timeout)


def sent_back_note(guest):
    back = guest.line.received
    note(f"bytes the guest sent onto the line: {len(back)}" + (f" ({back[:40]!r}...)" if back else ""))
    return back


def pieces(capture, sent, start_length):
    """Splits the capture into the stream's start and one later stretch of it.

    Returns (gap, rest_length); fails unless the capture is exactly the first
    start_length bytes of `sent` followed by one stretch that runs to its end."""
    expect(capture[:start_length] == sent[:start_length],
           f"the first {start_length} bytes of the capture are not the stream's start")
    rest = capture[start_length:]
    expect(len(rest) >= FINGERPRINT, f"only {len(rest)} bytes after the unplug")
    resumed_at = sent.find(rest[:FINGERPRINT], start_length)
    expect(resumed_at >= start_length, "the bytes after the unplug are not a later part of the stream")
    expect(sent[resumed_at:] == rest,
           f"after the gap the capture ({len(rest)} bytes) is not the stream's rest from {resumed_at} "
           f"({len(sent) - resumed_at} bytes)")
    return resumed_at - start_length, len(rest)


def wait_stream_landed(guest, sent):
    """Until the capture ends with the stream's last bytes, with a bound on no growth."""
    tail = sent[-FINGERPRINT:]

    def landed(_size):
        return guest.line.queued == 0 and guest.output_of(f"tail -c {FINGERPRINT} {CAPTURE}").encode() == tail

    return guest.wait_capture(landed, "the stream's last bytes in the capture", RESUME_STALL)


def end_and_check(guest):
    status = guest.end_capture()
    expect(status == 0, f"SIGTERM ended the program with status {status}: {guest.journal_text()}")


# ----- idle: nothing on the line while the adapter is away

def scenario_idle_unplug_return(guest):
    before, after = usbbed.stream(20_000, seed=1), usbbed.stream(20_000, seed=2)
    guest.start_capture(NODE)
    guest.line.feed(before)
    guest.wait_capture(lambda size: size >= len(before), "the bytes sent before the unplug")
    pulled = time.monotonic()
    guest.unplug()
    guest.wait_name(NODE, False)
    journal = guest.wait_journal(lambda j: events(j, "error"), "the hung-up pass in the journal")
    expect(hung_up_pass_bytes(journal) == len(before),
           f"the hung-up pass counts {hung_up_pass_bytes(journal)} bytes, {len(before)} were captured")
    time.sleep(max(0.0, IDLE_GAP - (time.monotonic() - pulled)))  # the adapter stays away that long
    guest.replug()
    guest.wait_name(NODE, True)
    wait_passes(guest, 2)
    guest.line.feed(after)
    guest.wait_capture(lambda size: size >= len(before) + len(after), "the bytes sent after the return")
    capture = guest.capture_bytes()
    expect(capture == before + after,
           f"the capture ({len(capture)} bytes) is not exactly the {len(before) + len(after)} bytes sent "
           "while the adapter was there")
    sent_back_note(guest)
    end_and_check(guest)


# ----- mid-stream: the start, one gap, the rest, whatever name and gap

def pull_mid_stream(guest, name, gap):
    sent = usbbed.stream(300_000)
    guest.start_capture(name)
    guest.line.feed(sent, rate=PACE)
    guest.wait_capture(lambda size: size >= len(sent) // 4, "a quarter of the stream")
    guest.pull(gap)
    wait_stream_landed(guest, sent)
    journal = guest.journal()
    expect(len(events(journal, "capture")) >= 2, "no second capture pass in the journal")
    start = hung_up_pass_bytes(journal)
    lost, rest = pieces(guest.capture_bytes(), sent, start)
    adapters = " ".join(guest.output_of("ls /dev | grep ttyUSB").split())
    note(f"resumed on {name} (now {adapters}) after {gap} s away: {start} bytes, a gap of {lost} bytes, "
         f"then the {rest} bytes to the end")
    sent_back_note(guest)
    end_and_check(guest)


def scenario_midstream_unplug(guest):
    pull_mid_stream(guest, NODE, IDLE_GAP)


def scenario_quick_replug_node(guest):
    pull_mid_stream(guest, NODE, QUICK_GAP)


def scenario_quick_replug_by_id(guest):
    pull_mid_stream(guest, BY_ID, QUICK_GAP)


# ----- the time from the name's appearance to the first byte, measured in the guest

def replug_latency(guest, name):
    guest.start_capture(name)
    guest.run(f"usb-replug-watch {name} {CAPTURE} >/run/watch.log 2>&1 &")
    guest.line.feed(usbbed.stream(TRICKLE_LENGTH), rate=ECHO_PACE)
    guest.wait_capture(lambda size: size >= 10_000, "the stream's first bytes")
    gaps = random.Random(10)
    sent_back = []
    for number in range(1, REPLUGS + 1):
        guest.pull(gaps.uniform(QUICK_GAP, 1.0))
        guest.wait_capture(lambda _size, n=number: len(guest.output_of("cat /run/watch.log").split()) >= n,
                           f"the watcher's figure for return {number}", RESUME_STALL)
        sent_back.append(len(guest.line.received))
    figures = guest.output_of("cat /run/watch.log").split()
    expect(all(f.startswith("first_byte_us=") for f in figures), f"a return without a byte: {figures}")
    milliseconds = sorted(int(f.split("=")[1]) / 1000 for f in figures)
    p99 = milliseconds[min(len(milliseconds) - 1, round(0.99 * (len(milliseconds) - 1)))]
    note(f"{name} appeared -> first byte in the file over {len(milliseconds)} returns: "
         f"min {milliseconds[0]:.1f} / median {statistics.median(milliseconds):.1f} / p99 {p99:.1f} ms "
         f"(all: {' '.join(f'{m:.1f}' for m in milliseconds)})")
    note(f"bytes sent back onto the line, in all, after each return: {' '.join(map(str, sent_back))}")
    end_and_check(guest)


def scenario_replug_latency_by_id(guest):
    replug_latency(guest, BY_ID)


def scenario_replug_latency_node(guest):
    replug_latency(guest, NODE)


# ----- nothing goes back onto the line once the program has set it up
#
# A replugged adapter's tty starts from the driver's defaults, echo on, and
# the driver takes bytes from the moment the node is opened: what arrives in
# the instant before the program's first tcsetattr can be echoed by the kernel
# (busybox stty, which does nothing else, shows the same).  That moment is
# measured and printed; from the program's settings on, not one byte may go
# back.

def scenario_nothing_sent_back(guest):
    guest.start_capture(BY_ID)
    # A paced stream: bytes wait at every open and keep arriving while the line is set up.
    guest.line.feed(usbbed.stream(TRICKLE_LENGTH), rate=ECHO_PACE)
    guest.wait_capture(lambda size: size >= 10_000, "the stream's first bytes")
    expect(not guest.line.received, f"bytes sent back before the first pull: {guest.line.received[:80]!r}")
    at_open = []
    for number in range(2, 2 + ECHO_PULLS):
        before = len(guest.line.received)
        guest.pull(QUICK_GAP)
        wait_passes(guest, number)
        reached = guest.capture_size()
        guest.wait_capture(lambda size, r=reached: size > r + ECHO_PACE // 2, f"capture after return {number - 1}",
                           RESUME_STALL)
        settled = len(guest.line.received)
        at_open.append(settled - before)
        reached = guest.capture_size()
        guest.wait_capture(lambda size, r=reached: size > r + ECHO_PACE // 2,
                           f"steady capture after return {number - 1}", RESUME_STALL)
        expect(len(guest.line.received) == settled,
               f"{len(guest.line.received) - settled} bytes sent back onto the line while it was "
               f"captured after return {number - 1}")
    note(f"bytes the kernel echoed in the moment of each open, before the program's settings: "
         f"{' '.join(map(str, at_open))}")
    sent_back_note(guest)
    end_and_check(guest)


SCENARIOS = {
    "idle_unplug_return": scenario_idle_unplug_return,
    "midstream_unplug": scenario_midstream_unplug,
    "quick_replug_node": scenario_quick_replug_node,
    "quick_replug_by_id": scenario_quick_replug_by_id,
    "replug_latency_by_id": scenario_replug_latency_by_id,
    "replug_latency_node": scenario_replug_latency_node,
    "nothing_sent_back": scenario_nothing_sent_back,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bed", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    usbbed.bed_ready_or_skip(args.bed)
    usbbed.testbed.end_cleanly_on_signals()
    started = time.monotonic()
    guest = usbbed.UsbGuest(args.bed)
    try:
        guest.boot()
        note(f"booted, adapter at {NODE} and {BY_ID}, in {time.monotonic() - started:.1f} s")
        SCENARIOS[args.scenario](guest)
    except (TestbedFailure, OSError) as failure:
        print(f"FAIL: {args.scenario}: {failure}")
        if not isinstance(failure, TestbedFailure):
            print(guest.last_words())
        sys.exit(1)
    finally:
        guest.close()
    note(f"{args.scenario} passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
