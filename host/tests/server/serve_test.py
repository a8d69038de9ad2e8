#!/usr/bin/python3
"""Drives the real `corvane serve` and the test host (the same server with a few
routes of its own) as processes on loopback ports: curl for the status table,
Python websockets for an upgraded connection, headless Chromium for the
cross-origin isolation of the web client's pages. Every wait is bounded; every
host is stopped by the test."""
import asyncio
import atexit
import gzip
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import host_process
from host_process import environment, free_port  # noqa: F401 (free_port: for the other tests)

CORVANE = sys.argv[1]
TEST_HOST = sys.argv[2] if len(sys.argv) > 2 else None
SEED = sys.argv[3] if len(sys.argv) > 3 else None
TOKEN = "tok-9f2c"
# Everything the tests write lies under one directory, removed at the end.
WORK = tempfile.mkdtemp(prefix="corvane-host-serve-")
atexit.register(shutil.rmtree, WORK, True)


class Host(host_process.Host):
    """`corvane serve` (the program is CORVANE, or `serve` says so) or the test
    host, on a free loopback port with its own data directory under `home`;
    `web_dir` is its web client and `env` goes over the test's environment."""

    def __init__(self, program, home, args=(), web_dir=None, env=None, serve=None, **given):
        super().__init__(program, home, serve=program == CORVANE if serve is None else serve,
                         args=(["--web-dir", web_dir] if web_dir else []) + list(args),
                         env={**environment(home), **(env or {})}, **given)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def curl(url, *args, work=None):
    """One request; the status, the last response's headers (lower-case names) and the body."""
    work = work or tempfile.mkdtemp(dir=WORK)
    head, body = os.path.join(work, "head"), os.path.join(work, "body")
    result = subprocess.run(["curl", "-s", "-S", "--max-time", "15", "-D", head, "-o", body,
                             "-w", "%{http_code}", *args, url],
                            capture_output=True, text=True, timeout=30)
    headers = {}
    with open(head, "rb") as f:
        blocks = f.read().decode("latin-1").split("\r\n\r\n")
    blocks = [b for b in blocks if b.startswith("HTTP/")]
    for line in blocks[-1].split("\r\n")[1:] if blocks else []:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    with open(body, "rb") as f:
        data = f.read()
    return Answer(int(result.stdout or 0), headers, data)


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="serve-", dir=WORK)
        cls.web = os.path.join(cls.home, "web")
        os.makedirs(os.path.join(cls.web, "assets"))
        with open(os.path.join(cls.web, "index.html"), "w") as f:
            f.write("<!doctype html><title>client</title>")
        with open(os.path.join(cls.web, "assets", "app.js"), "w") as f:
            f.write("export const answer = 42;\n")
        with open(os.path.join(cls.web, "coi.html"), "w") as f:
            f.write("<!doctype html><html><body><script>"
                    "document.body.textContent = 'isolated=' + self.crossOriginIsolated;"
                    "</script></body></html>")
        with open(os.path.join(cls.home, "secret.txt"), "w") as f:
            f.write("outside the web directory")
        os.symlink(os.path.join(cls.home, "secret.txt"), os.path.join(cls.web, "leak.txt"))
        cls.open_host = Host(TEST_HOST, cls.home, web_dir=cls.web)
        cls.guarded_host = Host(TEST_HOST, cls.home, token=TOKEN)
        cls.big = os.path.join(cls.home, "big.json")
        cls.limit = os.path.join(cls.home, "limit.json")
        # Exactly 2,097,152 bytes of JSON, and one byte more.
        filler = 2_097_152 - len('{"name":""}')
        with open(cls.limit, "w") as f:
            f.write('{"name":"' + "a" * filler + '"}')
        with open(cls.big, "w") as f:
            f.write('{"name":"' + "a" * (filler + 1) + '"}')

    @classmethod
    def tearDownClass(cls):
        for host in (cls.open_host, cls.guarded_host):
            host.stop()

    def test_status_table(self):
        base = self.open_host.base
        json_type = ["-H", "content-type: application/json"]
        cases = [
            # (method and curl arguments, path, status, body or None)
            ([], "/healthz", 200, b'{"protocol_version":"0","projects":[]}'),
            (["-I"], "/healthz", 200, None),
            (["-X", "POST"], "/healthz", 405, None),
            (["-X", "DELETE"], "/test/greet", 405, None),
            ([], "/healthz?x=%zz", 400, None),
            ([], "/test/items/a%20b", 200, b"item a b\n"),
            ([], "/test/items/%zz", 400, None),
            (json_type + ["-d", '{"name":"ann","times":2}'], "/test/greet", 200, b"hello ann\nhello ann\n"),
            (["-H", "content-type: application/vnd.x+json", "-d", '{"name":"b"}'], "/test/greet", 200, b"hello b\n"),
            (json_type + ["--data-binary", "@" + self.limit], "/test/greet", 200, None),
            (json_type + ["--data-binary", "@" + self.big], "/test/greet", 413, None),
            (json_type + ["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + self.big], "/test/greet", 413,
             None),
            (["-H", "content-type: text/plain", "-d", '{"name":"c"}'], "/test/greet", 415, None),
            (["-d", '{"name":"c"}'], "/test/greet", 415, None),
            (json_type + ["-d", '{"name":'], "/test/greet", 400, None),
            (json_type + ["-d", '{"name":7}'], "/test/greet", 422, None),
            (json_type + ["-d", "[]"], "/test/greet", 422, None),
            ([], "/", 200, b"<!doctype html><title>client</title>"),
            ([], "/assets/app.js", 200, b"export const answer = 42;\n"),
            (["-I"], "/assets/app.js", 200, None),
            ([], "/canvas/prj_1/cnv_2", 200, b"<!doctype html><title>client</title>"),
            (["-X", "POST"], "/canvas/prj_1", 405, None),
            (["--path-as-is"], "/../secret.txt", 400, None),
            (["--path-as-is"], "/assets/%2e%2e/%2e%2e/secret.txt", 400, None),
            ([], "/assets%5c..%5c..%5csecret.txt", 400, None),
            ([], "/index.html%00.js", 400, None),
            ([], "/leak.txt", 403, None),
            ([], "/test/mount/tools", 200, b"mounted /tools\n"),
            ([], "/test/own-policy", 200, b"own\n"),
        ]
        for args, path, status, body in cases:
            with self.subTest(path=path, args=" ".join(a for a in args if not a.startswith("@"))[:60]):
                answer = curl(base + path, *args)
                self.assertEqual(answer.status, status)
                if body is not None:
                    self.assertEqual(answer.body, body)
                if path == "/test/own-policy":
                    self.assertEqual(answer.headers.get("cross-origin-opener-policy"), "unsafe-none")
                else:
                    self.assertEqual(answer.headers.get("cross-origin-opener-policy"), "same-origin")
                self.assertEqual(answer.headers.get("cross-origin-embedder-policy"), "require-corp")
                if status >= 400:
                    self.assertNotEqual(answer.headers.get("content-type"), "application/json")

        head = curl(base + "/healthz", "-I")
        self.assertEqual(head.headers.get("content-length"), "38")
        self.assertNotIn(b"protocol_version", head.body)
        self.assertIn("HEAD", curl(base + "/healthz", "-X", "POST").headers.get("allow", ""))
        self.assertTrue(curl(base + "/assets/app.js").headers["content-type"].startswith("text/javascript"))

    def test_requests_sent_together_and_an_answer_read_late(self):
        """Requests that arrive in one segment are each answered, in order; an
        answer larger than the socket takes at once reaches a client that
        starts reading it only a second later, whole."""
        host = f"Host: 127.0.0.1:{self.open_host.port}\r\n"
        times = 600_000  # "hello ann\n" each: about 6 MB
        body = f'{{"name":"ann","times":{times}}}'
        together = (f"GET /test/items/one HTTP/1.1\r\n{host}\r\n"
                    f"POST /test/greet HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n{body}"
                    f"GET /test/items/two HTTP/1.1\r\n{host}\r\n")
        with socket.create_connection(("127.0.0.1", self.open_host.port), timeout=20) as sock:
            sock.sendall(together.encode())
            time.sleep(1)
            expected = (b"item one\n", b"hello ann\n" * times, b"item two\n")
            received = b""
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not received.endswith(b"item two\n"):
                piece = sock.recv(1 << 20)
                if not piece:
                    break
                received += piece
        answers = []
        while received:
            head, _, rest = received.partition(b"\r\n\r\n")
            length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")))
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:80])
            answers.append(rest[:length])
            received = rest[length:]
        self.assertEqual(len(answers), 3)
        for answer, want in zip(answers, expected):
            self.assertEqual(len(answer), len(want))
            self.assertEqual(answer, want)

    def test_gzip_only_where_asked_and_accepted(self):
        base = self.open_host.base
        packed = curl(base + "/test/text", "--compressed")
        self.assertEqual(packed.headers.get("content-encoding"), "gzip")
        self.assertTrue(packed.body.startswith(b"line 0 of a long answer\n"))
        raw = curl(base + "/test/text", "-H", "accept-encoding: gzip")
        self.assertEqual(gzip.decompress(raw.body), packed.body)
        self.assertNotIn("content-encoding", curl(base + "/test/text").headers)
        self.assertNotIn("content-encoding", curl(base + "/test/tiny", "--compressed").headers)
        # Only the routes that ask for it compress.
        self.assertNotIn("content-encoding", curl(base + "/assets/app.js", "--compressed").headers)

    def test_origin_and_host_checks(self):
        base = self.open_host.base
        port = self.open_host.port
        cases = [
            (["-H", "Origin: https://evil.example"], "/healthz", 403),
            (["-H", "Origin: null"], "/mcp", 403),
            (["-H", f"Origin: http://localhost:{port}"], "/healthz", 200),
            (["-H", f"Origin: http://127.0.0.1:{port}"], "/test/greet", 415),
            (["-H", "Host: rebound.example"], "/healthz", 421),
            (["-H", f"Host: rebound.example:{port}"], "/", 421),
            (["-H", f"Host: localhost:{port}"], "/healthz", 200),
            (["-H", "Sec-Fetch-Site: cross-site"], "/v0/anything", 403),
            (["-H", "Sec-Fetch-Site: same-origin"], "/v0/anything", 200),
            (["-H", "Sec-Fetch-Site: cross-site"], "/mcp", 403),
        ]
        for args, path, status in cases:
            with self.subTest(args=args, path=path):
                method = ["-X", "POST"] if path == "/test/greet" else []
                self.assertEqual(curl(base + path, *method, *args).status, status)

    def test_a_second_host_or_origin_is_refused(self):
        """The guard reads the first of a repeated field; a request that names
        a second host, origin or site behind a good one does not pass on the
        first."""
        port = self.open_host.port
        own_host = f"Host: 127.0.0.1:{port}"
        own_origin = f"Origin: http://127.0.0.1:{port}"
        passes = "passes"
        cases = [
            ([own_host], passes),
            ([own_host, own_origin], passes),
            ([own_host, "Host: rebound.example"], "400"),
            ([own_host, own_host], "400"),
            ([own_host, own_origin, "Origin: https://evil.example"], "400"),
            ([own_host, own_origin, "origin: " + own_origin[len("Origin: "):]], "400"),
            ([own_host, "Sec-Fetch-Site: same-origin"], passes),
            ([own_host, "Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"], "400"),
        ]
        for fields, status in cases:
            for path in ("/healthz", "/v0/anything", "/ws"):
                with self.subTest(fields=fields, path=path):
                    request = "\r\n".join([f"GET {path} HTTP/1.1", *fields, "Connection: close", "", ""])
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                        sock.sendall(request.encode())
                        answer = b""
                        while len(answer) < 1 << 16:
                            piece = sock.recv(65536)
                            if not piece:
                                break
                            answer += piece
                    head, _, body = answer.partition(b"\r\n\r\n")
                    line = head.split(b"\r\n", 1)[0].decode()
                    refused = body.startswith(b"a request may name only one ")
                    if status == passes:
                        self.assertFalse(refused, answer)
                        self.assertNotIn(line.split(" ")[1], ("403", "421"), line)
                    else:
                        self.assertEqual(line.split(" ")[1], status, line)
                        self.assertTrue(refused, answer)

    def test_token_guards_the_mount_and_stays_out_of_the_log(self):
        base = self.guarded_host.base
        cases = [
            ([], "/healthz", 200),
            ([], "/test/mount", 401),
            (["-H", f"Authorization: Bearer {TOKEN}"], "/test/mount", 200),
            (["-H", f"Authorization: bearer {TOKEN}"], "/test/mount", 401),
            (["-H", "Authorization: Bearer wrong"], f"/test/mount?token={TOKEN}", 200),
            ([], "/test/mount?token=wrong", 401),
            # The MCP endpoint behind the same guard: past it, a GET that
            # does not accept an event stream is the endpoint's own 406.
            ([], "/mcp", 401),
            (["-H", f"Authorization: Bearer {TOKEN}"], "/mcp", 406),
            ([], f"/mcp?token={TOKEN}", 406),
            # A key named twice is refused, whichever of the two is right.
            ([], f"/mcp?token=wrong&token={TOKEN}", 400),
            ([], f"/mcp?token={TOKEN}&token=wrong", 400),
            ([], f"/test/mount?token=wrong&token={TOKEN}", 400),
            ([], "/no/web/directory", 404),
        ]
        for args, path, status in cases:
            with self.subTest(args=args, path=path):
                answer = curl(base + path, *args)
                self.assertEqual(answer.status, status)
                if status == 401:
                    self.assertEqual(answer.body, b'{"error":"invalid or missing token"}')
                if status == 400:
                    self.assertEqual(answer.body, b"the query names token more than once\n")
                if status == 404:
                    self.assertEqual(answer.body, b"")
        self.assertIn(f"{base}/#token={TOKEN}\n", self.guarded_host.stdout())
        self.assertNotIn(TOKEN, self.guarded_host.stderr())
        self.assertNotIn("/mcp?", self.guarded_host.stderr())
        self.assertNotIn("/test/mount?", self.guarded_host.stderr())

    def test_chromium_sees_a_cross_origin_isolated_page(self):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.home)
        result = subprocess.run(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--dump-dom", self.open_host.base + "/coi.html"],
            capture_output=True, text=True, timeout=90)
        self.assertIn("isolated=true", result.stdout, result.stderr[-2000:])


