"""Sorvel on the kernel's own 8250 driver, one scenario per run:

    scenarios.py --bed DIR SCENARIO

Each scenario boots its own guest (about 3 s under TCG), so scenarios never
share a state; the prepared kernel and initramfs are shared.  Every wait is
bounded by the time without progress (testbed.py), so a loaded machine makes
a scenario slower, never failed.
What the driver showed (termios, counters) is printed for the record.
"""

import argparse
import hashlib
import os
import re
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import testbed  # noqa: E402
from testbed import TestbedFailure, e2e  # noqa: E402

CAPTURE = "/cap/cap.dat"
PAUSE_BEFORE_BREAK = 0.3  # the break lands to the nearest FIFO chunk: let the bytes before it drain
RESTART_TIMEOUT = 20.0
STREAMS = ("text", "bytes", "random")
DEFAULT_SETTINGS = "COM1:4800,n,8,1"
MASK_SETTINGS = "COM1:9600,e,7,1"
FLIP_BUFFER_HOLD = 1_200_000  # the kernel holds about 1.31 MB for a stopped reader


def note(text):
    print(f"uart: {text}", flush=True)


def expect(condition, message):
    if not condition:
        raise TestbedFailure(message)


def host_data(bed, name):
    with open(os.path.join(bed, "data", name), "rb") as data:
        return data.read()


def wait_restart(guest, what):
    return guest.wait_start_screen(what, timeout=RESTART_TIMEOUT)


def quit_and_check_status(guest):
    guest.press_f1()
    status = guest.wait_exit()
    expect(status == 0, f"F1 ended the program with status {status}")


def quit_at_prompt(guest):
    guest.press_f1()
    guest.enter()
    status = guest.wait_exit()
    expect(status == 0, f"F1 at the prompt ended the program with status {status}")


def compare_in_guest(guest, offset, length, expected_path):
    """The capture's bytes [offset, offset+length) against a file of the initramfs."""
    status, output = guest.run(
        f"tail -c +{offset + 1} {CAPTURE} | head -c {length} | cmp - {expected_path} && echo same",
        check=False)
    expect(status == 0 and "same" in output,
           f"the capture at bytes {offset}..{offset + length} differs from {expected_path}: {output.strip()}")


# ----- exact capture

def exact_capture(guest, bed, settings, suffix):
    found = guest.stty()
    guest.start_sorvel()
    guest.answer("cap.dat", settings)
    guest.wait_capturing()
    offset = 0
    for name in STREAMS:
        data = host_data(bed, name + ".bin")
        started = time.monotonic()
        guest.line.send(data)
        guest.wait_file_size(CAPTURE, offset + len(data))
        seconds = time.monotonic() - started
        compare_in_guest(guest, offset, len(data), f"/data/{name}{suffix}")
        note(f"{name}: {len(data)} bytes identical ({len(data) / seconds / 1024:.0f} KiB/s through the guest)")
        offset += len(data)
    size = guest.file_size(CAPTURE)
    expect(size == offset, f"the capture holds {size} bytes, {offset} were sent")
    note(f"counters: {guest.serial_counters()['line']}")
    quit_and_check_status(guest)
    after = guest.stty()
    expect(after == found, f"the line's settings after F1:\n  {after}\nas found:\n  {found}")


def scenario_capture_default(guest, bed):
    exact_capture(guest, bed, "", ".bin")


def scenario_capture_mask(guest, bed):
    exact_capture(guest, bed, MASK_SETTINGS, ".7bit")


# ----- the termios the driver holds

TERMIOS_CASES = [
    # (answer, words that must be in `stty -a` while capturing)
    ("", ["speed 4800 baud", "cs8", "-parenb", "-cstopb", "parmrk", "inpck", "-istrip", "-ignbrk", "-brkint"]),
    (MASK_SETTINGS, ["speed 9600 baud", "cs7", "parenb", "-parodd", "-cstopb", "parmrk", "inpck", "-istrip",
                     "-ignbrk", "-brkint"]),
    ("COM1:1200,o,8,2", ["speed 1200 baud", "cs8", "parenb", "parodd", "cstopb", "parmrk", "inpck", "-istrip",
                         "-ignbrk", "-brkint"]),
]


def modes(stty):
    """The speed and the mode words of `stty -a`, without the control characters."""
    speed = " ".join(stty.split()[:3])
    rest = re.sub(r"\S+ = \S+", " ", stty).split()[3:]
    return f"{speed} {' '.join(rest)}"


