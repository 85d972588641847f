#!/usr/bin/env python3
"""Runs the installed unit's command line as the unit's user and group, as
systemd would (its User=, Group=, SupplementaryGroups=, UMask= and a state
directory of StateDirectoryMode= owned by them), on a pty standing in for
the adapter, and checks that a member of the unit's group reads the capture
while another user does not.

    scripts/unit-user-check.py [UNIT [START_SCRIPT]]

Root only (it changes user with setpriv); UNIT defaults to
/lib/systemd/system/sorvel@.service, START_SCRIPT to
/usr/libexec/sorvel/sorvel-service.  Exit status 0 when all holds, 1 with
the reason otherwise.
"""

import grp
import os
import pty
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

LINE = "COM1:9600,n,8,1"
SENT = b"logged as sorvel\x00\xff"
TIMEOUT = 10.0


def fail(reason):
    print(f"unit-user-check: {reason}", file=sys.stderr)
    sys.exit(1)


def as_user(user, group, groups, command):
    """The command under another identity, through setpriv (util-linux)."""
    return ["setpriv", f"--reuid={user}", f"--regid={group}", f"--groups={groups}", "--inh-caps=-all",
            *command]


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT
    while not predicate():
        if time.monotonic() >= deadline:
            fail(f"timed out after {TIMEOUT:g} s waiting for {what}")
        time.sleep(0.05)


def unit_settings(path):
    """The [Service] keys that decide who runs it and how it creates files."""
    wanted = {"User", "Group", "SupplementaryGroups", "UMask", "StateDirectoryMode", "DynamicUser"}
    found = {}
    with open(path) as unit:
        for line in unit:
            key, equals, value = line.strip().partition("=")
            if equals and key in wanted:
                found[key] = value
    for key in ("User", "Group", "UMask", "StateDirectoryMode"):
        if key not in found:
            fail(f"{path} sets no {key}=")
    if found.get("DynamicUser", "no") not in ("no", "false", "0"):
        fail(f"{path} has a dynamic user, whose state no group may enter")
    return found


def main():
    unit_path = sys.argv[1] if len(sys.argv) > 1 else "/lib/systemd/system/sorvel@.service"
    script = sys.argv[2] if len(sys.argv) > 2 else "/usr/libexec/sorvel/sorvel-service"
    if os.geteuid() != 0:
        fail("needs root to run the command line as the unit's user")
    unit = unit_settings(unit_path)
    user = pwd.getpwnam(unit["User"])
    group = grp.getgrnam(unit["Group"])
    if user.pw_gid != group.gr_gid:
        fail(f"the user {user.pw_name}'s primary group is not {group.gr_name}")
    supplementary = ",".join(unit.get("SupplementaryGroups", "").split()) or group.gr_name

    root = tempfile.mkdtemp(prefix="sorvel-unit-user-")
    master, slave = pty.openpty()
    process = None
    try:
        os.chmod(root, 0o755)
        # As StateDirectory=sorvel with StateDirectoryMode=0750 makes it.
        state = os.path.join(root, "state")
        os.mkdir(state)
        os.chown(state, user.pw_uid, group.gr_gid)
        os.chmod(state, int(unit["StateDirectoryMode"], 8))
        settings = os.path.join(root, "instance.conf")
        with open(settings, "w") as out:
            out.write(f"SORVEL_LINE={LINE}\n")
        # An adapter's node is root:dialout 0660.
        device = os.ttyname(slave)
        os.chown(device, 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(device, 0o660)
        capture = os.path.join(state, "instance.dat")

        command = ["sh", "-c", f'umask {unit["UMask"]} && exec "$@"', "sh", script, settings, capture,
                   device.lstrip("/")]
        argv = as_user(user.pw_name, group.gr_name, supplementary, command)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SORVEL_LINE": LINE}
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(capture) or process.poll() is not None, "the capture file")
        if process.poll() is not None:
            fail(f"the unit's command line ended with {process.returncode}: {process.stderr.read().decode()}")
        os.write(master, SENT)
        wait_for(lambda: os.path.getsize(capture) >= len(SENT), "the bytes in the capture file")
        process.send_signal(signal.SIGTERM)
        if process.wait(TIMEOUT) != 0:
            fail(f"SIGTERM ended it with {process.returncode}: {process.stderr.read().decode()}")

        info = os.stat(capture)
        mode = stat.S_IMODE(info.st_mode)
        if (info.st_uid, info.st_gid) != (user.pw_uid, group.gr_gid):
            fail(f"the capture belongs to {info.st_uid}:{info.st_gid}, not {user.pw_name}:{group.gr_name}")
        if mode != 0o640:
            fail(f"the capture's mode is {mode:04o}, not 0640")
        member = as_user("nobody", "nogroup", group.gr_name, ["cat", capture])
        read = subprocess.run(member, capture_output=True, timeout=TIMEOUT)
        if read.returncode != 0 or read.stdout != SENT:
            fail(f"a member of group {group.gr_name} cannot read the capture: {read.stderr.decode().strip()}")
        stranger = as_user("nobody", "nogroup", "nogroup", ["cat", capture])
        if subprocess.run(stranger, capture_output=True, timeout=TIMEOUT).returncode == 0:
            fail(f"a user outside group {group.gr_name} reads the capture")
        print(f"unit-user-check: as {user.pw_name}:{group.gr_name} (+{supplementary}, umask {unit['UMask']}) "
              f"the unit's command line captures into a {mode:04o} file that group {group.gr_name} "
              "reads and others do not")
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
        os.close(slave)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
