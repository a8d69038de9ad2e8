"""The program's end while something it waits for never answers: the real
`corvane-app` of the bundle, with its main window open (so that WebKit's
processes run), is sent the termination signal while a `git` it started, a
router it asked or the keychain it reads hangs, while the folder chooser
stands open, while the keychain hangs in the save of a sign-in's bearer, and
while the cloud holds a setup's claim unanswered. Each time it ends within
6 s (the end's bounds: 5 s for its own work and the host, 1 s for the rest)
with status 0, and none of its WebKit processes is left 2 s later.

Run as app_test.py is (run_display_tests.sh). With `--rounds N` it quits the
program N times, going round the hangs, and prints each time it took (a
measurement, not a test).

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
from app_test import BEARERS, App, Desk, Tray, processes_of, send_all, until, xdotool
from cloud_fixtures import agent_on_path, setup_link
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

        self.base = app_test.serve_on_loopback(test, Handler)
        test.addCleanup(self.done.set)


class GrantingRouter:
    """A router whose first poll gets a token; `granting` runs just before
    that answer goes out."""

    def __init__(self, test, granting):
        import http.server
        self.granted = threading.Event()
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.path == "/device/code":
                    body = {"device_code": "dev-secret", "user_code": "WDJB-MJHT",
                            "verification_uri": "https://router.test/device", "interval": 1}
                else:
                    granting()
                    router.granted.set()
                    body = {"access_token": "bearer-issued", "token_type": "Bearer"}
                app_test.answer_json(self, 200, body)

            def log_message(self, *args):
                pass

        self.base = app_test.serve_on_loopback(test, Handler)


class HoldingCloud:
    """The cloud's setup attempts: the face of one attempt of claude, and a
    claim that is taken and never answered."""

    def __init__(self, test, attempt):
        import http.server
        self.claimed = threading.Event()
        self.done = threading.Event()
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path != f"/api/setup/attempts/{attempt}":
                    self.send_error(404)
                    return
                app_test.answer_json(self, 200, {"id": attempt, "runtime": "claude", "state": "open",
                                                 "expired": False})

            def do_POST(self):
                if self.path == f"/api/setup/attempts/{attempt}/claim":
                    cloud.claimed.set()
                cloud.done.wait(120)

            def log_message(self, *args):
                pass

        self.base = app_test.serve_on_loopback(test, Handler)
        test.addCleanup(self.done.set)


def the_keyring():
    """The pid of the process that serves the session's Secret Service."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", GLib.Variant("(s)", ("org.freedesktop.secrets",)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
    return answer.unpack()[0]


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

    def a_chooser_left_open(self):
        desk = Desk(self, "chooser")
        app = App(self, desk)
        app.serving()
        tray = Tray()
        until(lambda: tray.reachable() and "Folders >" in tray.lines(), what="the tray menu on the bus")
        tray.press("Add a folder…", tray.submenu("Folders"))
        until(lambda: xdotool("search", "--onlyvisible", "--name", "^Add a folder$").stdout.split(),
              what="the chooser")
        return self.quit_while(desk, app, tray)

    def a_keychain_that_stops_in_a_save(self):
        desk = Desk(self, "keychain-save")
        keyring = the_keyring()
        stopped = threading.Event()

        def stop_the_keyring():
            os.kill(keyring, signal.SIGSTOP)
            stopped.set()

        def go_on():
            if stopped.is_set():
                os.kill(keyring, signal.SIGCONT)
        self.addCleanup(go_on)
        # The keychain stops as the router grants the token: the save of the
        # bearer that follows finds it stopped. The start-up's read had its
        # answer before.
        router = GrantingRouter(self, stop_the_keyring)
        desk.env["CORVANE_ROUTER_URL"] = router.base
        desk.record_the_browser()
        app = App(self, desk)
        app.serving()
        tray = Tray()
        until(lambda: tray.reachable() and "Sign in…" in tray.lines(), what="Sign in… in the menu")
        tray.press("Sign in…")
        self.assertTrue(router.granted.wait(20), "the token was granted")
        time.sleep(1.5)
        said = app.stderr()
        self.assertNotIn("the keychain did not answer in time", said)
        self.assertNotRegex(said, r"(?m)corvane_app::shell: signed in$")
        self.assertNotIn("the sign-in could not be kept", said)
        return self.quit_while(desk, app, tray)

    def a_claim_the_cloud_holds(self):
        desk = Desk(self, "claim")
        self.cleaned(desk)
        attempt = "sat_" + "a" * 32
        cloud = HoldingCloud(self, attempt)
        router = "http://127.0.0.1:9"
        Secret.password_store_sync(BEARERS, {"service": app_test.APP_ID, "account": router},
                                   Secret.COLLECTION_DEFAULT, "bearer", "bearer-kept", None)
        desk.env.update(CORVANE_ROUTER_URL=router, CORVANE_CLOUD_URL=cloud.base,
                        PATH=agent_on_path(desk.root) + os.pathsep + desk.env["PATH"],
                        CORVANE_OPEN_LINK=setup_link(cloud.base, attempt))
        app = App(self, desk)
        app.serving()
        self.assertTrue(cloud.claimed.wait(30), app.stderr())
        return self.quit_while(desk, app, Tray())

    def test_quit_while_git_hangs(self):
        self.took = self.a_git_that_never_returns()

    def test_quit_while_the_router_hangs(self):
        self.took = self.a_router_that_never_answers()

    def test_quit_while_the_keychain_hangs(self):
        self.took = self.a_keychain_that_never_answers()

    def test_quit_while_the_folder_chooser_is_open(self):
        self.took = self.a_chooser_left_open()

    def test_quit_while_the_keychain_hangs_in_a_sign_ins_save(self):
        self.took = self.a_keychain_that_stops_in_a_save()

    def test_quit_while_the_cloud_holds_a_setups_claim(self):
        self.took = self.a_claim_the_cloud_holds()


def rounds(count):
    """Quits the program `count` times, going round the hangs; prints each time."""
    names = ["test_quit_while_git_hangs", "test_quit_while_the_router_hangs", "test_quit_while_the_keychain_hangs",
             "test_quit_while_the_folder_chooser_is_open", "test_quit_while_the_keychain_hangs_in_a_sign_ins_save",
             "test_quit_while_the_cloud_holds_a_setups_claim"]
    taken = []
    for i in range(count):
        name = names[i % len(names)]
        case = Quitting(name)
        result = unittest.TestResult()
        case.run(result)
        took = getattr(case, "took", None)
        ok = result.wasSuccessful() and took is not None
        shown = f"{took:5.2f} s" if took is not None else "  -    "
        print(f"{i + 1:2d} {name:55s} {shown} {'ok' if ok else 'FAILED'}", flush=True)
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
