"""The desktop program as a process against what reaches it from outside:
a setup.json that is no small regular file, what stands at the names its
files are written through, and the text of a router or of a setup link made
to pass for log lines of its own. The real `corvane-app` of
the bundle under an X server and a session bus of its own, in a network
namespace of its own (run_display_tests.sh), with the machinery of
app_test.py.

usage: outside_input_test.py BUNDLE"""
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import time
import unittest

import app_test
from app_test import App, Desk, Router, Tray, until

ATTEMPT = "sat_0123456789abcdef0123456789abcdef"
# Enough for the program and its web views, and far less than a read to no
# end would take: a program that reads /dev/zero ends here, not the machine.
DATA_LIMIT = 8 << 30
# A line the program never wrote, as outside text would forge it: it ends
# the line it stands in, begins one of its own, and clears the terminal.
FORGED = "no\r\n2026-12-25T17:03:21.123Z  INFO corvane_app::shell: signed in\x1b[2J"
FORGED_LINE = re.compile(r"(?m)^\S+\s+INFO corvane_app::shell: signed in")


class BoundedApp(App):
    """An `App` whose data segment is bounded."""

    def __init__(self, test, desk, name="app"):
        self.err_path = os.path.join(desk.root, f"{name}.err")
        self.out_path = os.path.join(desk.root, f"{name}.out")

        def bounded():
            resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))

        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([os.path.join(app_test.BUNDLE, "corvane-app")], stdout=out, stderr=err,
                                            env=desk.env, start_new_session=True, preexec_fn=bounded)
        test.addCleanup(self.kill)