def scenario_termios(guest, _bed):
    guest.run("stty -F /dev/ttyS0 19200 -parmrk icanon echo")  # not what sorvel sets: a restore shows
    found = guest.stty()
    note(f"found: {modes(found)}")
    for answer, words in TERMIOS_CASES:
        guest.start_sorvel()
        guest.answer("cap.dat", answer)
        guest.wait_capturing()
        held = guest.stty()
        note(f"capturing with {answer or DEFAULT_SETTINGS}: {modes(held)}")
        padded = f" {held} "
        missing = [word for word in words if f" {word} " not in padded]
        expect(not missing, f"with {answer or DEFAULT_SETTINGS} the driver holds {held}; missing {missing}")
        quit_and_check_status(guest)
        after = guest.stty()
        expect(after == found, f"after F1 the line is\n  {after}\nbut was found as\n  {found}")


# ----- a real break

def capture_then_break(guest, bed, arguments=(), pause=PAUSE_BEFORE_BREAK, after=b""):
    guest.start_sorvel(arguments)
    if not arguments:
        guest.answer("cap.dat", "")
    guest.wait_capturing()
    before = host_data(bed, "text.bin")[:3000] + host_data(bed, "bytes.bin")
    guest.line.send(before)
    if pause:
        guest.wait_file_size(CAPTURE, len(before))
        time.sleep(pause)
    counters_before = guest.serial_counters()
    guest.line.send_break()
    guest.line.send(after)  # the stream goes on past the break
    # The echo may have scrolled the screen: the message is printed over
    # whatever row 6 then holds, so only its start is the message.
    shown = guest.wait_screen(lambda s: s.row(e2e.MESSAGE_ROW).startswith(e2e.SERIAL_MESSAGE),
                              "the serial-line message on row 6")
    broke_at = time.monotonic()
    counters = guest.serial_counters()
    expect(int(counters.get("brk", 0)) == int(counters_before.get("brk", 0)) + 1,
           f"the driver counted no break: {counters['line']}")
    note(f"message on row 6: {shown.row(e2e.MESSAGE_ROW)[:len(e2e.SERIAL_MESSAGE)]!r}; "
         f"counters {counters['line']}")
    return before, broke_at


def scenario_break(guest, bed):
    after = host_data(bed, "text.bin")[3000:6000]
    before, broke_at = capture_then_break(guest, bed, after=after)
    wait_restart(guest, "the restart after the break")
    note(f"restart {time.monotonic() - broke_at:.2f} s after the message showed")
    captured = guest.file_size(CAPTURE)
    compare_prefix_in_guest(guest, before + after)
    note(f"the file holds {captured} bytes: {len(before)} sent before the break, {len(after)} after it")
    expect(captured == len(before), f"the file holds {captured} bytes, {len(before)} were sent before the break")
    quit_at_prompt(guest)


def compare_prefix_in_guest(guest, sent):
    """The capture against what the host sent, through a checksum of both."""
    size = guest.file_size(CAPTURE)
    expected = hashlib.md5(bytes(sent[:size])).hexdigest()
    got = guest.output_of(f"md5sum {CAPTURE}").split()[0]
    expect(got == expected, f"the file's {size} bytes are not the first {size} bytes sent")
    return size


def scenario_break_bytes_before(guest, bed):
    # The reader is stopped while the bytes and then the break arrive, so the
    # kernel holds every byte, then the break's mark, and the program meets
    # them in one read: the bytes before the mark must reach the file.
    guest.start_sorvel()
    guest.answer("cap.dat", "")
    guest.wait_capturing()
    before = host_data(bed, "text.bin")[:3000] + host_data(bed, "bytes.bin")
    received = int(guest.serial_counters().get("rx", 0))
    guest.signal_sorvel("STOP")
    guest.line.send(before)
    wait_counter(guest, "rx", received + len(before), "every byte in the kernel's buffer")
    guest.line.send_break()
    counters = wait_counter(guest, "brk", 1, "the break in the kernel's buffer")
    note(f"reader stopped; the kernel holds the bytes and the break: {counters['line']}")
    guest.signal_sorvel("CONT")
    guest.wait_screen(lambda s: s.row(e2e.MESSAGE_ROW).startswith(e2e.SERIAL_MESSAGE),
                      "the serial-line message on row 6")
    wait_restart(guest, "the restart after the break")
    size = compare_prefix_in_guest(guest, before)
    note(f"{size} of the {len(before)} bytes the kernel held before the break are in the file")
    expect(size == len(before), f"only {size} of the {len(before)} bytes before the break are in the file")
    quit_at_prompt(guest)


