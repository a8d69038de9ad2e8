"""The desktop program as a process: the real `corvane-app` of the bundle, under
an X server and a session bus of its own, in a network namespace of its own
(run_display_tests.sh sets that up; the program takes port 4517 when it can).
Each test gives the program a home and a data directory of its own, reads its
tray menu over the session bus as a tray host would, presses items there,
and drives the folder chooser with xdotool.

usage: app_test.py BUNDLE ARTIFACTS DRAG_SOURCE"""
import asyncio
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import gi
import websockets
from gi.repository import Gio, GLib

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402

BUNDLE = ARTIFACTS = DRAG_SOURCE = None
APP_ID = "dev.corvane.Corvane"
MENU_PATH = "/org/ayatana/NotificationItem/dev_corvane_Corvane/Menu"
FIXTURE_WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")


def until(done, within=20, what="the condition"):
    """Polls `done` until it answers something true, for at most `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        answer = done()
        if answer:
            return answer
        time.sleep(0.05)
    raise AssertionError(f"{what} did not come within {within} s")


def healthz(port, timeout=2):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=timeout) as answer:
            return json.loads(answer.read())
    except OSError:
        return None


def processes_of(home):
    """The live processes whose environment has `home` as HOME: what a program
    run with it started, however far its children moved away from it."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if state != "Z" and f"HOME={home}".encode() in environment:
            found.append(int(entry))
    return found


def written_secrets(roots, secrets, skip=()):
    """Every regular file under `roots` (links not followed, nothing under
    `skip`) that holds one of `secrets` as it is, percent-encoded, or
    encoded as a form does, in UTF-8 or in UTF-16 (as WebKit keeps a page's
    storage): (path, secret) each."""
    forms = {}
    for secret in secrets:
        for form in {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret, safe="")}:
            for encoding in ("utf-8", "utf-16-le"):
                forms[form.encode(encoding)] = secret
    skipped = [os.path.realpath(path) for path in skip]
    found = []
    for root in roots:
        for folder, folders, files in os.walk(root):
            folders[:] = [name for name in folders if os.path.realpath(os.path.join(folder, name)) not in skipped]
            for name in files:
                path = os.path.join(folder, name)
                if os.path.realpath(path) in skipped or not os.path.isfile(path) or os.path.islink(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                found += [(path, secret) for form, secret in forms.items() if form in data]
    return sorted(set(found))


class Desk:
    """A home and a data directory, and the environment a person's session gives."""

    def __init__(self, test, name):
        self.root = tempfile.mkdtemp(prefix=f"corvane-{name}-")
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, ".corvane")
        self.config = os.path.join(self.home, ".config")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        self.env.update(HOME=self.home, CORVANE_HOME_DIR=self.home, XDG_CONFIG_HOME=self.config,
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        CORVANE_LOG="info,corvane_app=debug", CORVANE_WEB_DIR=FIXTURE_WEB)

    def folder(self, name):
        path = os.path.join(self.root, "folders", name)
        os.makedirs(path, exist_ok=True)
        return path

    @property
    def autostart(self):
        return os.path.join(self.config, "autostart", APP_ID + ".desktop")


    def record_the_browser(self):
        """Makes the session's handler of web addresses a recorder; the file
        it writes the addresses it is asked to open to."""
        opened = os.path.join(self.root, "browser.txt")
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications, exist_ok=True)
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(applications, "recording-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\n"
                    f"Exec=sh -c 'echo \"$1\" >> {opened}' sh %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
                    "x-scheme-handler/https=recording-browser.desktop\n")
        return opened


