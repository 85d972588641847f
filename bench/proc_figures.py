"""What a running process has used, read from /proc: CPU time and context
switches summed over all its threads, and its peak resident memory.  Shared by
the bench runners."""

import os
from pathlib import Path


class BenchError(Exception):
    """A run or a phase could not be measured; the runner says why."""


def task_texts(pid, name):
    """The text of /proc/PID/task/*/NAME, a thread at a time."""
    task_dir = Path(f"/proc/{pid}/task")
    try:
        tasks = os.listdir(task_dir)
    except FileNotFoundError:
        raise BenchError(f"process {pid} is gone")
    for task in tasks:
        try:
            yield (task_dir / task / name).read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended between listdir and the read


def status_field(text, key):
    """The number after KEY in a status text, 0 when it is not there."""
    for line in text.splitlines():
        if line.startswith(key):
            return int(line.split()[1])
    return 0


def cpu_ns(pid):
    """CPU time of every thread of the process, in ns (schedstat field 1)."""
    return sum(int(text.split()[0]) for text in task_texts(pid, "schedstat"))


def switches(pid, key="voluntary_ctxt_switches:"):
    """Context switches of every thread: by default the times they went to
    sleep of their own accord, that is the wake-ups."""
    return sum(status_field(text, key) for text in task_texts(pid, "status"))


def peak_rss_kib(pid):
    """VmHWM of the process, in KiB."""
    try:
        text = Path(f"/proc/{pid}/status").read_text()
    except (FileNotFoundError, ProcessLookupError):
        raise BenchError(f"process {pid} is gone")
    peak = status_field(text, "VmHWM:")
    if not peak:
        raise BenchError("no VmHWM")
    return peak


def write_counts(pid):
    """(write calls, bytes written) of the whole process from /proc/PID/io,
    or None where the kernel does not give them."""
    try:
        text = Path(f"/proc/{pid}/io").read_text()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return status_field(text, "syscw:"), status_field(text, "wchar:")


def load_average():
    """The 1-minute load average of the machine, as /proc/loadavg gives it."""
    return float(Path("/proc/loadavg").read_text().split()[0])