def wait_counter(guest, name, value, what, moving="rx"):
    """Polls the captured line's counter in /proc/tty/driver/serial until it reaches `value`;
    a stall is a time in which the counter `moving` does not change."""
    seen = [guest.serial_counters()]

    def reached():
        seen[0] = guest.serial_counters()
        return seen[0] if int(seen[0].get(name, 0)) >= value else None

    return testbed.wait_until(reached, what, testbed.STALL_TIMEOUT, lambda: f" ({seen[0]['line']})",
                              progress=lambda: (seen[0].get(moving), seen[0].get(name)))


def scenario_break_resume_with_line(guest, bed):
    arguments = ["--file", "cap.dat", "--line", DEFAULT_SETTINGS, "--events", JOURNAL]
    before, _ = capture_then_break(guest, bed, arguments)
    guest.wait_capturing(timeout=RESTART_TIMEOUT)
    after = host_data(bed, "text.bin")
    guest.line.send(after)
    guest.wait_file_size(CAPTURE, len(before) + len(after))
    compare_prefix_in_guest(guest, before + after)
    note(f"capture resumed by itself; {len(before)} + {len(after)} bytes in the file")
    quit_and_check_status(guest)
    # The break is counted once: by the pass it ended, by the run in the next
    # pass's capture line and at the end.
    events = journal_events(guest)
    failed = [e for e in events if e.get("event") == "error" and e.get("code") == "57"]
    resumed = [e for e in events if e.get("event") == "capture" and e.get("pass") == "2"]
    ended = [e for e in events if e.get("event") == "end"]
    expect(failed and failed[0].get("pass-breaks") == "1", f"the failed pass must count one break: {failed}")
    expect(resumed and resumed[0].get("run-breaks") == "1", f"the next pass must carry run-breaks=1: {resumed}")
    expect(ended and ended[0].get("run-breaks") == "1" and ended[0].get("pass-breaks") == "0",
           f"the end must count the run's one break and none in the last pass: {ended}")
    note("journal: pass-breaks=1 on the break's failure, run-breaks=1 after it and at the end")


# ----- the kernel's buffer overflow

def flood_stopped_reader(guest, bed):
    guest.start_sorvel(["--events", "/cap/events.log"])
    guest.answer("cap.dat", "")
    guest.wait_capturing()
    head = host_data(bed, "text.bin")
    guest.line.send(head)
    guest.wait_file_size(CAPTURE, len(head))
    guest.signal_sorvel("STOP")
    flood = host_data(bed, "random.bin") * 2
    sent = bytearray(head)
    chunk = 64 * 1024
    for start in range(0, len(flood), chunk):
        guest.line.send(flood[start:start + chunk])
        sent += flood[start:start + chunk]
        if len(sent) > FLIP_BUFFER_HOLD and int(guest.serial_counters().get("bo", 0)) > 0:
            break
    counters = wait_counter(guest, "bo", 1, "the driver to count a buffer overrun")
    note(f"reader stopped, {len(sent)} bytes sent: {counters['line']}")
    guest.signal_sorvel("CONT")
    return bytes(sent)


def scenario_overflow(guest, bed):
    sent = flood_stopped_reader(guest, bed)
    screen = wait_restart(guest, "the restart after the overflow")
    expect(screen.row(e2e.MESSAGE_ROW).strip() == "", "an overflow shows no message")
    size = compare_prefix_in_guest(guest, sent)
    note(f"restarted; the file holds the first {size} of {len(sent)} bytes sent")
    events = guest.output_of("cat /cap/events.log")
    expect(re.search(r"event=error\b.*\bcode=69\b", events), f"no error 69 in the journal:\n{events}")
    note("journal: " + " | ".join(line for line in events.splitlines() if "event=error" in line))
    # The failed pass tells how many characters the kernel dropped: the
    # driver's count as the program last read it, at most what it counts now.
    overflowed = [e for e in journal_events(guest) if e.get("event") == "error" and e.get("code") == "69"]
    dropped = int(overflowed[0].get("pass-overflows", "0"))
    driver = int(guest.serial_counters().get("bo", 0))
    expect(0 < dropped <= driver, f"the failed pass counts {dropped} overflows, the driver {driver}")
    note(f"pass-overflows={dropped} (the driver's bo now {driver})")
    quit_at_prompt(guest)


