"""A cloud of the tests' own for the desktop program's setups and lending: a
real `corvane serve` with a token playing the cloud host, behind a small front
on one loopback address that answers the setup attempts (/api/setup/attempts/)
itself and passes every other path (/ws, the plug endpoint, the web client's
pages) to that host; the ACP agent the setups bring (the bridge tests' fake
agent, on PATH as claude's program); and canvas clients of the cloud host.
Every wait is bounded; the test stops what it starts."""
import asyncio
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.request

import websockets

import app_test

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FAKE_AGENT = os.path.join(SOURCE, "bridge-acp", "tests", "acp_peer", "fake_agent.mjs")
SETUP_WEB = os.path.join(HERE, "setup_web")
WAIT = 60


def until(done, within=20, what="the condition"):
    """Polls `done` until it answers something true, for at most `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        answer = done()
        if answer:
            return answer
        time.sleep(0.05)
    raise AssertionError(f"{what} did not come within {within} s")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent_on_path(root, version="2.1.251"):
    """A bin folder whose `claude-agent-acp` answers claude's engine check with
    `version` and its sign-in check as signed in, and otherwise is the fake
    agent of the bridge's tests (its "echo" scene); the folder to put first on
    PATH."""
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    script = os.path.join(bin_dir, "claude-agent-acp")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n"
                "case \"$1 $2\" in\n"
                f"  \"--cli --version\") echo \"{version} (Claude Code)\"; exit 0;;\n"
                "  \"--cli auth\") echo '{\"loggedIn\": true}'; exit 0;;\n"
                "esac\n"
                f"FAKE_ACP_SCENE=echo exec node \"{FAKE_AGENT}\" \"$@\"\n")
    os.chmod(script, 0o755)
    return bin_dir


class Attempts:
    """The setup attempts the front serves: each attempt's face, what its
    claim gives, and every request, kept in order."""

    def __init__(self):
        self.lock = threading.Lock()
        self.faces = {}     # attempt -> (status, body)
        self.claims = {}    # attempt -> (status, body)
        self.seen = []      # (method, path, authorization, body)

    def add(self, attempt, claimed, face_status=200, face_error=None):
        with self.lock:
            if face_status == 200:
                self.faces[attempt] = (200, {"id": attempt, "runtime": claimed["runtime"], "state": "open",
                                             "expired": False})
            else:
                self.faces[attempt] = (face_status, {"error": face_error or "not now"})
            self.claims[attempt] = (200, claimed)

    def asked(self, method, attempt, step=""):
        path = f"/api/setup/attempts/{attempt}{step}"
        with self.lock:
            return [seen for seen in self.seen if seen[0] == method and seen[1] == path]

    def answer(self, method, path, authorization, body):
        with self.lock:
            self.seen.append((method, path, authorization, body))
            parts = path[len("/api/setup/attempts/"):].split("/")
            attempt = parts[0]
            if method == "GET" and len(parts) == 1 and attempt in self.faces:
                return self.faces[attempt]
            if method == "POST" and parts[1:] == ["claim"] and attempt in self.claims:
                return self.claims[attempt]
            if method == "POST" and parts[1:] == ["complete"] and attempt in self.claims:
                return 200, {}
            return 404, {"error": "no such attempt"}


class Front:
    """One loopback address: the attempts answered here, everything else
    passed byte for byte to the cloud host behind it. Runs an event loop on a
    thread of its own; counts the canvas connections it passes."""

    def __init__(self, backend_port, attempts):
        self.backend_port = backend_port
        self.attempts = attempts
        self.port = free_port()
        self.greetings = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        if not ready.wait(10):
            raise AssertionError("the front did not start")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", self.port))
        ready.set()
        self.loop.run_forever()
        server.close()

    async def _serve(self, reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError):
            writer.close()
            return
        request_line, *header_lines = head.decode("latin-1").split("\r\n")
        method, target, _ = request_line.split(" ", 2)
        headers = {}
        for line in header_lines:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        path = target.split("?", 1)[0]
        if path.startswith("/api/setup/attempts/"):
            length = int(headers.get("content-length", "0") or 0)
            body = (await reader.readexactly(length)).decode() if length else ""
            status, answer = self.attempts.answer(method, path, headers.get("authorization"), body)
            data = json.dumps(answer).encode()
            writer.write(f"HTTP/1.1 {status} Front\r\ncontent-type: application/json\r\n"
                         f"content-length: {len(data)}\r\nconnection: close\r\n\r\n".encode() + data)
            await writer.drain()
            writer.close()
            return
        if path == "/ws":
            self.greetings += 1
        try:
            back_reader, back_writer = await asyncio.open_connection("127.0.0.1", self.backend_port)
        except OSError:
            writer.close()
            return
        back_writer.write(head)

        async def pipe(source, sink):
            try:
                while True:
                    data = await source.read(65536)
                    if not data:
                        break
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                try:
                    sink.close()
                except Exception:
                    pass

        await asyncio.gather(pipe(reader, back_writer), pipe(back_reader, writer))


class CloudHost:
    """`corvane serve` with a token, reached through the front; its web
    client the fixture of the setup tests."""

    def __init__(self, test, corvane, root, token, path=None):
        self.token = token
        self.root = os.path.join(root, "cloud")
        os.makedirs(self.root, exist_ok=True)
        self.port = free_port()
        self.attempts = Attempts()
        self.front = Front(self.port, self.attempts)
        test.addCleanup(self.front.stop)
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(HOME=self.root, CORVANE_HOME_DIR=self.root, CORVANE_LOG="info", TMPDIR=self.root)
        if path:
            env["PATH"] = path
        self.err_path = os.path.join(self.root, "serve.err")
        self.data = os.path.join(self.root, "data")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [corvane, "serve", "--bind", f"127.0.0.1:{self.port}", "--data-dir", self.data,
                 "--token", token, "--host-url", self.front.base, "--web-dir", SETUP_WEB],
                env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        test.addCleanup(self.stop)
        until(self.healthy, within=30, what="the cloud host")

    @property
    def base(self):
        return self.front.base

    def healthy(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=2) as answer:
                return json.loads(answer.read())
        except OSError:
            return None

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)

    def get(self, path):
        """A GET of the host with its token, through the front: the JSON answer."""
        separator = "&" if "?" in path else "?"
        with urllib.request.urlopen(f"{self.base}{path}{separator}token={self.token}", timeout=10) as answer:
            return json.loads(answer.read())

    def canvas(self, scenario):
        """Runs `scenario(send, until, welcome)` on a canvas connection of the
        cloud host, through the front."""
        async def run():
            async with websockets.connect(f"ws://127.0.0.1:{self.front.port}/ws", max_size=None) as ws:
                await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": self.token}))
                welcome = None
                while welcome is None:
                    message = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
                    if message["type"] == "welcome":
                        welcome = message

                async def send(message):
                    await ws.send(json.dumps(message))

                async def heard(matches):
                    deadline = time.monotonic() + WAIT
                    while time.monotonic() < deadline:
                        message = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
                        if matches(message):
                            return message
                    raise AssertionError("the cloud host did not say it")

                return await scenario(send, heard, welcome)
        return asyncio.run(asyncio.wait_for(run(), WAIT * 2))

    def welcome(self):
        async def scenario(send, heard, welcome):
            return welcome
        return self.canvas(scenario)

    def make_project(self, name, repo, canvas):
        """A project of the cloud with a repository and one canvas: its id."""
        folder = os.path.join(self.root, "folders", name)
        os.makedirs(folder, exist_ok=True)

        async def scenario(send, heard, welcome):
            await send({"type": "create_project", "name": name, "folder": folder, "repo": repo})
            opened = await heard(lambda m: m["type"] == "project_opened"
                                 and m["snapshot"]["project_record"].get("name") == name)
            project = opened["snapshot"]["project"]
            await send({"type": "apply_ops", "project": project, "ops": [
                {"op": "create_object", "id": canvas, "label": "Board", "content": {"type": "canvas"},
                 "placement": {"id": "plc_" + canvas}}]})
            await heard(lambda m: m["type"] == "applied" and m["project"] == project)
            return project
        return self.canvas(scenario)

    def start_with(self, project, bridge):
        """The bridge the host starts the project's sessions with when a
        start names none: what its spawn ledger remembers for the project.
        (The host starts sessions on its own bridges only: a start's machine
        is not used.)"""
        with open(os.path.join(self.data, "spawns.json"), "w") as f:
            json.dump({"bridges": {project: bridge}}, f)

    def snapshot(self, project):
        for snapshot in self.welcome()["snapshots"]:
            if snapshot["project"] == project:
                return snapshot
        return None


class GrantingRouter:
    """The account router's device flow on loopback, the person having
    confirmed the code at once: the first poll gets the bearer. Counts the
    polls."""

    INTERVAL = 1  # seconds between two polls, as the router asks

    def __init__(self, test, bearer):
        self.polls = 0
        router = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.path == "/device/code":
                    status, body = 200, {"device_code": "dev-secret", "user_code": "WDJB-MJHT",
                                         "verification_uri": "https://router.test/device",
                                         "interval": GrantingRouter.INTERVAL}
                else:
                    router.polls += 1
                    status, body = 200, {"access_token": bearer, "token_type": "Bearer"}
                app_test.answer_json(self, status, body)

            def log_message(self, *args):
                pass

        self.base = app_test.serve_on_loopback(test, Handler)


class SetupWorld:
    """A person's desk, the router, the cloud with a project of `repo` and
    its canvas, and the agent on PATH; the programs' logs kept in
    `artifacts` at the end."""

    def __init__(self, test, router, bearer, repo, canvas, binding, artifacts):
        self.test = test
        self.artifacts = artifacts
        self.desk = app_test.Desk(test, "setup")
        self.desk.env["CORVANE_WEB_DIR"] = SETUP_WEB
        self.router = router
        path = agent_on_path(self.desk.root) + ":" + os.environ["PATH"]
        self.cloud = CloudHost(test, os.path.join(app_test.BUNDLE, "corvane"), self.desk.root, bearer, path=path)
        self.desk.env.update(CORVANE_ROUTER_URL=router.base, CORVANE_CLOUD_URL=self.cloud.base, PATH=path,
                             TMPDIR=self.desk.root)
        self.browser = self.desk.record_the_browser()
        self.project = self.cloud.make_project("Team", repo, canvas)
        self.cloud.start_with(self.project, "acp")
        self.claimed = {"runtime": "claude", "project": self.project, "canvas": canvas, "binding": binding,
                        "surface": "desktop"}
        test.addCleanup(self.keep_logs)

    def keep_logs(self):
        """The programs' logs, kept beside the screenshots for a person to read."""
        if not self.artifacts:
            return
        for name in os.listdir(self.desk.root):
            if name.endswith(".err"):
                shutil.copy(os.path.join(self.desk.root, name), os.path.join(self.artifacts, "setup-" + name))
        shutil.copy(self.cloud.err_path, os.path.join(self.artifacts, "setup-cloud.err"))

    def app(self, name, *args):
        return app_test.App(self.test, self.desk, name=name, args=args)

    def open_link(self, link):
        """A later launch with the link: it hands the link over and ends."""
        handed = subprocess.run([os.path.join(app_test.BUNDLE, "corvane-app"), link], env=self.desk.env,
                                capture_output=True, timeout=60)
        if handed.returncode != 0 or b"the host is running" in handed.stderr:
            raise AssertionError(f"the link was not handed over: {handed.stderr.decode()}")

    def setup_said(self, app, text, within=60):
        return app.logged(rf"window=setup title=setup {text}", within)

    def pending(self):
        path = os.path.join(self.desk.data, "setup.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)


def setup_link(origin, attempt):
    return f"corvane://setup?origin={urllib.request.quote(origin, safe='')}&attempt={attempt}"


def titles(app, window):
    """The titles the program's window `window` showed, in order."""
    return re.findall(rf"the page's title changed window={window} title=(.*)", app.stderr())