def answer_json(handler, status, body):
    """Answers the request `handler` holds with `body` as JSON."""
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("content-type", "application/json")
    handler.send_header("content-length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def serve_on_loopback(test, handler, port=0):
    """An HTTP server of `handler` on a loopback port, each request on a thread
    of its own, stopped when `test` ends; gives its base address."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)
    return f"http://127.0.0.1:{server.server_address[1]}"


class Router:
    """The account router's device flow on loopback: one code, then "pending"
    until the test grants the token; or, with `refusal`, that body (status
    400) to every ask for the token."""

    def __init__(self, test, refusal=None):
        self.granted = threading.Event()
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.path == "/device/code":
                    status, body = 200, {"device_code": "dev-secret", "user_code": "WDJB-MJHT",
                                         "verification_uri": "https://router.test/device",
                                         "verification_uri_complete": "https://router.test/device?code=WDJB-MJHT",
                                         "interval": 1}
                elif self.path == "/device/token" and refusal is not None:
                    status, body = 400, refusal
                elif self.path == "/device/token" and router.granted.is_set():
                    status, body = 200, {"access_token": "bearer-issued", "token_type": "Bearer"}
                else:
                    status, body = 400, {"error": "authorization_pending"}
                answer_json(self, status, body)

            def log_message(self, *args):
                pass

        self.base = serve_on_loopback(test, Handler)


# The keychain item of a router's bearer, as the program stores it.
BEARERS = Secret.Schema.new("dev.corvane.Bearer", Secret.SchemaFlags.NONE,
                            {"service": Secret.SchemaAttributeType.STRING,
                             "account": Secret.SchemaAttributeType.STRING})


class App:
    """One `corvane-app`, in a session of its own, stopped by its test."""

    def __init__(self, test, desk, name="app", args=(), env=None):
        self.err_path = os.path.join(desk.root, f"{name}.err")
        self.out_path = os.path.join(desk.root, f"{name}.out")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([os.path.join(BUNDLE, "corvane-app"), *args], stdout=out, stderr=err,
                                            env=env or desk.env, start_new_session=True)
        test.addCleanup(self.kill)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def logged(self, pattern, within=20):
        """The first match of `pattern` in the log, once it is there."""
        def found():
            if self.process.poll() is not None and not re.search(pattern, self.stderr()):
                raise AssertionError(f"the program ended: {self.stderr()}")
            return re.search(pattern, self.stderr())
        return until(found, within, f"the log line {pattern!r}")

    def count(self, pattern):
        return len(re.findall(pattern, self.stderr()))

    def port(self):
        return int(self.logged(r"the host is running in the app at=http://127\.0\.0\.1:(\d+)/").group(1))

    def serving(self):
        self.logged("workspace host listening")
        return self.port()

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)


class Tray:
    """The tray menu as a tray host reads it: over the session bus."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, method, args, types):
        answer = self.bus.call_sync(APP_ID, MENU_PATH, "com.canonical.dbusmenu", method,
                                    GLib.Variant(types, args), None, Gio.DBusCallFlags.NONE, 5000, None)
        return answer.unpack()

    def layout(self):
        """The menu's entries: (id, properties, children) each."""
        _, (_, _, children) = self.call("GetLayout", (0, -1, []), "(iias)")
        return children

    def lines(self, entries=None):
        """One line per entry, as the menu shows it."""
        lines = []
        for _, props, children in (self.layout() if entries is None else entries):
            if props.get("type") == "separator":
                lines.append("----")
                continue
            line = props.get("label", "")
            if props.get("enabled") is False:
                line += " (disabled)"
            if props.get("toggle-type") == "checkmark":
                line += " [x]" if props.get("toggle-state") == 1 else " [ ]"
            if props.get("children-display") == "submenu":
                line += " >"
            lines.append(line)
        return lines

    def submenu(self, label):
        for _, props, children in self.layout():
            if props.get("label") == label:
                return children
        raise AssertionError(f"no submenu {label}")

    def press(self, label, entries=None):
        for item, props, children in (self.layout() if entries is None else entries):
            if props.get("label") == label:
                self.call("Event", (item, "clicked", GLib.Variant("i", 0), 0), "(isvu)")
                return
        raise AssertionError(f"no item {label}")

    def reachable(self):
        try:
            self.layout()
            return True
        except GLib.Error:
            return False


class TrayHost:
    """A tray host's watcher on the session bus (org.kde.StatusNotifierWatcher),
    which takes the items that register and says a host is there."""

    XML = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>"""

    def __init__(self, test):
        self.items = []
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        ready = threading.Event()

        def serve():
            self.context.push_thread_default()
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
            exported = bus.register_object("/StatusNotifierWatcher", info, self.call, self.get, None)
            owned = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                                   lambda *_: ready.set(), None)
            self.loop.run()
            # The bus connection is the process's one: a later test's watcher takes them again.
            Gio.bus_unown_name(owned)
            bus.unregister_object(exported)

        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()
        if not ready.wait(10):
            raise AssertionError("the tray host's watcher did not take its name")
        test.addCleanup(lambda: (self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.loop.quit),
                                 self.thread.join(10)))

    def call(self, connection, sender, path, interface, method, args, invocation):
        self.items.append(args.unpack()[0])
        invocation.return_value(None)

    def get(self, connection, sender, path, interface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "RegisteredStatusNotifierItems": GLib.Variant("as", self.items),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]


def shown(path):
    """A screenshot of the screen at `path`, once it shows more than a blank
    page (a page's title may come before it is painted)."""
    def taken():
        subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
        return os.path.getsize(path) > 2000
    until(taken, within=10, what=f"something on the screen for {os.path.basename(path)}")


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)


async def send_all(port, messages, token=None):
    """Sends the messages over one canvas connection, after its greeting
    (with the host's token, when it has one)."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        hello = {"type": "hello", "protocol_version": "0"}
        if token:
            hello["token"] = token
        await ws.send(json.dumps(hello))
        while json.loads(await ws.recv())["type"] != "welcome":
            pass
        for message in messages:
            await ws.send(json.dumps(message))
        await ws.send(json.dumps({"type": "ping"}))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if json.loads(await asyncio.wait_for(ws.recv(), 30))["type"] == "pong":
                return


async def project_records(port):
    """(id, name, path) of every project the host serves, in its order, as a canvas client is greeted."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        await ws.send(json.dumps({"type": "hello", "protocol_version": "0"}))
        while True:
            message = json.loads(await ws.recv())
            if message["type"] == "welcome":
                return [(s["project"], s["project_record"].get("name"), s["project_record"].get("path"))
                        for s in message["snapshots"]]


class DesktopProgram(unittest.TestCase):
    def test_a_first_run_its_menu_its_windows_its_folders_and_its_ends(self):
        desk = Desk(self, "first")
        app = App(self, desk)
        port = app.serving()
        self.assertEqual(port, 4517)
        self.assertEqual(healthz(4517), {"protocol_version": "0", "projects": []})
        self.assertIn("serving on 127.0.0.1:4517", until(app.stdout, what="the announcement"))

        # The first run: the marker, and launch at login turned on (both
        # written once the host listens, the entry synced to the disk first).
        until(lambda: os.path.exists(desk.autostart), what="the autostart entry")
        with open(os.path.join(desk.data, "app-defaults")) as f:
            self.assertEqual(f.read(), "the app has applied its defaults on this machine\n")
        with open(desk.autostart) as f:
            self.assertIn(f'\nExec="{os.path.join(BUNDLE, "corvane-app")}"\n', f.read())

        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        self.assertEqual(tray.lines(), ["Open Corvane", "Sign in… (disabled)", "----", "Folders >", "----",
                                        "Start at login [x]", "Check for updates", "Settings…", "Quit"])
        self.assertEqual(tray.lines(tray.submenu("Folders")), ["Add a folder…"])

        # An update check at start, and one for each press of the menu's item:
        # a build without an update endpoint has nothing to check.
        nothing = r"this build has no update endpoint; nothing to check"
        app.logged(nothing)
        tray.press("Check for updates")
        until(lambda: app.count(nothing) == 2, what="a second update check")

        # Projects made by a canvas client appear in the host's order (with
        # the sample project the host makes for a first client).
        made = [desk.folder("zeta"), desk.folder("alpha")]
        asyncio.run(send_all(port, [{"type": "create_project", "name": os.path.basename(f), "folder": f}
                                    for f in made]))
        records = asyncio.run(project_records(port))
        self.assertEqual([path for _, _, path in records if path in made], made)
        names = [name for _, name, path in records if path]
        until(lambda: tray.lines(tray.submenu("Folders")) == names + ["----", "Add a folder…"],
              what=f"the folders {names} in the menu")
        ids = {name: project for project, name, _ in records}
        count = len(records)
        redrawn = app.count("the menu was redrawn")

        # The main window on the host's root, then on a folder's project.
        tray.press("Open Corvane")
        app.logged(rf"the page's title changed window=main title=fixture / projects={count}")
        shot = os.path.join(ARTIFACTS, "main-window.png")
        subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
        tray.press("alpha", tray.submenu("Folders"))
        app.logged(rf"title=fixture /p/{ids['alpha']} projects={count}")
        tray.press("zeta", tray.submenu("Folders"))
        app.logged(rf"title=fixture /p/{ids['zeta']} projects={count}")
        titles = app.count("the page's title changed")

        # A thousand host messages that change nothing the menu shows, then a
        # thousand among which one does: one rebuild in all, showing the new
        # folder. (A rebuild for nothing would show the folders before.)
        toggles = [{"type": "set_live_mode", "enabled": i % 2 == 0} for i in range(1000)]
        asyncio.run(send_all(port, toggles))
        asyncio.run(send_all(port, [{"type": "create_project", "name": "mid", "folder": desk.folder("mid")}]
                             + toggles[:999]))
        app.logged(rf"the menu was redrawn folders={len(names) + 1}")
        self.assertEqual(app.count("the menu was redrawn"), redrawn + 1, app.stderr())

        # A folder chosen in the real folder chooser.
        chosen = desk.folder("chosen by hand")
        tray.press("Add a folder…", tray.submenu("Folders"))
        chooser = until(lambda: xdotool("search", "--onlyvisible", "--name", "^Add a folder$").stdout.split(),
                        what="the chooser")
        # From the home folder (it opens on the recent files, where a typed
        # folder cannot be chosen), the folder's path typed and taken; again
        # while the chooser still stands, since keys that come before it is
        # ready to take them are lost.
        added = re.escape(f"a folder was added folder={chosen}")
        for attempt in range(6):
            if xdotool("search", "--onlyvisible", "--name", "^Add a folder$").stdout.split() != chooser:
                break
            xdotool("windowfocus", "--sync", chooser[0])
            xdotool("key", "--clearmodifiers", "alt+Home")
            xdotool("key", "--clearmodifiers", "ctrl+l")
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("type", "--delay", "5", chosen)
            xdotool("key", "Return")
            try:
                until(lambda: re.search(added, app.stderr()), within=5)
                break
            except AssertionError:
                pass
        app.logged(added, within=30)
        until(lambda: "chosen by hand" in tray.lines(tray.submenu("Folders")), what="the chosen folder in the menu")

        # Two folders and a file dragged from another program and dropped on
        # the main window: the folders are added in order, the file counted.
        dropped = [desk.folder("dropped one"), desk.folder("dropped two")]
        loose = os.path.join(desk.folder("loose"), "notes.txt")
        with open(loose, "w") as f:
            f.write("not a folder")
        source = subprocess.Popen([DRAG_SOURCE, "1100", "680", dropped[0], loose, dropped[1]],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (source.kill(), source.wait()))
        self.assertEqual(source.stdout.readline(), "ready\n")
        xdotool("mousemove", "--sync", "1170", "720")
        xdotool("mousedown", "1")
        for x, y in [(1150, 700), (1100, 650), (900, 500), (600, 400), (500, 350)]:
            xdotool("mousemove", "--sync", str(x), str(y))
        xdotool("mouseup", "1")
        first = app.logged(re.escape(f"a folder was added folder={dropped[0]}"))
        second = app.logged(re.escape(f"a folder was added folder={dropped[1]}"))
        self.assertLess(first.start(), second.start())
        app.logged("dropped, and not folders count=1")
        until(lambda: {"dropped one", "dropped two"} <= set(tray.lines(tray.submenu("Folders"))),
              what="the dropped folders in the menu")
        self.assertEqual(app.count("the page's title changed"), titles, "the page stayed as it was")

        # The interrupt stops only the host, and from then on interrupts change
        # nothing: one that comes while the host still winds down, and one
        # once it has stopped.
        app.process.send_signal(signal.SIGINT)
        app.logged("interrupts change nothing from now on")
        app.process.send_signal(signal.SIGINT)
        app.logged("shutting down")
        until(lambda: healthz(port, timeout=1) is None, what="the host to stop")
        app.logged("the interrupt changes nothing")
        self.assertIsNone(app.process.poll())
        self.assertTrue(tray.reachable())
        app.process.send_signal(signal.SIGINT)
        until(lambda: app.count("the interrupt changes nothing") == 2, what="the third interrupt taken")
        self.assertIsNone(app.process.poll())
        self.assertTrue(tray.reachable())

        # A second launch in the session ends at once and leaves the first.
        second = subprocess.run([os.path.join(BUNDLE, "corvane-app")], env=desk.env, capture_output=True,
                                timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn(b"the host is running", second.stderr)
        self.assertIsNone(app.process.poll())
        self.assertTrue(tray.reachable())

        # The termination signal ends it, and everything it started.
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())
        until(lambda: not processes_of(desk.home), within=10, what="every child to end")
        # The host's pages keep what they store, as web pages do.
        kept = "kept by the host's page".encode("utf-16-le")
        stored = []
        for folder, _, files in os.walk(os.path.join(desk.home, ".local", "share", "corvane-app")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    if kept in f.read():
                        stored.append(name)
        self.assertTrue(stored, "the host's page's storage on disk")

    def test_signing_in_from_the_menu(self):
        desk = Desk(self, "sign-in")
        router = Router(self)
        opened = desk.record_the_browser()
        desk.env["CORVANE_ROUTER_URL"] = router.base + "/"
        app = App(self, desk)
        app.serving()
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        self.assertEqual(tray.lines()[1], "Sign in…")

        # The code on the sign-in window's page (the program's own scheme),
        # the browser at the router's page for it.
        tray.press("Sign in…")
        app.logged(r"the page's title changed window=sign-in title=Sign in")
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "sign-in-window.png")], check=True,
                       timeout=30)
        until(lambda: os.path.exists(opened), what="the browser")
        with open(opened) as f:
            self.assertEqual(f.read(), "https://router.test/device?code=WDJB-MJHT\n")

        # Confirmed: the bearer in the keychain, the window gone, and the
        # menu's account line.
        router.granted.set()
        app.logged(r"(?m)corvane_app::shell: signed in$")
        until(lambda: tray.lines()[1] == "Signed in (disabled)", what="the account line")
        self.assertEqual(Secret.password_lookup_sync(BEARERS, {"service": APP_ID, "account": router.base}, None),
                         "bearer-issued")
        self.assertNotIn("bearer-issued", app.stderr())
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())
        # Nothing the program or its views wrote holds the bearer, the
        # device code or the code the sign-in page showed.
        self.assertEqual(written_secrets([desk.home], ["bearer-issued", "dev-secret", "WDJB-MJHT"]), [])

    def test_a_taken_port_and_a_second_run(self):
        desk = Desk(self, "second")
        other = Desk(self, "other")
        serve = subprocess.Popen([os.path.join(BUNDLE, "corvane"), "serve", "--data-dir", other.data],
                                 env=other.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(lambda: serve.poll() is None and (serve.kill(), serve.wait()))
        until(lambda: healthz(4517), what="corvane serve on 4517")

        app = App(self, desk)
        port = app.serving()
        self.assertNotEqual(port, 4517)
        self.assertEqual(healthz(port), {"protocol_version": "0", "projects": []})
        # What agents are told names that port.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/v0/connect", timeout=5) as answer:
            self.assertIn(f"http://127.0.0.1:{port}/mcp", answer.read().decode())
        self.assertTrue(os.path.exists(desk.autostart))
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

        # The person turns launch at login off; the next start leaves it so.
        os.remove(desk.autostart)
        again = App(self, desk, name="again")
        again.serving()
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        self.assertIn("Start at login [ ]", tray.lines())
        self.assertFalse(os.path.exists(desk.autostart))

        # One press of "Start at login" turns it on, and the next one off.
        tray.press("Start at login")
        until(lambda: os.path.exists(desk.autostart) and "Start at login [x]" in tray.lines(),
              what="launch at login turned on, and checked")
        with open(desk.autostart) as f:
            self.assertIn(f'\nExec="{os.path.join(BUNDLE, "corvane-app")}"\n', f.read())
        tray.press("Start at login")
        until(lambda: not os.path.exists(desk.autostart) and "Start at login [ ]" in tray.lines(),
              what="launch at login turned off, and unchecked")
        again.process.send_signal(signal.SIGTERM)
        self.assertEqual(again.process.wait(15), 0, again.stderr())

        # Quit from the menu: the program ends, its host stopped in time (the
        # host waits for the app's last hold on the hub to go).
        third = App(self, desk, name="third")
        third.serving()
        until(lambda: tray.reachable() and "Quit" in tray.lines(), what="the tray menu on the bus")
        tray.press("Quit")
        self.assertEqual(third.process.wait(15), 0, third.stderr())
        self.assertNotIn("the host did not stop in time", third.stderr())

    def test_later_launches_show_the_window_or_hand_over_their_links(self):
        desk = Desk(self, "later")
        # A word that is not a link, given at start, goes to the links and is refused.
        app = App(self, desk, args=("not-a-link",))
        app.serving()
        refused = "a link was not taken refused=that is not a link Corvane opens"
        app.logged(re.escape(refused))
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        self.assertEqual(app.count("window=main"), 0, "no window at start")

        # Launched again without a link: the running program shows its main
        # window, as "Open Corvane" does, and the second one ends quietly.
        second = subprocess.run([os.path.join(BUNDLE, "corvane-app")], env=desk.env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
        self.assertNotRegex(second.stderr, r"(?i)glib|warn|critical", "the second launch says nothing alarming")
        app.logged(r"the page's title changed window=main title=fixture / projects=0")
        self.assertEqual(app.count(r"window could not be opened"), 0, app.stderr())

        # With a word that is not a link: handed over, and refused there.
        second = subprocess.run([os.path.join(BUNDLE, "corvane-app"), "not-a-link"], env=desk.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotRegex(second.stderr, r"(?i)glib|critical")
        until(lambda: app.count(re.escape(refused)) == 2, what="the handed-over word refused")
        self.assertNotIn("the host is running", second.stderr)
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

    def test_without_a_tray_host_or_a_session_bus_it_says_so_once(self):
        desk = Desk(self, "unseen")
        # This session's bus has no tray host (no status-notifier watcher).
        app = App(self, desk)
        app.serving()
        until(Tray().reachable, what="the tray menu on the bus")
        line = app.logged(r"warning corvane_app::platform: (no tray host .*)").group(1)
        self.assertIn("Open Corvane", line)
        self.assertIn("launch corvane-app again", line)
        self.assertEqual(app.count("no tray host"), 1, app.stderr())
        self.assertEqual(app.count("session bus"), 0, app.stderr())
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

        # Without a session bus at all.
        env = {k: v for k, v in desk.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        alone = App(self, desk, name="alone", env=env)
        alone.serving()
        line = alone.logged(r"warning corvane_app::platform: (there is no session bus.*)").group(1)
        self.assertIn("DBUS_SESSION_BUS_ADDRESS", line)
        self.assertEqual(alone.count("no session bus"), 1, alone.stderr())
        self.assertEqual(alone.count("no tray host"), 0, alone.stderr())
        alone.process.send_signal(signal.SIGTERM)
        self.assertEqual(alone.process.wait(15), 0, alone.stderr())

        # Where a tray host runs, the icon registers with it and nothing is said.
        host = TrayHost(self)
        seen = App(self, desk, name="seen")
        seen.serving()
        until(lambda: host.items, what="the icon registered with the tray host")
        seen.logged("no update endpoint")
        self.assertEqual(seen.count("no tray host") + seen.count("no session bus"), 0, seen.stderr())
        seen.process.send_signal(signal.SIGTERM)
        self.assertEqual(seen.process.wait(15), 0, seen.stderr())

    def test_without_a_web_client_its_pages_say_how_to_give_one(self):
        desk = Desk(self, "bare")
        del desk.env["CORVANE_WEB_DIR"]
        # A setup link at start opens the setup window, whose page is the client's too.
        cloud = "https://cloud.test"
        desk.env.update(CORVANE_CLOUD_URL=cloud,
                        CORVANE_OPEN_LINK=f"corvane://setup?origin={urllib.parse.quote(cloud, safe='')}&attempt=sat_" + "0" * 32)
        app = App(self, desk)
        port = app.serving()
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        app.logged(r"the activation policy is now regular")
        shown(os.path.join(ARTIFACTS, "no-web-client-setup.png"))
        folder = desk.folder("plain")
        asyncio.run(send_all(port, [{"type": "create_project", "name": "plain", "folder": folder}]))
        until(lambda: "plain" in tray.lines(tray.submenu("Folders")), what="the folder in the menu")
        project = next(p for p, _, path in asyncio.run(project_records(port)) if path == folder)

        page = r"the page's title changed window=main title=Corvane: no web client"
        tray.press("Open Corvane")
        app.logged(page)
        shown(os.path.join(ARTIFACTS, "no-web-client.png"))
        # A folder's project: the same page, answered 404, never a blank one.
        tray.press("plain", tray.submenu("Folders"))
        until(lambda: app.count(page) == 2, what="the page again for the folder's project")
        shown(os.path.join(ARTIFACTS, "no-web-client-project.png"))
        with self.assertRaises(urllib.error.HTTPError) as answer:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/p/{project}", timeout=5)
        self.assertEqual(answer.exception.code, 404)
        body = answer.exception.read().decode()
        self.assertIn("CORVANE_WEB_DIR", body)
        self.assertNotIn("--web-dir", body)
        # No tray host shows the icon in this session: the page says how
        # else to quit, with the termination signal to this very program.
        self.assertIn(f"<code>kill {app.process.pid}</code> in a terminal", body)
        self.assertNotIn("tray menu", body)
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

        # Where a tray host shows it, the tray menu's "Quit".
        del desk.env["CORVANE_OPEN_LINK"]
        TrayHost(self)
        hosted = App(self, desk, name="hosted")
        port = hosted.serving()
        hosted.logged("no update endpoint")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as answer:
            body = answer.read().decode()
        self.assertIn("quit Corvane from its tray menu", body)
        self.assertNotIn("kill ", body)
        hosted.process.send_signal(signal.SIGTERM)
        self.assertEqual(hosted.process.wait(15), 0, hosted.stderr())

    def test_once_an_interrupt_stopped_its_host_the_window_says_so(self):
        desk = Desk(self, "stopped")
        app = App(self, desk)
        port = app.serving()
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        tray.press("Open Corvane")
        app.logged(r"the page's title changed window=main title=fixture / projects=0")

        # Ctrl-C in its terminal: the host stops, the program says once that
        # it runs on without it, and the window shows its page for that, at
        # once and for every later page of the host.
        app.process.send_signal(signal.SIGINT)
        warned = "the host has stopped; the program runs on without it until it is quit"
        app.logged(rf"warning corvane_app::shell: {warned}")
        page = r"the page's title changed window=main title=Corvane: the host has stopped"
        app.logged(page)
        until(lambda: healthz(port, timeout=1) is None, what="the host to stop")
        shown(os.path.join(ARTIFACTS, "host-stopped.png"))
        self.assertNotIn("Could not connect", app.stderr())
        app.process.send_signal(signal.SIGINT)
        until(lambda: app.count("the interrupt changes nothing") == 1, what="the second interrupt taken")
        tray.press("Open Corvane")
        until(lambda: app.count(page) == 2, what="the page again for a later open")
        self.assertEqual(app.count(warned), 1, app.stderr())
        self.assertIsNone(app.process.poll())
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(15), 0, app.stderr())

    def test_a_host_already_on_the_data_directory(self):
        desk = Desk(self, "locked")
        serve = subprocess.Popen([os.path.join(BUNDLE, "corvane"), "serve", "--bind", "127.0.0.1:4600"],
                                 env=desk.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(lambda: serve.poll() is None and (serve.kill(), serve.wait()))
        until(lambda: healthz(4600), what="corvane serve")
        app = App(self, desk)
        self.assertEqual(app.process.wait(30), 1)
        self.assertEqual(app.stderr().splitlines()[-1],
                         f"error: another host is serving {desk.data}; stop it first, or give this one another "
                         "data directory")
        self.assertFalse(Tray().reachable())

    def test_a_limit_too_low_to_serve_ends_it_with_its_sentence(self):
        # No case of the memory limit: GLib ends the program itself when it
        # cannot start a thread of its own (pango's font set-up), which may
        # come before the host's first.
        cases = [
            ("--nofile=24", "the descriptor limit (ulimit -n, now 24) is too low to serve"),
            ("--nofile=32", "the descriptor limit (ulimit -n, now 32) is too low to serve"),
        ]
        for limit, sentence in cases:
            with self.subTest(limit=limit):
                desk = Desk(self, "limited")
                ran = subprocess.run(["prlimit", limit, "--", os.path.join(BUNDLE, "corvane-app")], env=desk.env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                last = ran.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("error: "), ran.stderr)
                self.assertIn(sentence, last)
                self.assertIn("too low to serve", last)
                self.assertNotIn("terminate called", ran.stderr)
                self.assertNotIn("the host is running in the app", ran.stderr)
                self.assertFalse(Tray().reachable())


if __name__ == "__main__":
    BUNDLE, ARTIFACTS, DRAG_SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