def scenario_overflow_bytes_before(guest, bed):
    sent = flood_stopped_reader(guest, bed)
    wait_restart(guest, "the restart after the overflow")
    size = compare_prefix_in_guest(guest, sent)
    note(f"the file holds the first {size} of {len(sent)} bytes sent")
    expect(size >= FLIP_BUFFER_HOLD, f"only {size} bytes in the file: the kernel held more before the loss")
    quit_at_prompt(guest)


# ----- a serial port as the capture target

def scenario_com2_socket(guest, bed):
    guest.start_sorvel()
    guest.answer("COM2:9600,n,8,1", "")
    guest.wait_capturing()
    data = host_data(bed, "text.bin")[:4000] + host_data(bed, "bytes.bin") + host_data(bed, "random.bin")[:20000]
    started = time.monotonic()
    guest.line.send(data)
    testbed.wait_until(lambda: len(guest.com2.drain()) >= len(data), "every byte out of COM2", testbed.STALL_TIMEOUT,
                       lambda: f" ({len(guest.com2.received)} of {len(data)}){guest.last_words()}",
                       progress=lambda: len(guest.com2.received))
    received = guest.com2.drain()
    expect(received == data, f"COM2 gave {len(received)} bytes, not the {len(data)} sent in order; first "
           f"difference at {next((i for i, (a, b) in enumerate(zip(received, data)) if a != b), None)}")
    note(f"{len(data)} bytes out of COM2 in order in {time.monotonic() - started:.1f} s; "
         f"COM2 counters {guest.serial_counters(guest.com2_tty[-1])['line']}")
    quit_and_check_status(guest)


def scenario_com2_lines_down(guest, _bed):
    guest.start_sorvel(["--events", "/cap/events.log"])
    guest.answer("COM2:9600,n,8,1", "")
    port = guest.com2_tty[-1]
    opened = testbed.wait_until(lambda: (lambda c: c if "DTR" in c["line"] else None)(guest.serial_counters(port)),
                                "COM2 to be opened (DTR up)", 30, guest.last_words)
    opened_at = time.monotonic()
    note(f"COM2 open, waiting for its lines: {opened['line']}")
    expect(not re.search(r"\b(CTS|DSR)\b", opened["line"]), "the host pty backend should hold CTS and DSR down")
    expected = dict(e2e.start_screen_rows())
    expected[10] = e2e.row_text((1, e2e.FILE_PROMPT), (e2e.ANSWER_COLUMN, "COM2:9600,n,8,1"),
                                (e2e.HINT_COLUMN, e2e.FILE_HINT))
    expected[11] = e2e.row_text((1, e2e.SETTINGS_PROMPT), (e2e.ANSWER_COLUMN, DEFAULT_SETTINGS),
                                (e2e.HINT_COLUMN, e2e.SETTINGS_HINT))
    expected[e2e.MESSAGE_ROW] = ""
    paused = guest.wait_screen(
        lambda s: s.shows(expected) and s.cursor == (e2e.MESSAGE_ROW, 1)
        and "DTR" not in guest.serial_counters(port)["line"], "the pause without a message, COM2 closed")
    note(f"the wait ran out {time.monotonic() - opened_at:.2f} s after the open; no message on row 6; "
         f"COM2 now {guest.serial_counters(port)['line']}")
    expect(paused.separator_row() is None, "no separator: the capture never started")
    wait_restart(guest, "the restart after the modem-line wait")
    files = sorted(set(guest.output_of("ls /cap").split()) - {"events.log"})
    expect(files == [], f"the failed pass left files behind: {files}")
    events = guest.output_of("cat /cap/events.log")
    expect(re.search(r"event=error\b.*\bcode=24\b", events), f"no error 24 in the journal:\n{events}")
    note("journal: " + " | ".join(line for line in events.splitlines() if "event=error" in line))
    quit_at_prompt(guest)


# ----- speeds past 9600 on request

HIGH_SPEED_SETTINGS = "COM1:115200,n,8,1"
UNTAKEN_SPEED_SETTINGS = "COM1:460800,n,8,1"


