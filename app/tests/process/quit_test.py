"""The program's end while something it waits for never answers: the real
`corvane-app` of the bundle, with its main window open (so that WebKit's
processes run), is sent the termination signal while a `git` it started, a
router it asked or the keychain it reads hangs. Each time it ends within 6 s
(the end's bounds: 5 s for its own work and the host, 1 s for its tasks), and
none of its WebKit processes is left 2 s later.

Run as app_test.py is (run_display_tests.sh). With `--rounds N` it quits the
program N times, going round the three hangs, and prints each time it took
(a measurement, not a test).

usage: quit_test.py BUNDLE [--rounds N]"""
import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from gi.repository import Gio, GLib

import app_test
from app_test import BEARERS, App, Desk, Tray, processes_of, send_all, until
from gi.repository import Secret

BOUND = 6.0
WEBKIT_GONE = 2.0


def webkit_processes(home):
    found = []
    for pid in processes_of(home):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKit" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class SilentRouter:
    """A router that takes every request and never answers it."""

    def __init__(self, test):
        import http.server
        self.asked = threading.Event()
        self.done = threading.Event()
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                router.asked.set()
                router.done.wait(120)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        test.addCleanup(self.done.set)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"


class SilentKeychain:
    """A session bus of its own on which the Secret Service's name is owned by
    a connection that drops every call made to it, unanswered."""

    def __init__(self, test, root):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True, start_new_session=True)
        test.addCleanup(lambda: (self.daemon.kill(), self.daemon.wait()))
        self.address = self.daemon.stdout.readline().strip()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.owner = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
        self.calls = 0

        def drop(connection, message, incoming):
            if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
                self.calls += 1
                return None
            return message

        self.owner.add_filter(drop)
        self.owner.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), None, Gio.DBusCallFlags.NONE,
                             5000, None)
        test.addCleanup(self.owner.close_sync, None)
        self.client = Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)
        test.addCleanup(self.client.close_sync, None)

    def tray(self):
        tray = Tray.__new__(Tray)
        tray.bus = self.client
        return tray


class Quitting(unittest.TestCase):
    def quit_while(self, desk, app, tray):
        """Opens the main window, sends the termination signal and answers how
        long the program took to end."""
        until(lambda: tray.reachable() and "Open Corvane" in tray.lines(), what="the tray menu on the bus")
        tray.press("Open Corvane")
        app.logged(r"the page's title changed window=main")
        until(lambda: webkit_processes(desk.home), what="WebKit's processes")
        sent = time.monotonic()
        app.process.send_signal(signal.SIGTERM)
        try:
            app.process.wait(BOUND + 10)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - sent
        self.assertLess(took, BOUND, app.stderr())
        # What hangs is the program's own waiting, not a failure of its end.
        self.assertEqual(app.process.returncode, 0, app.stderr())
        time.sleep(WEBKIT_GONE)
        self.assertEqual(webkit_processes(desk.home), [], app.stderr())
        return took

    def cleaned(self, desk):
        # What the program started and left to its limit (a stand-in), ended
        # by the test that made it.
        def end():
            for pid in processes_of(desk.home):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.addCleanup(end)

    def a_git_that_never_returns(self):
        desk = Desk(self, "git")
        self.cleaned(desk)
        bin_dir = os.path.join(desk.root, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(desk.root, "git-calls")
        with open(os.path.join(bin_dir, "git"), "w") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >> {calls}\nexec sleep 3600\n")
        os.chmod(os.path.join(bin_dir, "git"), 0o755)
        # Signed in, with a cloud to offer lends from: the menu looks up each
        # folder's remote.
        router = "http://127.0.0.1:9"
        Secret.password_store_sync(BEARERS, {"service": app_test.APP_ID, "account": router},
                                   Secret.COLLECTION_DEFAULT, "bearer", "bearer-kept", None)
        desk.env.update(PATH=bin_dir + os.pathsep + desk.env["PATH"], CORVANE_ROUTER_URL=router,
                        CORVANE_CLOUD_URL="http://127.0.0.1:9")
        app = App(self, desk)
        port = app.serving()
        folder = desk.folder("lent")
        asyncio.run(send_all(port, [{"type": "create_project", "name": "lent", "folder": folder}]))
        until(lambda: os.path.exists(calls), what="a git run")
        took = self.quit_while(desk, app, Tray())
        # The menu's own look-up was among the runs the end found hanging.
        self.assertIn("the app's blocking work did not end in time", app.stderr())
        return took

    def a_router_that_never_answers(self):
        desk = Desk(self, "router")
        router = SilentRouter(self)
        desk.env["CORVANE_ROUTER_URL"] = router.base
        app = App(self, desk)
        app.serving()
        tray = Tray()
        until(lambda: tray.reachable() and "Sign in…" in tray.lines(), what="Sign in… in the menu")
        tray.press("Sign in…")
        self.assertTrue(router.asked.wait(20), "the router was asked")
        return self.quit_while(desk, app, tray)

    def a_keychain_that_never_answers(self):
        desk = Desk(self, "keychain")
        keychain = SilentKeychain(self, desk.root)
        desk.env.update(DBUS_SESSION_BUS_ADDRESS=keychain.address, CORVANE_ROUTER_URL="http://127.0.0.1:9")
        app = App(self, desk)
        app.logged("the keychain did not answer in time; no sign-in is resumed")
        self.assertGreater(keychain.calls, 0)
        return self.quit_while(desk, app, keychain.tray())

    def test_quit_while_git_hangs(self):
        self.took = self.a_git_that_never_returns()

    def test_quit_while_the_router_hangs(self):
        self.took = self.a_router_that_never_answers()

    def test_quit_while_the_keychain_hangs(self):
        self.took = self.a_keychain_that_never_answers()


def rounds(count):
    """Quits the program `count` times, going round the hangs; prints each time."""
    names = ["test_quit_while_git_hangs", "test_quit_while_the_router_hangs", "test_quit_while_the_keychain_hangs"]
    taken = []
    for i in range(count):
        name = names[i % len(names)]
        case = Quitting(name)
        result = unittest.TestResult()
        case.run(result)
        took = getattr(case, "took", None)
        ok = result.wasSuccessful() and took is not None
        shown = f"{took:5.2f} s" if took is not None else "  -    "
        print(f"{i + 1:2d} {name:36s} {shown} {'ok' if ok else 'FAILED'}", flush=True)
        for _, trace in result.failures + result.errors:
            print(trace, flush=True)
        taken.append((took, ok))
    good = [took for took, ok in taken if ok]
    print(f"{len(good)} of {count} ended within {BOUND} s" + (f"; slowest {max(good):.2f} s" if good else ""))
    return len(good) == count


if __name__ == "__main__":
    app_test.BUNDLE = os.path.abspath(sys.argv[1])
    if len(sys.argv) >= 4 and sys.argv[2] == "--rounds":
        sys.exit(0 if rounds(int(sys.argv[3])) else 1)
    unittest.main(argv=sys.argv[:1], verbosity=2)