def deaf_canvas_client(port):
    """A canvas connection that says hello and then reads nothing more, nor
    answers the host's close: only the host's own close of the connection ends it."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    raw.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = raw.recv(4096)
        if not piece:
            break
        answer += piece
    assert answer.startswith(b"HTTP/1.1 101"), answer
    hello = b'{"type":"hello","protocol_version":"0"}'
    mask = b"\x01\x02\x03\x04"
    raw.sendall(bytes([0x81, 0x80 | len(hello)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(hello)))
    return raw


class StopTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="stop-", dir=WORK)

    def test_canvas_connections_served_on_another_loop_never_hold_the_stop_up(self):
        # Canvas connections are served on the loops the host gathers them on,
        # whichever loop accepted them: of two accepted in turn, one at least
        # is served elsewhere, and the host's close must still reach it.
        host = Host(TEST_HOST, self.home)
        import websockets

        async def scenario():
            deaf = [deaf_canvas_client(host.port) for _ in range(2)]
            greeted = await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None), 10)
            await greeted.send('{"type":"hello","protocol_version":"0"}')
            self.assertIn('"type":"welcome"', await asyncio.wait_for(greeted.recv(), 10))
            started = time.monotonic()
            host.process.send_signal(signal.SIGINT)
            self.assertEqual(await asyncio.to_thread(host.process.wait, 10), 0)
            self.assertLess(time.monotonic() - started, 5)
            with self.assertRaises(websockets.ConnectionClosed) as goodbye:
                while True:
                    await asyncio.wait_for(greeted.recv(), 10)
            self.assertEqual(goodbye.exception.code, 1001)
            for raw in deaf:
                raw.settimeout(10)
                try:
                    while raw.recv(65536):
                        pass
                except ConnectionResetError:
                    pass
                raw.close()

        asyncio.run(scenario())

    def test_open_connections_never_hold_the_stop_up(self):
        host = Host(TEST_HOST, self.home)
        import websockets

        async def scenario():
            ws = await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{host.port}/test/ws", max_size=None), 10)
            await ws.send("hello")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "hello")
            deaf = await asyncio.wait_for(
                websockets.connect(f"ws://127.0.0.1:{host.port}/test/ws?deaf", max_size=None), 10)
            await deaf.send("still here")
            self.assertEqual(await asyncio.wait_for(deaf.recv(), 10), "still here")
            # A message over 16 MiB closes that connection as too big.
            big = await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{host.port}/test/ws", max_size=None), 10)
            with self.assertRaises(websockets.ConnectionClosed) as closed:
                await big.send("x" * (16 * 1024 * 1024 + 1))
                await asyncio.wait_for(big.recv(), 10)
            self.assertEqual(closed.exception.code, 1009)
            # An idle keep-alive connection, a long poll and the WebSocket stay open.
            idle = socket.create_connection(("127.0.0.1", host.port), timeout=10)
            poll = subprocess.Popen(["curl", "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                                     f"{host.base}/test/wait"], stdout=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 20
            while "a long wait began" not in host.stderr() and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertIn("a long wait began", host.stderr())
            started = time.monotonic()
            host.process.send_signal(signal.SIGINT)
            self.assertEqual(await asyncio.to_thread(host.process.wait, 10), 0)
            self.assertLess(time.monotonic() - started, 5)
            out, _ = poll.communicate(timeout=10)
            self.assertTrue(out.endswith("503"), out)
            with self.assertRaises(websockets.ConnectionClosed) as goodbye:
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual(goodbye.exception.code, 1001)
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(deaf.recv(), 10)
            try:
                self.assertEqual(idle.recv(1), b"")
            except ConnectionResetError:
                pass  # closed before the host took it
            idle.close()

        asyncio.run(scenario())
        self.assertIn("shutting down", host.stderr())


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="command-", dir=WORK)

    def run_corvane(self, *args, env=None):
        return subprocess.run([CORVANE, *args], capture_output=True, text=True, timeout=30,
                              env={**environment(self.home), **(env or {})})

    def test_serve_announces_answers_and_stops(self):
        web = os.path.join(self.home, "web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("client")
        host = Host(CORVANE, self.home, web_dir=web)
        try:
            lines = host.stdout().splitlines()
            self.assertRegex(lines[0], rf"^.* · serving on 127\.0\.0\.1:{host.port} · packages from https://\S+$")
            self.assertEqual(lines[1:], [
                "Plug another machine into this one: run `corvane plug` there with this line.",
                f"{host.base}/",
                "Add this workspace to a client that speaks MCP with this address:",
                f"{host.base}/mcp",
            ])
            self.assertIn("workspace host listening", host.stderr())
            self.assertEqual(curl(host.base + "/healthz").body, b'{"protocol_version":"0","projects":[]}')
            self.assertEqual(curl(host.base + "/any/route").body, b"client")
            self.assertTrue(os.path.exists(os.path.join(self.home, f"data-{host.port}", "workspace.db")))
        finally:
            self.assertEqual(host.stop(), 0)
        self.assertIn("shutting down", host.stderr())
        # The background tasks' cancellation at the stop is no failure.
        self.assertNotIn("failed", host.stderr())

    def test_start_up_failures(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            missing = os.path.join(self.home, "no-such-folder")
            cases = [
                (["serve", "--bind", f"127.0.0.1:{port}"], {}, f"error: could not bind 127.0.0.1:{port}: "),
                (["serve", "--bind", "localhost"], {},
                 "error: --bind `localhost` is not a host:port address: give an IPv4 address, [IPv6] or localhost, "
                 "a colon and a port, such as 127.0.0.1:4517 (port 0 takes a free one)\n"),
                (["serve"], {"CORVANE_BIND": "nonsense"},
                 "error: CORVANE_BIND `nonsense` is not a host:port address: give an IPv4 address, [IPv6] or "
                 "localhost, a colon and a port, such as 127.0.0.1:4517 (port 0 takes a free one)\n"),
                (["serve", "--bind", "127.0.0.1:70000"], {},
                 "error: --bind `127.0.0.1:70000` has a port out of range: a port is 0 to 65535 (0 takes a free "
                 "one)\n"),
                (["serve", "--bind", "0.0.0.0:1"], {}, "error: refusing to serve on 0.0.0.0:1 without a token"),
                (["--token", "", "serve", "--bind", "[::]:1"], {},
                 "error: refusing to serve on [::]:1 without a token"),
                (["serve", "--bind", "127.0.0.1:0", "--web-dir", missing], {},
                 f"error: --web-dir `{missing}` is not a directory\n"),
                (["serve", "--bind", "127.0.0.1:0"], {"CORVANE_WEB_DIR": missing},
                 f"error: CORVANE_WEB_DIR `{missing}` is not a directory\n"),
            ]
            for args, env, message in cases:
                with self.subTest(args=args, env=env):
                    result = self.run_corvane(*args, "--data-dir", os.path.join(self.home, "data"), env=env)
                    self.assertEqual(result.returncode, 1)
                    if message.endswith("\n"):
                        self.assertEqual(result.stderr.splitlines()[-1] + "\n", message)
                    else:
                        self.assertTrue(result.stderr.splitlines()[-1].startswith(message), result.stderr)
                    self.assertEqual(result.stdout, "")

    def test_a_client_that_comes_while_the_stores_open_waits_for_the_answer(self):
        """A connection that holds the log locked keeps the host from opening its stores; a
        client reaches the host all the same and is told nothing until the lock is let go,
        then is answered with the project opened."""
        data = os.path.join(self.home, "data")
        os.makedirs(data)
        db = sqlite3.connect(os.path.join(data, "workspace.db"), isolation_level=None)
        try:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("CREATE TABLE projects (id TEXT PRIMARY KEY, root TEXT NOT NULL)")
            db.execute("INSERT INTO projects (id, root) VALUES ('prj_waited', '')")
            db.execute("PRAGMA locking_mode = EXCLUSIVE")
            db.execute("BEGIN EXCLUSIVE")
            port = free_port()
            host = subprocess.Popen([CORVANE, "serve", "--bind", f"127.0.0.1:{port}", "--data-dir", data],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment(self.home))
        except BaseException:
            db.close()
            raise
        try:
            client = None
            deadline = time.monotonic() + 3
            while client is None and time.monotonic() < deadline and host.poll() is None:
                try:
                    client = socket.create_connection(("127.0.0.1", port), timeout=1)
                except OSError:
                    time.sleep(0.01)
            self.assertIsNotNone(client, "the host did not listen while its stores could not open")
            with client:
                client.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n"
                               .encode())
                client.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    client.recv(1)
                db.execute("COMMIT")
                db.close()
                client.settimeout(15)
                answer = b""
                while chunk := client.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            self.assertTrue(answer.endswith(b'{"protocol_version":"0","projects":["prj_waited"]}'), answer)
        finally:
            db.close()
            self.assertTrue(host_process.stop(host), "the host did not stop")

    def test_first_contact(self):
        """Port 0 and "localhost" as a newcomer would give them: the printed link carries the port
        taken, opens a page that says how to give a web client, and every request is logged at
        debug without its query."""
        host = Host(CORVANE, self.home, bind="localhost", port=0, token=TOKEN, name="first",
                    env={"CORVANE_LOG": "info,corvane_host::server=debug"})
        try:
            printed = host.stdout()
            lines = printed.splitlines()
            self.assertRegex(lines[0], r" · serving on 127\.0\.0\.1:\d+ · ")
            port = int(lines[0].split("serving on 127.0.0.1:")[1].split(" ")[0])
            self.assertNotEqual(port, 0)
            base = f"http://127.0.0.1:{port}"
            self.assertEqual(lines[2:], [f"{base}/#token={TOKEN}",
                                         "Add this workspace to a client that speaks MCP with this address:",
                                         f"{base}/mcp"])
            # The link's page, and only there: other paths stay a bare 404.
            page = curl(base + "/")
            self.assertEqual((page.status, page.headers.get("content-type")), (200, "text/plain; charset=utf-8"))
            self.assertIn(b"no web client is configured", page.body)
            self.assertIn(b"--web-dir DIR", page.body)
            self.assertEqual(curl(base + "/", "-I").status, 200)
            missing = curl(base + "/favicon.ico")
            self.assertEqual((missing.status, missing.body), (404, b""))
            self.assertEqual(curl(base + f"/v0/git?token={TOKEN}&path=/tmp").status, 200)
            self.assertEqual(curl(base + "/v0/git?token=wrong&path=/tmp").status, 401)
            self.assertEqual(curl(base + "/x", "-X", "DELETE", "-H", "Origin: https://evil.example").status, 403)
        finally:
            self.assertEqual(host.stop(), 0)
        log = host.stderr()
        for line in ("method=GET path=/ status=200 ms=", "method=HEAD path=/ status=200 ms=",
                     "method=GET path=/favicon.ico status=404 ms=", "method=GET path=/v0/git status=200 ms=",
                     "method=GET path=/v0/git status=401 ms=", "method=DELETE path=/x status=403 ms="):
            self.assertIn("debug corvane_host::server: answered a request " + line, log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn("?", log)

    def test_a_log_filter_that_does_not_all_read_is_info(self):
        """One directive that does not read leaves the whole filter at info: the valid one beside it
        logs nothing more, and the host says so once."""
        host = Host(CORVANE, self.home, port=0, name="filter",
                    env={"CORVANE_LOG": "corvane_host::server=debug,nonsense=loud"})
        try:
            port = int(host.stdout().splitlines()[0].split("serving on 127.0.0.1:")[1].split(" ")[0])
            self.assertEqual(curl(f"http://127.0.0.1:{port}/healthz").status, 200)
        finally:
            self.assertEqual(host.stop(), 0)
        log = host.stderr()
        self.assertNotIn("answered a request", log)
        self.assertEqual(log.count("ignored the log directives, since some do not read; logging at info "
                                   "unreadable=nonsense=loud"), 1, log)

    def test_command_line(self):
        self.assertEqual(self.run_corvane().returncode, 2)
        version = self.run_corvane("--version")
        self.assertEqual((version.returncode, version.stdout.strip()), (0, "corvane 0.0.0"))
        self.assertEqual(self.run_corvane("serve", "--no-such-option").returncode, 2)
        helped = self.run_corvane("serve", "--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--web-dir", helped.stdout)
        # Global options may stand after the subcommand: a data directory that is a file
        # stops the start with that path.
        blocker = os.path.join(self.home, "a-file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        result = self.run_corvane("serve", "--bind", f"127.0.0.1:{free_port()}", "--data-dir", blocker)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(f"error: could not open {blocker}: "), result.stderr)

    def test_a_data_directory_that_cannot_be_written(self):
        """The start stops naming the directory and what keeps it from being
        written, not with SQLite's words: one on a read-only file system (a
        mount of its own, where this user may make one) and one this user may
        not write in (as another user, when this one is root)."""
        root = os.geteuid() == 0
        cases = []
        read_only = os.path.join(self.home, "read-only")
        os.makedirs(read_only)
        if root and shutil.which("unshare"):
            cases.append(("a read-only file system", read_only,
                          ["unshare", "-m", "sh", "-c", f'mount -t tmpfs -o ro none {read_only} && exec "$@"', "sh"],
                          "Read-only file system"))
        # Under a folder every user may reach.
        reachable = tempfile.mkdtemp(prefix="corvane-unwritable-")
        self.addCleanup(shutil.rmtree, reachable, True)
        os.chmod(reachable, 0o755)
        forbidden = os.path.join(reachable, "forbidden")
        os.makedirs(forbidden)
        os.chmod(forbidden, 0o555)
        if root and shutil.which("setpriv"):
            cases.append(("a folder this user may not write in", forbidden,
                          ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"], "Permission denied"))
        elif not root:
            cases.append(("a folder this user may not write in", forbidden, [], "Permission denied"))
        if not cases:
            self.skipTest("neither a read-only mount nor another user can be had here")
        for name, directory, prefix, why in cases:
            with self.subTest(name):
                result = subprocess.run([*prefix, CORVANE, "serve", "--bind", f"127.0.0.1:{free_port()}",
                                         "--data-dir", directory], capture_output=True, text=True, timeout=30,
                                        env=environment(self.home))
                self.assertEqual((result.returncode, result.stderr.splitlines()[-1:]),
                                 (1, [f"error: the data directory {directory} cannot be written: {why}"]), result.stderr)


# The user a host runs as when the test is root, so that what the test keeps
# as its own (root's) is another user's to the host.
HOST_USER = 65534


class WritesTest(unittest.TestCase):
    """A data directory of the host's own in which something it writes is not the host's to
    write: refused at the start, and answered without the host's paths while it serves."""

    def setUp(self):
        # Under a folder every user may reach: the host may run as another user.
        self.top = tempfile.mkdtemp(prefix="corvane-writes-")
        self.addCleanup(self.remove_top)
        os.chmod(self.top, 0o755)
        self.notes = os.path.join(self.top, "notes.md")
        with open(self.notes, "w") as f:
            f.write("# Notes\n")
        os.chmod(self.notes, 0o644)

    def remove_top(self):
        """Removes what the test made, the folders it made read-only to their owner included."""
        for at, folders, _ in os.walk(self.top):
            for name in folders:
                try:
                    os.chmod(os.path.join(at, name), 0o755)
                except OSError:
                    pass
        shutil.rmtree(self.top, True)

    def seeded(self, name):
        """A data directory with two projects and a blob folder, and a home beside it."""
        if not SEED:
            self.skipTest("no seeding program was given")
        data = os.path.join(self.top, name, "data")
        os.makedirs(os.path.join(self.top, name, "home"))
        subprocess.run([SEED, data, self.notes, "1"], check=True, capture_output=True, timeout=30)
        return data

    def host_prefix(self, folder):
        """What runs the host as the owner of `folder` and all in it: another user when the test
        is root (`folder` is handed to that user), else this one."""
        if os.geteuid() != 0:
            return []
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is needed to run the host as another user")
        for at, folders, files in os.walk(folder):
            for name in [at, *(os.path.join(at, n) for n in folders + files)]:
                os.lchown(name, HOST_USER, HOST_USER)
        return ["setpriv", f"--reuid={HOST_USER}", f"--regid={HOST_USER}", "--clear-groups"]

    @staticmethod
    def keep_from_host(path):
        """Makes `path` one the host may read but not write: the test's own (root's) when the
        test is root, else read-only to its owner too."""
        if os.geteuid() == 0:
            os.lchown(path, 0, 0)
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        else:
            os.chmod(path, 0o555 if os.path.isdir(path) else 0o444)

    def refused_start(self, command, home):
        """What `command`, a start of the host, said on its way out; a host that serves instead
        fails the test (it is ended after a few seconds)."""
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=10, env=environment(home))
        except subprocess.TimeoutExpired as served:
            said = [(text or b"").decode(errors="replace") for text in (served.stdout, served.stderr)]
            self.fail(f"the host served: {said[0]}{said[1]}")

    def test_a_log_or_blob_folder_of_another_user_stops_the_start(self):
        """The event log, its write-ahead journal or the blob folder held by another user: the
        host used to serve, /healthz answering 200, and refused every write with 500."""
        cases = [
            ("the event log", "workspace.db"),
            ("the event log's journal", "workspace.db-wal"),
            ("the blob folder", "blobs"),
        ]
        for name, kept in cases:
            with self.subTest(name):
                if kept.endswith("-wal") and os.geteuid() != 0:
                    # SQLite makes an empty journal of this user's own writable again by itself.
                    continue
                data = self.seeded(kept)
                if kept == "workspace.db-wal":
                    # What a host ended by a crash leaves: an empty journal beside the log.
                    open(os.path.join(data, kept), "w").close()
                prefix = self.host_prefix(os.path.dirname(data))
                self.keep_from_host(os.path.join(data, kept))
                result = self.refused_start([*prefix, CORVANE, "serve", "--bind", f"127.0.0.1:{free_port()}",
                                             "--data-dir", data], os.path.join(os.path.dirname(data), "home"))
                self.assertEqual((result.returncode, result.stderr.splitlines()[-1:]),
                                 (1, [f"error: the data directory {data} cannot be written: {kept}: Permission denied"]),
                                 result.stderr)
                self.assertEqual(result.stdout, "")

    def test_a_log_that_is_no_database_is_not_called_unwritable(self):
        """A `workspace.db` this user may write that holds no database: the start stops, and
        what it says is not the sentence of a data directory that cannot be written."""
        data = os.path.join(self.top, "no-database", "data")
        os.makedirs(data)
        os.makedirs(os.path.join(self.top, "no-database", "home"))
        with open(os.path.join(data, "workspace.db"), "wb") as f:
            f.write(b"not a database, but a file of this user's own\n" * 200)
        result = subprocess.run([CORVANE, "serve", "--bind", f"127.0.0.1:{free_port()}", "--data-dir", data],
                                capture_output=True, text=True, timeout=30,
                                env=environment(os.path.join(self.top, "no-database", "home")))
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("cannot be written", result.stderr)

    def test_a_full_disk_stops_the_start_saying_so(self):
        """A small file system of its own (in a mount namespace of the test's, gone with it),
        filled up: SQLite said "database or disk is full" of a fresh data directory and "disk I/O
        error" of a store with projects."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a mount of its own needs root and unshare")
        fill = ('set -e; mount -t tmpfs -o size=1m none "$1"; '
                'if [ -n "$3" ]; then "$3" "$2" "$4" 1 >/dev/null; fi; '
                'dd if=/dev/zero of="$1/filler" bs=64k 2>/dev/null || true; '
                'shift 4; exec "$@"')
        for name, seed in [("a fresh data directory", ""), ("a store with projects", SEED)]:
            if seed is None:
                continue
            with self.subTest(name):
                disk = os.path.join(self.top, "full-" + name.replace(" ", "-"))
                os.makedirs(disk)
                os.makedirs(disk + "-home")
                data = os.path.join(disk, "data")
                result = self.refused_start(["unshare", "-m", "sh", "-c", fill, "sh", disk, data, seed, self.notes,
                                             CORVANE, "serve", "--bind", f"127.0.0.1:{free_port()}",
                                             "--data-dir", data], disk + "-home")
                self.assertEqual((result.returncode, result.stderr.splitlines()[-1:]),
                                 (1, [f"error: the data directory {data} cannot be written: the disk that holds it "
                                      "is full"]), result.stderr)

    def test_an_upload_the_blob_folder_refuses_names_no_path_of_the_host(self):
        """A blob folder that stops taking blobs while the host serves: both uploads are answered
        500 with the system's reason, where the body used to carry the folder's absolute path."""

        def read_only(blobs):
            os.chmod(blobs, 0o555)

        def replaced_by_a_file(blobs):
            shutil.rmtree(blobs)
            with open(blobs, "w") as f:
                f.write("not a folder")

        for name, spoil in [("made read-only", read_only), ("replaced by a file", replaced_by_a_file)]:
            with self.subTest(name):
                folder = os.path.join(self.top, name.replace(" ", "-"))
                data = os.path.join(folder, "data")
                home = os.path.join(folder, "home")
                os.makedirs(home)
                host = Host(CORVANE, home, prefix=self.host_prefix(folder), data_dir=data, name=name[:4],
                            env=environment(home))
                try:
                    first = curl(host.base + "/v0/blobs", "-H", "content-type: text/plain", "--data-binary", "one")
                    self.assertEqual(first.status, 200, first.body)
                    spoil(os.path.join(data, "blobs"))
                    agent = json.dumps({"hello": {"protocol_version": "0", "session": "ses_w", "runtime": "claude"},
                                        "media_type": "text/plain", "source": {"source": "text", "text": "three"}})
                    for route, args in [("/v0/blobs", ["-H", "content-type: text/plain", "--data-binary", "two"]),
                                        ("/v0/agent/blobs", ["-H", "content-type: application/json", "-d", agent])]:
                        answer = curl(host.base + route, *args)
                        said = json.loads(answer.body)["error"]
                        self.assertEqual(answer.status, 500, said)
                        self.assertTrue(said.startswith("the host could not write the blob into its data "
                                                        "directory: "), said)
                        self.assertNotIn(self.top, said)
                        self.assertNotIn("blobs", said)
                finally:
                    self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