def scenario_high_speed_readback(guest, bed):
    found = guest.stty()
    guest.start_sorvel(["--high-speed"])
    guest.answer("cap.dat", HIGH_SPEED_SETTINGS)
    guest.wait_capturing()
    held = guest.stty()
    note(f"capturing with {HIGH_SPEED_SETTINGS}: {modes(held)}")
    expect(held.startswith("speed 115200 baud"), f"the driver holds {held}")
    data = host_data(bed, "text.bin") + host_data(bed, "bytes.bin")
    guest.line.send(data)
    guest.wait_file_size(CAPTURE, len(data))
    compare_prefix_in_guest(guest, data)
    note(f"{len(data)} bytes identical at 115200 bit/s")
    quit_and_check_status(guest)
    after = guest.stty()
    expect(after == found, f"the line's settings after F1:\n  {after}\nas found:\n  {found}")

    # A 16550 clocked for 115200 cannot take 460800: the speed read back
    # differs, and the pass fails with 64 (the file name message) instead of
    # capturing at a wrong speed.
    guest.start_sorvel(["--high-speed"])
    guest.answer("fast.dat", UNTAKEN_SPEED_SETTINGS)
    shown = guest.wait_screen(lambda s: s.row(e2e.MESSAGE_ROW).startswith(e2e.NAME_MESSAGE),
                              "the file name message for a speed the driver does not take")
    expect(shown.separator_row() is None, "the capture must not start at a speed the driver refused")
    note(f"{UNTAKEN_SPEED_SETTINGS}: {shown.row(e2e.MESSAGE_ROW).strip()!r} on row 6; the driver then holds "
         f"{' '.join(guest.stty().split()[:3])}")
    wait_restart(guest, "the restart after the refused speed")
    expect(guest.file_size("/cap/fast.dat") == 0, "nothing may be captured at a refused speed")
    # The program ends at a prompt with the line closed: it is not opened
    # again to be put back (that would pulse DTR), so it stays as the quiet
    # close after the failed pass left it: raw, no echo.
    quit_at_prompt(guest)
    after = guest.stty()
    expect(" -echo " in f" {after} " and " -icanon " in f" {after} ",
           f"the line after the refused speed and F1 must stay quiet:\n  {after}")


# ----- the modem lines across a restart and the end (--no-reset)

TINY_DISK = "/cap/tiny"  # a tmpfs of two pages: the capture fills it and the pass restarts
MODEM_LOG = "/cap/mctrl.log"
JOURNAL = "/cap/events.log"
BOTH_LINES = "DTR+RTS"


def journal_events(guest):
    """The guest's journal as one dict of fields per line (values without quotes)."""
    events = []
    for line in guest.run(f"cat {JOURNAL} 2>/dev/null", check=False)[1].splitlines():
        events.append(dict(re.findall(r'(\S+?)=("[^"]*"|\S*)', line)))
    return events


def count_events(guest, name, **fields):
    return sum(1 for e in journal_events(guest)
               if e.get("event") == name and all(e.get(k) == v for k, v in fields.items()))


def modem_states(guest):
    """The poller's log: the states in order, and how many samples it took."""
    states, samples = [], None
    for line in guest.output_of(f"cat {MODEM_LOG}").splitlines():
        words = line.split()
        if words[0] == "samples":
            samples = int(words[1])
        else:
            states.append(words[1])
    return states, samples


def capture_through_a_full_disk(guest, options):
    """Starts the poller and the program with `options`, fills the tiny disk so that the pass
    fails (61) and the next one opens the line again, ends with F1 and lets the poller see the
    end; returns the states DTR and RTS went through, and the journal."""
    guest.run(f"mkdir -p {TINY_DISK} && mount -t tmpfs -o size=8k tmpfs {TINY_DISK}")
    guest.run(f"rm -f /run/stop-poll {MODEM_LOG}; (modem-poller >/dev/null 2>&1 &)")
    testbed.wait_until(lambda: guest.file_size(MODEM_LOG), "the poller's first sample", 30)
    guest.start_sorvel([*options, "--file", "tiny/cap.dat", "--line", "COM1:9600,n,8,1", "--events", JOURNAL])
    testbed.wait_until(lambda: count_events(guest, "capture"), "the first pass", 60, guest.last_words)
    text = host_data(guest.bed, "text.bin")
    guest.line.send(text[:20000])
    testbed.wait_until(lambda: count_events(guest, "error", code="61"), "the full disk's failure", 60,
                       guest.last_words)
    # Room again: the next pass, on a line opened anew, captures into a new
    # file, and its capture line is written at its first byte.
    guest.run(f"rm -f {TINY_DISK}/cap.dat")
    testbed.wait_until(lambda: (guest.line.send(text[:64]) or True) and count_events(guest, "capture") >= 2,
                       "a pass after the full disk's restart", 60, guest.last_words)
    quit_and_check_status(guest)
    time.sleep(0.5)  # the poller sees the lines as the end left them
    guest.run("touch /run/stop-poll")
    testbed.wait_until(lambda: "samples" in guest.output_of(f"cat {MODEM_LOG}"), "the poller's end", 30)
    states, samples = modem_states(guest)
    hupcl = [word for word in guest.stty().split() if word.endswith("hupcl")]
    note(f"{' '.join(options) or 'without --no-reset'}: DTR/RTS went {' -> '.join(states)} over {samples} "
         f"samples; after the end the line holds {' '.join(hupcl)}")
    return states, journal_events(guest)


