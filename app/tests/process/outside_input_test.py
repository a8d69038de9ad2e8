"""The desktop program as a process against what reaches it from outside:
a setup.json that is no small regular file, what stands at the names its
files are written through, what the views of earlier builds left on disk,
and the text of a router or of a setup link made to pass for log lines of
its own. The real `corvane-app` of
the bundle under an X server and a session bus of its own, in a network
namespace of its own (run_display_tests.sh), with the machinery of
app_test.py.

usage: outside_input_test.py BUNDLE"""
import http.server
import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

import app_test
from app_test import APP_ID, BEARERS, App, Desk, Router, Secret, Tray, until, written_secrets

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


# A page that keeps its address, and a word of its own, in the Cache API
# and in its local storage, and is kept in the HTTP cache.
KEEPING_PAGE = b"""<!doctype html><title>keeping</title><script>
const word = new URLSearchParams(location.search).get("word");
localStorage.setItem("address", location.href);
caches.open("pages").then(cache => Promise.all([cache.put("/word", new Response(word)),
                                                 cache.put("/address", new Response(location.href))]))
  .then(() => { document.title = "kept"; });
</script>"""


class KeepingPages:
    """The keeping page on a loopback port of its own."""

    def __init__(self, test, port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("content-type", "text/html")
                self.send_header("cache-control", "max-age=86400")
                self.send_header("content-length", str(len(KEEPING_PAGE)))
                self.end_headers()
                self.wfile.write(KEEPING_PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.stop)

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


def webkit_processes(pid):
    """The WebKit processes among the descendants of `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found = []
    for child in parents:
        above = child
        for _ in range(64):
            above = parents.get(above, 0)
            if above in (0, 1, pid):
                break
        if above != pid:
            continue
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0]).decode(errors="replace")
        except OSError:
            continue
        if program.startswith("WebKit"):
            found.append(program)
    return sorted(found)


def files_holding(root, text):
    return [path for path, _ in written_secrets([root], [text])]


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

    def test_what_earlier_views_left_of_the_cloud_and_the_bearer_goes_at_a_start_before_any_webkit_runs(self):
        desk = Desk(self, "stores")
        bearer = "brr-stored-by-an-earlier-build"
        router = "http://127.0.0.1:9"
        Secret.password_store_sync(BEARERS, {"service": APP_ID, "account": router}, Secret.COLLECTION_DEFAULT,
                                   "the test's bearer", bearer, None)
        self.addCleanup(Secret.password_clear_sync, BEARERS, {"service": APP_ID, "account": router}, None)
        cloud = KeepingPages(self)
        # The host's own page, on the port the program takes here.
        host = KeepingPages(self, 4517)
        earlier = subprocess.run(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "earlier_cache.py"),
             f"{cloud.base}/p/prj_a/obj_b?word=the-clouds-own#token={bearer}",
             f"{host.base}/p/prj_a?word=kept-by-the-hosts-page"],
            env=desk.env, capture_output=True, timeout=90)
        self.assertEqual(earlier.returncode, 0, earlier.stderr)
        host.stop()
        cache = os.path.join(desk.env["XDG_CACHE_HOME"], "corvane-app")
        data = os.path.join(desk.env["XDG_DATA_HOME"], "corvane-app")
        stores = os.path.join(cache, "CacheStorage")
        # What the earlier build left: the bearer in a Cache API record, the
        # host's page's word in one of its own.
        self.assertTrue(files_holding(stores, bearer))
        self.assertTrue(files_holding(stores, "the-clouds-own"))
        kept = files_holding(stores, "kept-by-the-hosts-page")
        self.assertTrue(kept)
        self.assertTrue(os.path.isdir(os.path.join(cache, "WebKitCache")))
        local = os.path.join(data, "localstorage")
        clouds = f"http_127.0.0.1_{cloud.server.server_address[1]}.localstorage"
        self.assertTrue(os.path.exists(os.path.join(local, clouds)))

        desk.env.update(CORVANE_ROUTER_URL=router, CORVANE_CLOUD_URL=cloud.base + "/")
        app = App(self, desk)
        self.assertEqual(app.serving(), 4517)
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        until(lambda: tray.lines()[1] == "Signed in (disabled)", what="the signed-in session")
        with self.subTest("no WebKit process runs before a window opens"):
            self.assertEqual(webkit_processes(app.process.pid), [])
        with self.subTest("what the cloud's page kept and what held the bearer are gone"):
            self.assertEqual(written_secrets([cache, data], [bearer, "the-clouds-own"]), [])
            self.assertFalse(os.path.exists(os.path.join(cache, "WebKitCache")))
            self.assertEqual([name for name in os.listdir(local) if name.startswith(clouds)], [])
        with self.subTest("the host's own page keeps its data"):
            self.assertEqual(files_holding(stores, "kept-by-the-hosts-page"), kept)
            self.assertTrue(os.path.exists(os.path.join(local, "http_127.0.0.1_4517.localstorage")))

        # The window brings WebKit up.
        tray.press("Open Corvane")
        app.logged(r"the page's title changed window=main")
        until(lambda: "WebKitNetworkProcess" in webkit_processes(app.process.pid), what="WebKit's network process")
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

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