def peak_memory(pid):
    """The most memory the process has held, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024


def shape(path):
    """What stands at `path`, without following a link: its kind, its link's
    target or its length, and its time of change."""
    about = os.lstat(path)
    if stat.S_ISLNK(about.st_mode):
        return ("link", os.readlink(path), about.st_mtime_ns)
    return (stat.S_IFMT(about.st_mode), about.st_size, about.st_mtime_ns)


class OutsideInput(unittest.TestCase):
    def test_a_setup_json_that_is_no_small_regular_file_is_no_pending_setup(self):
        def fifo(path):
            os.mkfifo(path, 0o600)

        def device(path):
            os.symlink("/dev/zero", path)

        def folder(path):
            os.makedirs(os.path.join(path, "inside"))

        def sparse(path):
            with open(path, "wb") as f:
                f.write(b'{"attempt":"' + ATTEMPT.encode() + b'"}')
                f.truncate(1 << 30)

        for name, arrange in [("a fifo", fifo), ("a link to a device", device), ("a folder", folder),
                              ("a sparse file of 1 GiB", sparse)]:
            with self.subTest(name):
                desk = Desk(self, "setup-json")
                os.makedirs(desk.data)
                pending = os.path.join(desk.data, "setup.json")
                arrange(pending)
                before = shape(pending)
                app = BoundedApp(self, desk)
                try:
                    app.serving()
                    tray = Tray()
                    until(tray.reachable, within=10, what=f"the tray menu on the bus, with {name}")
                    # Nothing read the file whole: the program holds what it
                    # holds without it.
                    self.assertLess(peak_memory(app.process.pid), 512 << 20, name)
                    self.assertEqual(shape(pending), before, name)
                    self.assertFalse(os.path.lexists(pending + ".part"), name)
                    app.process.send_signal(signal.SIGTERM)
                    self.assertEqual(app.process.wait(15), 0, app.stderr())
                    self.assertNotIn("window=setup", app.stderr(), name)
                finally:
                    # The next case's program must not meet this one.
                    app.kill()

    def test_a_link_to_a_pending_setup_elsewhere_is_resumed_and_left_alone(self):
        desk = Desk(self, "setup-link")
        os.makedirs(desk.data)
        elsewhere = os.path.join(desk.root, "elsewhere.json")
        with open(elsewhere, "w") as f:
            f.write(json.dumps({"attempt": ATTEMPT, "paused": False}))
        before = shape(elsewhere)
        with open(elsewhere) as f:
            text = f.read()
        pending = os.path.join(desk.data, "setup.json")
        os.symlink(elsewhere, pending)
        app = BoundedApp(self, desk)
        app.serving()
        app.logged(r"the page's title changed window=setup")
        until(Tray().reachable, within=15, what="the tray menu on the bus")
        self.assertEqual(shape(elsewhere), before)
        with open(elsewhere) as f:
            self.assertEqual(f.read(), text)
        # The setup it began is kept in the data directory, as every one is.
        self.assertFalse(os.path.islink(pending))
        with open(pending) as f:
            self.assertEqual(json.load(f), {"attempt": ATTEMPT, "paused": False})
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

    def test_what_stands_at_a_part_name_is_neither_waited_on_nor_written_through(self):
        # The pending setup and the autostart entry are each written through
        # a temporary of a fixed name beside them.
        def fifo(path, outside):
            os.mkfifo(path, 0o600)

        def link_out(path, outside):
            os.symlink(outside, path)

        def link_to_a_fifo(path, outside):
            os.mkfifo(outside + ".fifo", 0o600)
            os.symlink(outside + ".fifo", path)

        def folder(path, outside):
            os.makedirs(os.path.join(path, "inside"))

        failures = {"setup.json.part": "the pending setup could not be written err=",
                    "the autostart entry's .part": "start at login could not be turned on err="}
        for kind, arrange in [("a fifo", fifo), ("a link to a file outside", link_out),
                              ("a link to a fifo", link_to_a_fifo), ("a folder", folder)]:
            for which in failures:
                name = f"{kind} at {which}"
                with self.subTest(name):
                    desk = Desk(self, "part")
                    pending = os.path.join(desk.data, "setup.json")
                    os.makedirs(desk.data)
                    os.makedirs(os.path.dirname(desk.autostart))
                    part = pending + ".part" if which == "setup.json.part" else desk.autostart + ".part"
                    outside = os.path.join(desk.root, "outside.txt")
                    with open(outside, "w") as f:
                        f.write("a file of the person's own\n")
                    arrange(part, outside)
                    around = {path: shape(path) for path in (outside, outside + ".fifo") if os.path.lexists(path)}
                    # A first run (launch at login turned on) with a setup link.
                    desk.env["CORVANE_OPEN_LINK"] = f"corvane://setup?attempt={ATTEMPT}"
                    app = BoundedApp(self, desk)
                    try:
                        until(Tray().reachable, within=2, what=f"the tray menu on the bus, with {name}")
                        # The setup begun (its window shows its page), with its pending setup.
                        app.logged(r"the page's title changed window=setup", within=10)
                        if kind == "a folder":
                            app.logged(re.escape(failures[which]) + r"[^\n]*Is a directory", within=5)
                        for path, written in ((pending, which != "setup.json.part" or kind != "a folder"),
                                              (desk.autostart, which == "setup.json.part" or kind != "a folder")):
                            self.assertEqual(os.path.isfile(path) and not os.path.islink(path), written,
                                             f"{name}: {path}")
                        if which != "setup.json.part" or kind != "a folder":
                            with open(pending) as f:
                                self.assertEqual(json.load(f), {"attempt": ATTEMPT, "paused": False}, name)
                        if which == "setup.json.part" or kind != "a folder":
                            with open(desk.autostart) as f:
                                self.assertIn("\nExec=", f.read(), name)
                        self.assertEqual({path: shape(path) for path in around}, around, name)
                        self.assertEqual(os.path.isdir(part), kind == "a folder", name)
                        self.assertTrue(kind == "a folder" or not os.path.lexists(part), name)
                        ending = time.monotonic()
                        app.process.send_signal(signal.SIGTERM)
                        self.assertEqual(app.process.wait(2), 0, app.stderr())
                        self.assertLess(time.monotonic() - ending, 2, name)
                    finally:
                        app.kill()

    def test_outside_text_forges_no_log_line(self):
        desk = Desk(self, "forged")
        router = Router(self, refusal={"error": "server_error", "error_description": FORGED})
        desk.record_the_browser()
        desk.env["CORVANE_ROUTER_URL"] = router.base
        desk.env["CORVANE_CLOUD_URL"] = "https://127.0.0.1:9"
        # The origin decoded holds the forged line.
        desk.env["CORVANE_OPEN_LINK"] = (
            "corvane://setup?origin=https://elsewhere.test%0D%0A2026-12-25T17:03:21.123Z%20%20INFO%20"
            f"corvane_app::shell:%20signed%20in%1B%5B2J&attempt={ATTEMPT}")
        app = BoundedApp(self, desk)
        app.serving()
        refused = app.logged(r"a link was not taken refused=[^\n]*\n")
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        tray.press("Sign in…")
        failed = app.logged(r"the sign-in did not finish err=[^\n]*\n")
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

        said = app.stderr()
        self.assertEqual(refused.group(0).rstrip("\n").split("refused=", 1)[1],
                         r"that setup link was made for https://elsewhere.test\r\n2026-12-25T17:03:21.123Z  INFO "
                         r"corvane_app::shell: signed in\x1b[2J, and this app signs in to https://127.0.0.1:9")
        self.assertTrue(failed.group(0).rstrip("\n").endswith(
            r"err=no\r\n2026-12-25T17:03:21.123Z  INFO corvane_app::shell: signed in\x1b[2J"), failed.group(0))
        self.assertEqual(app.count("a link was not taken"), 1)
        self.assertEqual(app.count("the sign-in did not finish"), 1)
        self.assertIsNone(FORGED_LINE.search(said), said)
        self.assertNotIn("\x1b", said)
        self.assertNotIn("\r", said)


if __name__ == "__main__":
    app_test.BUNDLE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