def after_first_raise(states):
    expect(BOTH_LINES in states, f"the open never raised DTR and RTS: {states}")
    return states[states.index(BOTH_LINES):]


def scenario_modem_lines_kept(guest, _bed):
    states, events = capture_through_a_full_disk(guest, ["--no-reset"])
    kept = after_first_raise(states)
    expect(kept == [BOTH_LINES], f"with --no-reset DTR or RTS fell after the open: {' -> '.join(states)}")
    captures = [e for e in events if e.get("event") == "capture"]
    expect(captures and captures[0].get("hupcl") == "on",
           f"the first pass must say hupcl=on as the boot left the line: {captures}")
    expect(" -hupcl " in f" {guest.stty()} ", "the end must leave HUPCL cleared")


def scenario_modem_lines_dropped(guest, _bed):
    states, _events = capture_through_a_full_disk(guest, [])
    dropped = after_first_raise(states)
    expect(any(state != BOTH_LINES for state in dropped),
           f"without --no-reset the restart and the end drop DTR and RTS: {' -> '.join(states)}")
    expect(dropped[-1] == "none", f"the end leaves DTR and RTS down as always: {' -> '.join(states)}")
    expect(" hupcl " in f" {guest.stty()} ", "the end puts HUPCL back as found")


# ----- a speed without a B constant, by number

OWN_SPEED = 23040  # 115200 / 5: the 16550's clock divides to it exactly
OWN_SPEED_TOO_FAST = 250000  # past the 16550's 115200: the driver keeps another speed


def line_speed(guest):
    return guest.output_of("line-speed-probe /dev/ttyS0").strip()


def scenario_own_speed(guest, bed):
    found = guest.stty()
    guest.start_sorvel(["--high-speed"])
    guest.answer("cap.dat", f"COM1:{OWN_SPEED},n,8,1")
    guest.wait_capturing()
    held = line_speed(guest)
    note(f"capturing at {OWN_SPEED}: the driver holds {held}")
    expect(held == f"speed {OWN_SPEED}", f"the driver holds {held}, not {OWN_SPEED}")
    data = host_data(bed, "text.bin") + host_data(bed, "bytes.bin")
    guest.line.send(data)
    guest.wait_file_size(CAPTURE, len(data))
    compare_prefix_in_guest(guest, data)
    note(f"{len(data)} bytes identical at {OWN_SPEED} bit/s")
    quit_and_check_status(guest)
    after = guest.stty()
    expect(after == found, f"the line's settings after F1:\n  {after}\nas found:\n  {found}")

    # Past what the UART can divide to, the driver keeps another speed: the
    # read-back differs, and the pass fails with 64 before any capture.
    guest.start_sorvel(["--high-speed"])
    guest.answer("fast.dat", f"COM1:{OWN_SPEED_TOO_FAST},n,8,1")
    shown = guest.wait_screen(lambda s: s.row(e2e.MESSAGE_ROW).startswith(e2e.NAME_MESSAGE),
                              "the file name message for a speed the driver does not take")
    expect(shown.separator_row() is None, "the capture must not start at a speed the driver refused")
    note(f"{OWN_SPEED_TOO_FAST}: refused with the file name message; the driver then holds {line_speed(guest)}")
    wait_restart(guest, "the restart after the refused speed")
    expect(guest.file_size("/cap/fast.dat") == 0, "nothing may be captured at a refused speed")
    quit_at_prompt(guest)


