"""--metrics: the metrics file as the distribution's node_exporter reads it
with only its textfile collector, scraped over loopback while the program
captures from a pty, after a rotation and after the line is gone."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

LINE = "COM1:9600,n,8,1"
EXPORTER = "prometheus-node-exporter"


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def parse_exposition(text):
    """{(name, frozenset of (label, value))): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, labels = series.partition("{")
        pairs = []
        labels = labels.rstrip("}")
        while labels:
            key, _, rest = labels.partition('="')
            end = 0
            while rest[end] != '"':
                end += 2 if rest[end] == "\\" else 1
            pairs.append((key, rest[:end]))
            labels = rest[end + 1:].lstrip(",")
        samples[(name, frozenset(pairs))] = float(value)
    return samples


class Exporter:
    """node_exporter with only the textfile collector, on a directory of the test's own."""

    def __init__(self, test, directory):
        self.test = test
        self.port = free_loopback_port()
        self.log = open(os.path.join(directory, "..", "exporter.log"), "wb")
        self.process = subprocess.Popen(
            [EXPORTER, "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={directory}", f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            try:
                self.scrape()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    test.fail(f"{EXPORTER} did not answer on 127.0.0.1:{self.port}")
                time.sleep(0.1)

    def scrape(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=5) as answer:
            return answer.read().decode("utf-8")

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while True:
            samples = parse_exposition(self.scrape())
            if predicate(samples):
                return samples
            if time.monotonic() > deadline:
                shown = "\n".join(f"{k[0]}{dict(k[1])} {v}" for k, v in sorted(samples.items(), key=str)
                                  if k[0].startswith(("sorvel", "node_textfile")))
                self.test.fail(f"timed out waiting for {what}; scraped:\n{shown}")
            time.sleep(harness.POLL_INTERVAL * 5)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class Metrics(harness.SorvelTestCase):

    def setUp(self):
        if shutil.which(EXPORTER) is None:
            harness.cannot_run(self, f"{EXPORTER} is not installed (apt-get install {EXPORTER})")
        root = tempfile.mkdtemp(prefix="sorvel-metrics-")
        self.addCleanup(lambda: shutil.rmtree(root, ignore_errors=True))
        self.textfiles = os.path.join(root, "textfile")
        os.mkdir(self.textfiles)
        self.exporter = Exporter(self, self.textfiles)
        self.addCleanup(self.exporter.close)

    def test_the_exporter_serves_the_captures_counts_states_and_archives(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        metrics = os.path.join(self.textfiles, "x.prom")
        session = self.start_headless(
            ["--no-screen", "--file", "cap.dat", "--line", LINE, "--com1", line.path, "--metrics", metrics,
             "--rotate", "100", "--quiet-after", "1s", "--mark", "panic=Kernel panic", "--mark", "boot=U-Boot"])
        device = frozenset({("device", line.path)})

        def value(samples, name, **labels):
            return samples.get((name, device | frozenset(labels.items())))

        up = self.exporter.wait_for(lambda s: value(s, "sorvel_line_up") == 1, "the line up")
        self.assertEqual(value(up, "sorvel_passes_total"), 1)
        self.assertEqual(value(up, "node_textfile_scrape_error"), None, "node_exporter's own has no device")
        self.assertEqual(up.get(("node_textfile_scrape_error", frozenset())), 0)

        sent = bytes(range(256)) * 2  # 512 bytes: five rotations of 100 bytes
        line.send(sent)
        session.wait_for_file("cap.dat", lambda content: content is not None and len(content) == 12,
                              "the last 12 bytes in the capture file")
        # The bytes themselves are written by the timer within 10 s; the
        # rotations at once, so the quiet period's event brings them all.
        quiet = self.exporter.wait_for(lambda s: value(s, "sorvel_quiet") == 1, "the line quiet")
        self.assertEqual(value(quiet, "sorvel_captured_bytes_total"), len(sent))
        self.assertEqual(value(quiet, "sorvel_rotations_total"), 5)
        self.assertEqual(value(quiet, "sorvel_archive_bytes"), 500)
        self.assertLessEqual(abs(value(quiet, "sorvel_last_byte_timestamp_seconds") - time.time()), 30)
        for kind in ("break", "framing", "parity", "overrun", "overflow"):
            self.assertEqual(value(quiet, "sorvel_line_errors_total", kind=kind), 0, kind)
        self.assertEqual(quiet.get(("node_textfile_scrape_error", frozenset())), 0)

        self.assertEqual(value(quiet, "sorvel_marks_total", mark="panic"), 0)
        line.send(b"Kernel panic - not syncing\n")
        marked = self.exporter.wait_for(lambda s: value(s, "sorvel_marks_total", mark="panic") == 1,
                                        "the mark counted")
        self.assertEqual(value(marked, "sorvel_marks_total", mark="boot"), 0)

        line.unplug()  # a hang-up: 57
        down = self.exporter.wait_for(lambda s: value(s, "sorvel_errors_total", code="57") is not None,
                                      "the hang-up counted")
        self.assertEqual(value(down, "sorvel_line_up"), 0)
        session.signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(sorted(os.listdir(self.textfiles)), ["x.prom"], "a temporary name left behind")
        with open(metrics, encoding="utf-8") as text:
            self.assertTrue(text.read().endswith("\n"))

    def test_a_metrics_file_that_is_the_capture_file_is_refused_at_start(self):
        line = harness.SerialLine()
        self.addCleanup(line.close)
        session = self.start_headless(
            ["--no-screen", "--file", "cap.dat", "--line", LINE, "--com1", line.path, "--metrics", "cap.dat"])
        self.assertEqual(session.wait_exit(), 2)
        self.assertIn("--metrics 'cap.dat' is the file of --file", session.stderr())


if __name__ == "__main__":
    harness.main()
