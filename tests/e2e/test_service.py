"""The service's start script: the unit's instance named as a device (a name
in /dev, or a path such as /dev/serial/by-id/...), the program's options from
SORVEL_OPTIONS split into words without a shell, every speed in SORVEL_LINE,
and the settings file that is missing, empty, sets nothing or gives an option
the unit sets itself refused with its reason and status 78."""

import os
import signal
import subprocess
import sys
import tempfile
import termios

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402

LINE = "COM1:9600,n,8,1"
NOT_CONFIGURED = 78


def service_script(test):
    script = os.environ.get("SORVEL_TEST_SERVICE_SCRIPT")
    if not script or not os.path.exists(script):
        harness.cannot_run(test, "the service's start script is not generated in this build")
    return script


def termios_speed(line):
    return line.settings()[4]


class ServiceInstance(harness.SorvelTestCase):

    def settings_file(self, text):
        directory = tempfile.mkdtemp(prefix="sorvel-settings-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", directory], check=False))
        path = os.path.join(directory, "instance.conf")
        with open(path, "w") as settings:
            settings.write(text)
        return path

    def test_an_instance_with_slashes_is_a_path_from_the_root_and_captures_there(self):
        script = service_script(self)
        # As udev links an adapter: a by-id name, a symbolic link to the node.
        root = tempfile.mkdtemp(prefix="sorvel-by-id-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root], check=False))
        by_id = os.path.join(root, "serial", "by-id")
        os.makedirs(by_id)
        device = self.pluggable_line(by_id, "usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0")
        line = device.plug()
        settings = self.settings_file(f"SORVEL_LINE={LINE}\n")
        # systemd-escape --path drops the leading slash; %I is the rest.
        instance = device.path.lstrip("/")
        session = self.start_headless([settings, "capture.dat", instance], env={"SORVEL_LINE": LINE},
                                      program=script)
        session.wait_for_journal(
            lambda events: any(e.get("event") == "capture" for e in events), "the first capture pass")
        start = next(e for e in session.journal() if e[1].get("event") == "start")[1]
        self.assertEqual(start.get("com1"), device.path)
        self.assertEqual(start.get("line"), LINE)
        line.send(b"by-id\x00\xff")
        session.wait_for_file("capture.dat", lambda content: content == b"by-id\x00\xff", "the captured bytes")
        session.signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(line.output(), b"", "the program sent bytes onto the serial line")

    def test_an_instance_without_a_slash_is_a_name_in_dev(self):
        script = service_script(self)
        settings = self.settings_file(f"SORVEL_LINE={LINE}\n")
        name = f"sorvel-test-absent-{os.getpid()}"
        session = self.start_headless([settings, "capture.dat", name], env={"SORVEL_LINE": LINE},
                                      program=script)
        events = session.wait_for_journal(
            lambda events: any(e.get("event") == "start" for e in events), "the start line")
        start = next(e for e in events if e.get("event") == "start")
        self.assertEqual(start.get("com1"), f"/dev/{name}")
        session.signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0)

    def test_options_from_the_settings_reach_the_program_as_words_without_a_shell(self):
        script = service_script(self)
        line = harness.SerialLine()
        self.addCleanup(line.close)
        # As systemd hands them over from SORVEL_LINE=... and SORVEL_OPTIONS="...":
        # a speed past 9600, and options with a word a shell would glob.
        env = {"SORVEL_LINE": "COM1:115200,n,8,1",
               "SORVEL_OPTIONS": "--timing  --rotate 100\t--high-speed --compress --keep-age 30d --events ev*.log"}
        settings = self.settings_file("".join(f"{k}={v}\n" for k, v in env.items()))

        def place_decoy(session):
            with open(session.path("events.log"), "w"):
                pass  # what ev*.log would have become through a shell

        session = self.start_headless([settings, "capture.dat", line.path], env=env, setup=place_decoy,
                                      program=script)
        session.wait_for_journal(
            lambda events: any(e.get("event") == "capture" for e in events), "the first capture pass")
        start = next(e for e in session.journal() if e[1].get("event") == "start")[1]
        self.assertEqual(start.get("line"), "COM1:115200,n,8,1")
        self.assertEqual(start.get("events"), "ev*.log", "the word was globbed")
        self.assertEqual(os.path.getsize(session.path("events.log")), 0)
        self.assertEqual(termios_speed(line), termios.B115200)
        sent = bytes(range(150))
        line.send(sent)
        session.wait_for_file("capture.dat", lambda content: content == sent[100:], "the bytes after the rotation")
        # One archive, plain or already compressed (both for a moment).
        archives = {name.removesuffix(".zst") for name in os.listdir(session.work)
                    if name.startswith("capture.dat.2") and ".timing" not in name}
        self.assertEqual(len(archives), 1, os.listdir(session.work))
        self.assertTrue(os.path.exists(session.path("capture.dat.timing")), "--timing did not reach the program")
        session.signal(signal.SIGTERM)
        self.assertEqual(session.wait_exit(), 0)
        self.assertTrue(os.path.getsize(session.path("ev*.log")) > 0, "the journal is not at its literal name")

    def test_settings_that_cannot_start_the_unit_give_their_reason_and_78(self):
        script = service_script(self)
        directory = tempfile.mkdtemp(prefix="sorvel-settings-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", directory], check=False))
        cases = [
            ("missing", None, {}, "does not exist"),
            ("empty", "", {}, "is empty"),
            ("only a comment", "# to do\n", {}, "sets no SORVEL_LINE"),
            ("an empty SORVEL_LINE", "SORVEL_LINE=\n", {"SORVEL_LINE": ""}, "sets no SORVEL_LINE"),
            ("a file of its own in the options", "SORVEL_LINE=COM1:9600,n,8,1\n",
             {"SORVEL_LINE": LINE, "SORVEL_OPTIONS": "--timing --file=/tmp/elsewhere.dat"},
             "may not hold --file=/tmp/elsewhere.dat"),
            ("a line of its own in the options", "SORVEL_LINE=COM1:9600,n,8,1\n",
             {"SORVEL_LINE": LINE, "SORVEL_OPTIONS": "-lCOM2:9600,n,8,1"}, "may not hold -lCOM2"),
        ]
        for name, text, env, reason in cases:
            with self.subTest(settings=name):
                path = os.path.join(directory, name.replace(" ", "-") + ".conf")
                if text is not None:
                    with open(path, "w") as settings:
                        settings.write(text)
                environment = {k: v for k, v in os.environ.items() if not k.startswith("SORVEL_")}
                environment.update(env)
                done = subprocess.run([script, path, os.path.join(directory, "capture.dat"), "ttyUSB0"],
                                      env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=harness.DEFAULT_TIMEOUT)
                self.assertEqual(done.returncode, NOT_CONFIGURED, done.stderr)
                self.assertIn(path, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertIn("/dev/ttyUSB0", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(directory, "capture.dat")),
                                 "nothing is captured without settings")


if __name__ == "__main__":
    harness.main()