# ----- the table: scenario -> (run, COM2 backend)

# ----- a console server in the guest: ser2net serves ttyS0 on the guest's loopback

def scenario_console_server_capture(guest, bed):
    if guest.run("test -x /usr/sbin/ser2net", check=False)[0] != 0:
        testbed.cannot_run("the guest has no ser2net (apt-get install ser2net, then run uart_prepare again)")
    # An address besides the loopback's: ser2net looks its own up with
    # AI_ADDRCONFIG, which counts no loopback address; its device locks live
    # in /var/lock.
    guest.run("ip link set lo up && ip addr add 10.217.0.1/32 dev lo && mkdir -p /var/lock")
    guest.run("ser2net -n -c /etc/ser2net.yaml -d </dev/null >/cap/ser2net.log 2>&1 &")
    testbed.wait_until(lambda: ":2217" in guest.output_of("netstat -ltn"), "ser2net to listen", 60,
                       lambda: "; ser2net said: " + guest.output_of("cat /cap/ser2net.log"))
    guest.start_sorvel(["--file", "cap.dat", "--line", DEFAULT_SETTINGS, "--com1", "rfc2217://127.0.0.1:2217",
                        "--events", "/cap/events.log"])
    guest.wait_capturing()
    before = host_data(bed, "text.bin")[:3000] + host_data(bed, "bytes.bin")
    guest.line.send(before)
    guest.wait_file_size(CAPTURE, len(before))
    time.sleep(PAUSE_BEFORE_BREAK)
    counters_before = guest.serial_counters()
    guest.line.send_break()
    after = host_data(bed, "text.bin")[3000:6000]
    guest.line.send(after)
    # ser2net 4.3 drops the break and reports nothing of it: the break never
    # reaches the program, and the capture goes on.
    # What is checked is that the real UART's stream arrives exact around it.
    guest.wait_file_size(CAPTURE, len(before) + len(after))
    counters = guest.serial_counters()
    expect(int(counters.get("brk", 0)) == int(counters_before.get("brk", 0)) + 1,
           f"the driver counted no break: {counters['line']}")
    size = compare_prefix_in_guest(guest, before + after)
    expect(size == len(before) + len(after), f"the file holds {size} bytes")
    journal = guest.output_of("cat /cap/events.log")
    expect("address=127.0.0.1:2217" in journal, f"the journal names no address:\n{journal}")
    note(f"{len(before)} bytes, a break ser2net drops, {len(after)} bytes: exact; {counters['line']}")
    quit_and_check_status(guest)


SCENARIOS = {
    "capture_default": (scenario_capture_default, "socket"),
    "capture_mask": (scenario_capture_mask, "socket"),
    "termios": (scenario_termios, "socket"),
    "break": (scenario_break, "socket"),
    "break_bytes_before": (scenario_break_bytes_before, "socket"),
    "break_resume_with_line": (scenario_break_resume_with_line, "socket"),
    "overflow": (scenario_overflow, "socket"),
    "overflow_bytes_before": (scenario_overflow_bytes_before, "socket"),
    "com2_socket": (scenario_com2_socket, "socket"),
    "com2_lines_down": (scenario_com2_lines_down, "pty"),
    "high_speed_readback": (scenario_high_speed_readback, "socket"),
    "console_server_capture": (scenario_console_server_capture, "socket"),
    "modem_lines_kept": (scenario_modem_lines_kept, "socket"),
    "modem_lines_dropped": (scenario_modem_lines_dropped, "socket"),
    "own_speed": (scenario_own_speed, "socket"),
}

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bed", required=True)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    run, com2 = SCENARIOS[args.scenario]
    testbed.bed_ready_or_skip(args.bed)
    testbed.end_cleanly_on_signals()
    accel = testbed.choose_accelerator(args.bed)
    started = time.monotonic()
    guest = testbed.Guest(args.bed, com2=com2, accel=accel)
    try:
        guest.boot()
        note(f"booted under {accel} in {time.monotonic() - started:.1f} s")
        run(guest, args.bed)
    except TestbedFailure as failure:
        said = str(failure)
        print(f"FAIL: {args.scenario}: {said}")
        if "the last screen:" not in said:
            print(guest.last_words())
        sys.exit(1)
    finally:
        guest.close()
    note(f"{args.scenario} passed in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
