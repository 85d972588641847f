#!/usr/bin/env python3
"""The package's maintainer scripts (packaging/prerm, postrm, postinst) in a
root of their own (DPKG_ROOT) with systemctl on PATH recording its calls: a
removal stops and disables every enabled sorvel@ instance and reloads
systemd, an upgrade stops nothing and restarts what runs, and with no
systemd running no call is made that needs one."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")

# Records each call, one line of its arguments; a disable removes the link as
# the real one does.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
if [ "$2" = disable ]; then rm -f "$DPKG_ROOT"/etc/systemd/system/*.wants/"$3"; fi
exit 0
"""


class MaintainerScripts(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sorvel-dpkg-root-")
        self.addCleanup(lambda: shutil.rmtree(self.root, ignore_errors=True))
        tools = os.path.join(self.root, "tools")
        os.mkdir(tools)
        fake = os.path.join(tools, "systemctl")
        with open(fake, "w") as script:
            script.write(FAKE_SYSTEMCTL)
        os.chmod(fake, stat.S_IRWXU)
        self.log = os.path.join(self.root, "systemctl.log")
        self.env = {"PATH": f"{tools}:/usr/bin:/bin", "DPKG_ROOT": self.root, "SYSTEMCTL_LOG": self.log}
        wants = os.path.join(self.root, "etc", "systemd", "system", "multi-user.target.wants")
        os.makedirs(wants)
        self.links = []
        for instance in ("sorvel@ttyUSB0.service", "sorvel@dev-serial-by\\x2did-usb\\x2dA1.service"):
            link = os.path.join(wants, instance)
            os.symlink("/lib/systemd/system/sorvel@.service", link)
            self.links.append(link)
        # Another package's unit stays enabled.
        os.symlink("/lib/systemd/system/other.service", os.path.join(wants, "other.service"))

    def systemd_running(self):
        os.makedirs(os.path.join(self.root, "run", "systemd", "system"))

    def run_script(self, name, *args):
        done = subprocess.run(["sh", os.path.join(PACKAGING, name), *args], env=self.env,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, f"{name} {' '.join(args)}: {done.stderr}")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return log.read().splitlines()

    def test_a_removal_stops_and_disables_every_instance_and_reloads_systemd(self):
        self.systemd_running()
        self.run_script("prerm", "remove")
        self.run_script("postrm", "remove")
        calls = self.calls()
        self.assertEqual(calls[0], "--system stop sorvel@*.service")
        self.assertEqual(sorted(calls[1:3]), sorted(f"--system disable {os.path.basename(link)}" for link in self.links))
        self.assertEqual(calls[3:], ["--system daemon-reload"])
        for link in self.links:
            self.assertFalse(os.path.lexists(link), f"{link} still enabled")
        self.assertTrue(os.path.lexists(os.path.join(os.path.dirname(self.links[0]), "other.service")))

    def test_without_a_running_systemd_the_instances_are_still_disabled(self):
        self.run_script("prerm", "remove")
        self.run_script("postrm", "purge")
        calls = self.calls()
        self.assertFalse(any(" stop " in f" {call} " or "daemon-reload" in call for call in calls), calls)
        for link in self.links:
            self.assertFalse(os.path.lexists(link), f"{link} still enabled")

    def test_an_upgrade_leaves_the_instances_enabled_and_restarts_those_running(self):
        self.systemd_running()
        self.run_script("prerm", "upgrade", "1.0.0")
        self.assertEqual(self.calls(), [], "an upgrade's prerm stops or disables nothing")
        for link in self.links:
            self.assertTrue(os.path.lexists(link))
        # postinst's adduser part needs root and a real system: only its
        # systemd part runs here, with getent answering that the user exists.
        tools = self.env["PATH"].split(":")[0]
        with open(os.path.join(tools, "getent"), "w") as getent:
            getent.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "getent"), stat.S_IRWXU)
        self.run_script("postinst", "configure", "1.0.0")
        self.assertEqual(self.calls(), ["--system daemon-reload", "--system try-restart sorvel@*.service"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
