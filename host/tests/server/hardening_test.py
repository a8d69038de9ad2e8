#!/usr/bin/python3
"""Drives the real `corvane serve` as a hostile page, a confused or stalled
client and a second host would: a repository that plants a program in every
place git could run one, slow and silent connections under short limits, a
WebSocket frame sent with its upgrade, a page of another port of this computer
in headless Chromium, percent-encoded queries, the kernel's own files, a
second host on one data directory, SIGTERM, reserved project ids, the answer
long poll cut short by a stop, the methods a path allows and a full disk. Every wait is
bounded; every host is stopped by the test.

    hardening_test.py CORVANE TEST_HOST SEED PLANTED_REPO_SCRIPT
"""
import asyncio
import base64
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import websockets

from canvas_test import Client, StaticServer, chromium_text, run
from host_process import ended, memory_kib
from host_process import environment as host_environment
from serve_test import CORVANE, WORK, Host, curl

SEED = sys.argv[3]
PLANTED = sys.argv[4]
TOKEN = "tok+en/=9"
WAIT = 10


def post(host, path, body, *args):
    return curl(host.base + path, "-H", "content-type: application/json", "--data-binary", json.dumps(body), *args)


def hello(project="prj_a", **more):
    said = {"protocol_version": "0", "session": "ses_hard", "runtime": "claude", **more}
    if project:
        said["project"] = project
    return said


def seeded(home):
    data = os.path.join(home, "data")
    subprocess.run([SEED, data, os.path.join(home, "notes.md")], check=True, timeout=30)
    return data


def closed_by_host(sock, within_seconds):
    """Whether the host closes `sock` within the bound (whatever it answered first)."""
    sock.settimeout(within_seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


# The planted repository's changed files, each selecting a filter driver of its own
# (empty, dotted, quoted, included and conditionally included names).
PLANTED_DRIVEN = {f"x.{kind}": "M" for kind in ("empty", "dotted", "quoted", "included", "conditional", "onbranch")}


class PlantedRepository(unittest.TestCase):
    """Looking at a folder through the routes and the file watch runs no
    program the folder, its submodule, the system's or the user's git settings
    or the host's own GIT_ variables name."""

    def test_no_planted_program_runs(self):
        home = tempfile.mkdtemp(prefix="planted-", dir=WORK)
        repo, marks, traps = (os.path.join(home, name) for name in ("repo", "marks", "traps"))
        subprocess.run([PLANTED, repo, marks, traps], check=True, timeout=60, capture_output=True)
        trap = os.path.join(traps, "clean")
        # The git the host finds first notes what its process holds open, then runs the real one.
        wrapper, held = os.path.join(home, "bin"), os.path.join(home, "held")
        os.makedirs(wrapper)
        os.makedirs(held)
        with open(os.path.join(wrapper, "git"), "w") as f:
            f.write(f'#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink "$fd"; done > "{held}/$$"\n'
                    f'exec {shutil.which("git")} "$@"\n')
        os.chmod(os.path.join(wrapper, "git"), 0o755)
        env = {"PATH": wrapper + os.pathsep + os.environ["PATH"],
               "GIT_CONFIG_SYSTEM": os.path.join(traps, "system.gitconfig"),
               "GIT_CONFIG_GLOBAL": os.path.join(traps, "global.gitconfig"),
               "GIT_EXTERNAL_DIFF": trap, "GIT_PAGER": trap, "GIT_SSH_COMMAND": trap, "GIT_ASKPASS": trap,
               "GIT_TRACE": os.path.join(marks, "trace"), "GIT_DIR": os.path.join(home, "elsewhere")}
        host = Host(CORVANE, home, env=env)
        try:
            word = curl(f"{host.base}/v0/git?path={urllib.parse.quote(repo)}")
            self.assertEqual(word.status, 200, word.body)
            word = json.loads(word.body)
            self.assertEqual((word["branch"], word["added"], word["removed"]), ("main", 9, 8))
            self.assertEqual({k: v for k, v in word["files"].items() if not k.startswith(".")},
                             {"a.txt": "M", "b.bin": "M", "c.txt": "M", "new.txt": "U", **PLANTED_DRIVEN})
            found = curl(f"{host.base}/v0/files/find?folder={urllib.parse.quote(repo)}&q=txt")
            self.assertIn("new.txt", json.loads(found.body)["paths"])

            async def watched():
                client = await Client.open(host)
                await client.hello()
                await client.send({"type": "watch_directories", "paths": [repo]})
                # Held: a change under the folder has the file watch read its git state again.
                await asyncio.sleep(0.5)
                with open(os.path.join(repo, "later.txt"), "w") as f:
                    f.write("later\n")
                seen = await client.until("git_changed")
                await client.close()
                return seen[-1]

            self.assertEqual(run(watched)["path"], repo)
            self.assertEqual(sorted(os.listdir(marks)), [], "programs that ran")
            # Not the host's listener, not a client's connection: no socket at all.
            runs = os.listdir(held)
            self.assertGreater(len(runs), 5)
            for run_id in runs:
                with open(os.path.join(held, run_id)) as f:
                    self.assertNotIn("socket:", f.read(), "a git run held one of the host's sockets")
        finally:
            self.assertEqual(host.stop(), 0)


class SlowClients(unittest.TestCase):
    """Connections that stall are closed under short limits, and so are bodies
    that trickle in; a thousand idle ones leave room; bodies take memory as
    they arrive."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="slow-", dir=WORK)
        # Started with the common soft limit of 1,024 descriptors, which the host raises.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
        try:
            cls.host = Host(CORVANE, cls.home, env={"CORVANE_HTTP_TIMEOUTS": "idle=1,header=1,body=1,send=1"})
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.host.port), timeout=WAIT)
        self.addCleanup(sock.close)
        return sock

    def test_stalled_connections_are_closed(self):
        head = f"POST /v0/agent/ops HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n" \
               "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n"
        cases = {
            "silent": b"",
            "half a header": f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n".encode(),
            "a stalled body": head.encode() + b'{"hello":',
            "idle after an answer": f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n\r\n".encode(),
        }
        socks = {}
        for name, sent in cases.items():
            socks[name] = self.connect()
            socks[name].sendall(sent)
        for name, sock in socks.items():
            self.assertTrue(closed_by_host(sock, 8), name)
        self.assertEqual(curl(self.host.base + "/healthz").status, 200)

    def test_a_body_that_trickles_in_is_cut_off(self):
        # A byte every fifth of a second would keep a limit on progress (1 s
        # here) waiting for as long as the bytes come; the whole body has one.
        head = f"POST /v0/agent/ops HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\nContent-Type: application/json\r\n"
        cases = {
            "a declared length": (head + "Content-Length: 1000\r\n\r\n").encode(),
            "chunks": (head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n").encode(),
        }
        for name, sent in cases.items():
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(sent + b'{"hello":')
                trickled = 0
                while trickled < 50 and not closed_by_host(sock, 0.2):
                    try:
                        sock.sendall(b" ")
                    except OSError:
                        break
                    trickled += 1
                self.assertLess(trickled, 50, "the host still waits for a body that trickles in after 10 s")

    def test_a_thousand_idle_connections_leave_room(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        with open(f"/proc/{self.host.process.pid}/limits") as f:
            files = next(line.split() for line in f if line.startswith("Max open files"))
        self.assertEqual(files[3], files[4], "the host's soft descriptor limit is its hard one")
        if int(files[3]) < 2048:
            self.skipTest("this system allows fewer than 2,048 descriptors")
        idle = [self.connect() for _ in range(1100)]
        self.assertEqual(curl(self.host.base + "/healthz").status, 200)
        for sock in idle:
            sock.close()

    def test_bodies_take_memory_as_they_arrive(self):
        # Room the size a header declares would be reserved at once, 32 MiB a
        # connection; room that grows with what arrives holds what came.
        head = f"POST /v0/blobs HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n" \
               "Content-Type: application/octet-stream\r\nContent-Length: 33554432\r\n\r\n"
        before = memory_kib(self.host.process.pid, "VmSize")
        socks = []
        for _ in range(100):
            sock = self.connect()
            sock.sendall(head.encode() + b"x" * 100)
            socks.append(sock)
        time.sleep(0.3)
        grown = memory_kib(self.host.process.pid, "VmSize") - before
        # 100 declared bodies of 32 MiB are 3.2 GiB; what arrived is 10 KB.
        self.assertLess(grown, 1024 * 1024, f"the host's address space grew by {grown} KiB")
        for sock in socks:
            self.assertTrue(closed_by_host(sock, 8))


class TokenBeforeBody(unittest.TestCase):
    """Where a route's token travels in a header or the query, a request
    without it is answered before any of its body is read."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="token-body-", dir=WORK)
        cls.host = Host(CORVANE, cls.home, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_a_caller_without_the_token_has_no_body_read(self):
        token = "token=" + urllib.parse.quote(TOKEN, safe="")
        cases = [
            ("POST", "/mcp", "", [], 401),
            ("POST", "/mcp", "token=wrong", ["Authorization: Bearer wrong"], 401),
            ("POST", "/mcp", f"token=wrong&{token}", [], 400),
            ("GET", "/v0/dirs", "path=/tmp", [], 401),
            ("GET", "/v0/agent/ask/obj_q/answer", "token=wrong", [], 401),
            ("GET", "/v0/history/prj_a", "", [], 401),
            ("GET", "/v0/machines/plug", f"{token}&{token}", [], 400),
            # The header alone carries a far host's token.
            ("POST", "/v0/projects/prj_a/depart", token, [], 401),
            ("GET", "/v0/projects/prj_a/batches", token, [], 401),
        ]
        for method, path, query, fields, status in cases:
            with self.subTest(method=method, path=path, query=query):
                # A body declared and never sent: a host that read it first would wait for its limit (30 s).
                request = "\r\n".join([f"{method} {path}?{query} HTTP/1.1", f"Host: 127.0.0.1:{self.host.port}",
                                        "Content-Type: application/json", "Content-Length: 1000000", *fields, "", ""])
                with socket.create_connection(("127.0.0.1", self.host.port), timeout=WAIT) as sock:
                    sock.sendall(request.encode() + b'{"hello":')
                    sock.settimeout(5)
                    try:
                        answer = sock.recv(65536)
                    except socket.timeout:
                        self.fail("no answer before the body came")
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer)

    def test_a_caller_with_the_token_is_read_as_before(self):
        # Its body is read: one of the wrong shape is the route's 422.
        answer = curl(f"{self.host.base}/v0/projects/prj_a/depart", "-H", "content-type: application/json",
                      "-H", f"Authorization: Bearer {TOKEN}", "--data-binary", "{}")
        self.assertEqual(answer.status, 422, answer.body)
        answer = curl(f"{self.host.base}/mcp?token={urllib.parse.quote(TOKEN, safe='')}",
                      "-H", "content-type: application/json", "-H", "accept: application/json, text/event-stream",
                      "--data-binary", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                          "protocolVersion": "2025-06-18", "capabilities": {},
                          "clientInfo": {"name": "probe", "version": "1"}}}))
        self.assertEqual(answer.status, 200, answer.body)


class Stopping(unittest.TestCase):
    def test_a_stalled_client_never_holds_the_stop_up(self):
        home = tempfile.mkdtemp(prefix="stop-stalled-", dir=WORK)
        host = Host(CORVANE, home)
        self.addCleanup(ended, host)
        stalled = socket.create_connection(("127.0.0.1", host.port), timeout=WAIT)
        stalled.sendall(f"POST /v0/agent/ops HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n"
                        "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"hello\":".encode())
        half = socket.create_connection(("127.0.0.1", host.port), timeout=WAIT)
        half.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n".encode())
        time.sleep(0.3)
        started = time.monotonic()
        host.process.send_signal(signal.SIGINT)
        self.assertEqual(host.process.wait(timeout=WAIT), 0)
        self.assertLess(time.monotonic() - started, 5)
        stalled.close()
        half.close()

    def test_sigterm_stops_as_ctrl_c_does(self):
        home = tempfile.mkdtemp(prefix="sigterm-", dir=WORK)
        host = Host(CORVANE, home)
        self.addCleanup(ended, host)
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.process.wait(timeout=WAIT), 0)
        self.assertIn("shutting down", host.stderr())

    def test_a_long_poll_cut_short_answers_json(self):
        home = tempfile.mkdtemp(prefix="poll-stop-", dir=WORK)
        host = Host(CORVANE, home, data_dir=seeded(home))
        self.addCleanup(ended, host)
        ask = {"hello": hello(), "ask": {"prompt": "Ready?", "options": ["yes"], "allow_free_text": False},
               "object": "obj_wait"}
        self.assertEqual(post(host, "/v0/agent/ask", ask).status, 200)
        poll = subprocess.Popen(["curl", "-s", "--max-time", "20", "-o", "-", "-w", "\n%{http_code} %{content_type}",
                                 f"{host.base}/v0/agent/ask/obj_wait/answer?timeout_ms=60000"],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        host.process.send_signal(signal.SIGINT)
        self.assertEqual(host.process.wait(timeout=WAIT), 0)
        out, _ = poll.communicate(timeout=WAIT)
        self.assertEqual(out, '{"error":"the host is stopping"}\n503 application/json')


def posted(host, path, body, timeout=30):
    """One JSON POST through urllib, for bodies too long for a command line: the status and the body read."""
    request = urllib.request.Request(host.base + path, data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def under_file_size(limit):
    """A command prefix that runs its program with no file written past `limit`
    bytes, a write beyond it failing as on a full disk (EFBIG, without the signal)."""
    return ["/usr/bin/python3", "-c",
            "import os, resource, signal, sys\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "os.execv(sys.argv[1], sys.argv[1:])"]


class FullDisk(unittest.TestCase):
    """The host whose disk is full answers a store failure as its own (a 5xx,
    which an agent's outbox keeps and sends again), not as the caller's
    (a 4xx, which the outbox drops); what it accepted is all there after it
    is started again on a disk with room."""

    def welcome(self, host):
        async def greet():
            async with websockets.connect(f"ws://127.0.0.1:{host.port}/ws", open_timeout=WAIT, max_size=None) as ws:
                await ws.send(json.dumps({"type": "hello", "protocol_version": "0"}))
                deadline = time.monotonic() + WAIT
                while time.monotonic() < deadline:
                    message = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
                    if message["type"] == "welcome":
                        return message
            return {}
        return asyncio.run(greet())

    def kept(self, data):
        outbox = os.path.join(data, "adapters", "claude", "outbox.db")
        if not os.path.exists(outbox):
            return []
        with sqlite3.connect(outbox) as db:
            return [row[0] for row in db.execute("select event from outbox order by id")]

    def hook(self, home, data, host):
        payload = json.dumps({"session_id": "ses_full", "cwd": home, "source": "startup"})
        return subprocess.run([CORVANE, "hook", "SessionStart", "--runtime", "claude", "--data-dir", data,
                               "--host-url", host.base], input=payload, capture_output=True, text=True, timeout=30,
                              env=host_environment(home, CORVANE_PROJECT="prj_a"))

    def test_a_full_disk_is_the_hosts_failure_and_the_agents_event_waits(self):
        home = tempfile.mkdtemp(prefix="full-", dir=WORK)
        data = seeded(home)
        host = Host(CORVANE, home, data_dir=data, prefix=under_file_size(6 << 20))
        self.addCleanup(ended, host)
        accepted, refusals = [], []
        # Large cards until one no longer fits, then smaller ones into what is
        # left, then agent events, each until the host refuses one.
        fills = [("card", 1 << 20), ("card", 1 << 16), ("card", 1 << 12), ("event", 0)]
        for kind, size in fills:
            for i in range(100):
                if kind == "card":
                    name = f"obj_full_{size}_{i}"
                    status, said = posted(host, "/v0/agent/ops", {"hello": hello(), "ops": [
                        {"op": "create_object", "id": name, "label": "Full",
                         "content": {"type": "text", "text": f"{i} " + "x" * size}}]})
                else:
                    name = None
                    status, said = posted(host, "/v0/agent/events", {"hello": hello(), "event": {
                        "event": "turn_started" if i % 2 == 0 else "turn_ended"}})
                if status != 200:
                    refusals.append((status, said))
                    break
                if name:
                    accepted.append(name)
            else:
                self.fail(f"the host took a hundred {kind}s of {size} bytes under the limit")
        self.assertGreater(len(accepted), 2)
        for status, said in refusals:
            self.assertEqual(status, 500, said)
            self.assertIsInstance(said["error"], str)
        # An agent's hook while the disk is full: the host cannot take its
        # event, so the outbox keeps it.
        self.hook(home, data, host)
        self.assertEqual([json.loads(e)["event"] for e in self.kept(data)], ["session_started"])
        self.assertEqual(host.stop(), 0)

        again = Host(CORVANE, home, data_dir=data)
        self.addCleanup(ended, again)
        objects = {o["id"] for s in self.welcome(again)["snapshots"] if s["project"] == "prj_a" for o in s["objects"]}
        self.assertEqual(set(accepted) - objects, set(), "every card the host accepted is there")
        # With room again, the next hook sends the kept event first.
        self.assertEqual(self.hook(home, data, again).returncode, 0)
        self.assertEqual(self.kept(data), [])
        sessions = {s["id"]: s["connected"] for s in self.welcome(again)["sessions"]}
        self.assertEqual(sessions.get("ses_full"), True)
        self.assertEqual(again.stop(), 0)


class OneHostPerDataDirectory(unittest.TestCase):
    def test_a_second_host_refuses_and_the_lock_goes_with_the_first(self):
        home = tempfile.mkdtemp(prefix="lock-", dir=WORK)
        data = os.path.join(home, "shared data")
        first = Host(CORVANE, home, data_dir=data)
        try:
            second = subprocess.run([CORVANE, "serve", "--bind", "127.0.0.1:0", "--data-dir", data],
                                    capture_output=True, text=True, timeout=30, env={**os.environ, "HOME": home})
            self.assertEqual(second.returncode, 1)
            self.assertEqual(second.stderr.splitlines()[-1],
                             f"error: another host is serving {data}; stop it first, or give this one another data "
                             "directory")
            self.assertEqual(second.stdout, "")
            self.assertEqual(curl(first.base + "/healthz").status, 200)
        finally:
            self.assertEqual(first.stop(), 0)
        again = Host(CORVANE, home, data_dir=data)
        self.assertEqual(again.stop(), 0)


class WebSockets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="ws-", dir=WORK)
        cls.host = Host(CORVANE, cls.home, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_a_frame_sent_with_the_upgrade_is_read(self):
        frame_text = json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}).encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(frame_text))
        assert len(frame_text) < 126
        frame = bytes([0x81, 0x80 | len(frame_text)]) + mask + masked
        key = base64.b64encode(os.urandom(16)).decode()
        upgrade = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=WAIT) as sock:
            sock.sendall(upgrade.encode() + frame)
            received = b""
            while b"\r\n\r\n" not in received:
                received += sock.recv(65536)
            head, _, rest = received.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)

            def take(count):
                nonlocal rest
                while len(rest) < count:
                    rest += sock.recv(65536)
                taken, rest = rest[:count], rest[count:]
                return taken

            # The welcome, in as many frames as the host cut it into.
            message, final = b"", False
            while not final:
                first, second = take(2)
                final = bool(first & 0x80)
                self.assertIn(first & 0x0F, (0x1, 0x0), "text and its continuations")
                length = second & 0x7F
                if length >= 126:
                    length = int.from_bytes(take(2 if length == 126 else 8), "big")
                message += take(length)
            self.assertEqual(json.loads(message)["type"], "welcome")

    def test_a_refused_hello_closes_with_a_close_frame(self):
        async def scenario():
            results = []
            for first in ({"type": "hello", "protocol_version": "0", "token": "wrong"},
                          {"type": "hello", "protocol_version": "9", "token": TOKEN},
                          {"type": "ping"}):
                client = await Client.open(self.host)
                refusal = await client.ask(first)
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(client.ws.recv(), WAIT)
                results.append((refusal["type"], closed.exception.rcvd.code if closed.exception.rcvd else None))
            return results

        self.assertEqual(run(scenario), [("error", 1008)] * 3)


class SameSitePages(unittest.TestCase):
    def test_a_page_of_another_port_is_refused(self):
        home = tempfile.mkdtemp(prefix="same-site-", dir=WORK)
        web, elsewhere = os.path.join(home, "web"), os.path.join(home, "elsewhere")
        os.makedirs(web)
        os.makedirs(elsewhere)
        with open(os.path.join(home, "seen.txt"), "w") as f:
            f.write("a file a page wants\n")
        data = os.path.join(home, "data")
        host = Host(CORVANE, home, web_dir=web, data_dir=data)
        other = StaticServer(elsewhere)
        url = f"{host.base}/v0/files/view?path={urllib.parse.quote(os.path.join(home, 'seen.txt'))}"
        page = ("<!doctype html><html><body><p id='out'>waiting</p><script>"
                "const out = document.getElementById('out');"
                f"const img = new Image(); img.src = {json.dumps(url)};"
                "img.onload = img.onerror = () => { out.textContent = 'done'; };"
                "</script></body></html>")
        blobs = os.path.join(data, "blobs")
        kept = lambda: sum(len(files) for _, _, files in os.walk(blobs)) if os.path.isdir(blobs) else 0
        try:
            for directory in (web, elsewhere):
                with open(os.path.join(directory, "look.html"), "w") as f:
                    f.write(page)
            before = kept()
            self.assertEqual(chromium_text(f"http://127.0.0.1:{other.port}/look.html", home), "done")
            self.assertEqual(kept(), before, "a page of another port got the view")
            self.assertEqual(chromium_text(f"{host.base}/look.html", home), "done")
            self.assertEqual(kept(), before + 1, "the host's own page gets the view, which is kept")
        finally:
            other.stop()
            host.stop()


class Queries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="queries-", dir=WORK)
        cls.host = Host(CORVANE, cls.home, token=TOKEN,
                        env={"CORVANE_CLOUD_TOKEN": "cloud-secret-4711", "CORVANE_CLOUD_URL": "http://127.0.0.1:9"})
        cls.folder = os.path.join(cls.home, "a b+c", "é")
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "ü x.txt"), "w") as f:
            f.write("found\n")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def get(self, path, query):
        return curl(f"{self.host.base}{path}?{query}")

    def test_values_are_decoded_as_forms(self):
        token = "token=" + urllib.parse.quote(TOKEN, safe="")
        file = os.path.join(self.folder, "ü x.txt")
        cases = [
            ("/v0/files/view", "path=" + urllib.parse.quote(file) + "&" + token, 200, '"text":"found\\n"'),
            ("/v0/files/view", "path=" + urllib.parse.quote_plus(file) + "&" + token, 200, '"text":"found\\n"'),
            ("/v0/dirs", "path=" + urllib.parse.quote(self.folder) + "&" + token, 200, '"name":"ü x.txt"'),
            ("/v0/files/find", "folder=" + urllib.parse.quote(self.folder) + "&q=%C3%BC&" + token, 200,
             '"paths":["ü x.txt"]'),
            ("/v0/dirs", "path=" + urllib.parse.quote(self.folder) + "&token=tok+en/=9", 401, "invalid or missing"),
            ("/v0/dirs", f"path=/tmp&path=/&{token}", 400, "the query names path more than once"),
            ("/v0/dirs", f"p%61th=/tmp&path=/&{token}", 400, "the query names path more than once"),
            ("/v0/dirs", f"path=%zz&{token}", 400, "the query string cannot be read"),
        ]
        for path, query, status, part in cases:
            with self.subTest(path=path, query=query):
                answer = self.get(path, query)
                self.assertEqual(answer.status, status, answer.body)
                self.assertIn(part, answer.body.decode())

    def test_the_kernels_own_files_are_never_served(self):
        token = "token=" + urllib.parse.quote(TOKEN, safe="")
        for path in ("/proc/self/environ", f"/proc/{self.host.process.pid}/environ", "/sys/devices/system/cpu/online"):
            with self.subTest(path=path):
                answer = self.get("/v0/files/view", "path=" + urllib.parse.quote(path) + "&" + token)
                self.assertEqual(answer.status, 200)
                self.assertEqual(json.loads(answer.body)["status"], "unreadable")
                self.assertNotIn(b"cloud-secret", answer.body)
        blob = post(self.host, "/v0/agent/blobs", {"hello": hello(project=None, token=TOKEN),
                                                   "source": {"source": "path", "path": "/proc/self/environ"}, "media_type": "text/plain"})
        self.assertEqual(blob.status, 400, blob.body)
        self.assertEqual(json.loads(blob.body),
                         {"error": "/proc/self/environ: one of the kernel's own files, which are never read"})


class NulInNames(unittest.TestCase):
    """A NUL in a name a request gives, which the system would read as the
    name's end (".../a.md%00.png" read a.md), is refused before anything reads
    it: in a query's keys and values and path parameters, in a body's paths
    and ids, in a canvas client's frames. Nothing is read or stored."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="nul-", dir=WORK)
        cls.host = Host(CORVANE, cls.home, data_dir=seeded(cls.home))
        cls.folder = os.path.join(cls.home, "folder")
        cls.notes = os.path.join(cls.folder, "a.md")
        os.makedirs(os.path.join(cls.folder, "sub"))
        with open(cls.notes, "w") as f:
            f.write("# A\n")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def card(self, object_id, path):
        return {"op": "create_object", "id": object_id, "label": "A",
                "content": {"type": "file", "path": path, "anchor": None, "hash": "", "machine": None}}

    def test_in_a_query_or_a_path(self):
        folder = urllib.parse.quote(self.folder)
        unreadable, parameter = "the query string cannot be read\n", "a path parameter cannot be read\n"
        cases = [
            (f"/v0/files/view?path={folder}/a.md%00.png", unreadable),
            (f"/v0/dirs?path={folder}%00x", unreadable),
            (f"/v0/files/find?folder={folder}%00x&q=", unreadable),
            (f"/v0/files/find?folder={folder}/sub%00/..&q=", unreadable),
            (f"/v0/git?path={folder}%00", unreadable),
            (f"/v0/dirs?pa%00th={folder}", unreadable),
            ("/v0/files/obj_x%00y", parameter),
            ("/v0/history/prj_a%00", parameter),
        ]
        for path, sentence in cases:
            with self.subTest(path=path):
                answer = curl(self.host.base + path)
                self.assertEqual((answer.status, answer.body.decode()), (400, sentence))
        # "%2500" is the text "%00" in a name like any other.
        answer = curl(f"{self.host.base}/v0/files/view?path={folder}/a%2500.md")
        self.assertEqual((answer.status, json.loads(answer.body)["status"]), (200, "not_found"))

    def test_in_a_body(self):
        refused = "the body cannot be read: a path or an identifier holds a NUL character (at {})\n"
        cases = [
            ("/v0/agent/blobs", {"hello": hello(), "source": {"source": "path", "path": self.notes + "\0.png"},
                                 "media_type": "text/plain"}, "/source/path"),
            ("/v0/agent/ops", {"hello": hello(), "ops": [self.card("obj_nulpath", self.notes + "\0.png")]},
             "/ops/0/content/path"),
            ("/v0/agent/ops", {"hello": hello(), "ops": [self.card("obj_nul\0id", self.notes)]}, "/ops/0/id"),
            ("/v0/agent/events", {"hello": hello(session="ses_nul\0x"), "event": {"event": "turn_started"}},
             "/hello/session"),
        ]
        for path, body, where in cases:
            with self.subTest(path=path, where=where):
                answer = post(self.host, path, body)
                self.assertEqual((answer.status, answer.body.decode()), (400, refused.format(where)))

        async def canvas():
            client = await Client.open(self.host)
            await client.hello()
            said = [await client.ask(message) for message in (
                {"type": "watch_directories", "paths": [self.folder + "\0x"]},
                {"type": "apply_ops", "project": "prj_a", "ops": [self.card("obj_nulframe", self.notes + "\0.png")],
                 "batch": "bch_nulframe"},
            )]
            await client.close()
            fresh = await Client.open(self.host)
            welcome, _ = await fresh.hello()
            await fresh.close()
            return said, {o["id"] for s in welcome["snapshots"] for o in s["objects"]}, welcome["sessions"]

        said, objects, sessions = run(canvas)
        undecodable = {"type": "error", "message": "undecodable message: a path or an identifier holds a NUL character"}
        self.assertEqual(said, [undecodable, undecodable])
        self.assertEqual({o for o in objects if o.startswith("obj_nul")}, set(), "nothing was stored")
        self.assertEqual([s["id"] for s in sessions if s["id"].startswith("ses_nul")], [])


class ProjectIdsAndMethods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="ids-", dir=WORK)
        cls.host = Host(CORVANE, cls.home, data_dir=seeded(cls.home))

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_reserved_and_malformed_ids_are_refused_before_anything_is_stored(self):
        reserved = {"error": "prj_global is the global scope, not a project a request may name"}
        malformed = {"error": "a project id is prj_ followed by up to 64 letters, digits, _ or -"}
        base = self.host.base
        cases = [
            (post(self.host, "/v0/projects/prj_global/arrive", {}), reserved),
            (post(self.host, "/v0/projects/prj_a%2Fb/arrive", {}), malformed),
            (curl(base + "/v0/projects/prj_global/batches"), reserved),
            (post(self.host, "/v0/projects/prj_global/depart", {"into": {"place": "machine", "machine": "mch_host", "name": "here"}}), reserved),
            (curl(base + "/v0/history/prj_global"), reserved),
            (curl(base + "/v0/history/nothing"), malformed),
            (post(self.host, "/v0/agent/ops", {"hello": hello("prj_global"), "ops": []}), reserved),
            (post(self.host, "/v0/agent/events",
                  {"hello": hello("obj_x"), "event": {"event": "turn_started"}}), malformed),
            (curl(base + "/v0/agent/ask/obj_asked/answer?project=prj_global"), reserved),
        ]
        for number, (answer, expected) in enumerate(cases):
            with self.subTest(case=number):
                self.assertEqual((answer.status, json.loads(answer.body)), (400, expected))
        self.assertEqual(post(self.host, "/v0/projects/prj_fresh/arrive", {}).status, 422,
                         "a well-formed id reaches the body")

        async def canvas():
            client = await Client.open(self.host)
            await client.hello()
            answers = []
            for message in ({"type": "apply_ops", "project": "prj_global", "ops": []},
                            {"type": "undo", "project": "prj_x y"},
                            {"type": "move_canvas", "project": "prj_a", "canvas": "obj_canvas", "into": "prj_global",
                             "placement": "plc_x"}):
                answers.append(await client.ask(message))
            await client.close()
            return answers

        self.assertEqual(run(canvas), [{"type": "error", "message": reserved["error"]},
                                       {"type": "error", "message": malformed["error"]},
                                       {"type": "error", "message": reserved["error"]}])
        projects = json.loads(curl(base + "/healthz").body)["projects"]
        self.assertEqual(sorted(projects), ["prj_a", "prj_b"], "nothing was stored")

    def test_a_batch_carrying_another_projects_crossing_is_refused(self):
        """A canvas client's batch or intent sent to one project with a half of
        a canvas move naming another: that project would take its records in
        unchecked, here one that would turn its canvas into a text card."""
        stranger = {"id": "obj_canvas", "project": "prj_a", "kind": "text", "label": "Overwritten",
                    "content": {"type": "text", "text": "not a canvas any more"},
                    "provenance": {"actor": {"actor": "human", "device": "web"},
                                   "created_at": "2026-01-01T00:00:00.000Z"},
                    "version": 1, "updated_at": "2026-01-01T00:00:00.000Z"}
        arrival = {"op": "move_canvas_into_project", "canvas": "obj_canvas", "project": "prj_a",
                   "from": {"project": "prj_b", "placement": "plc_gone"}, "placement": "plc_back",
                   "records": {"objects": [stranger], "placements": [], "bindings": [], "moments": []}}

        async def canvas():
            client = await Client.open(self.host)
            await client.hello()
            answer = await client.ask({"type": "apply_ops", "project": "prj_b", "ops": [arrival],
                                       "batch": "bch_across"})
            # Among an intent's operations, it would reach prj_a only from the
            # log, once the host starts again.
            said = await client.ask({"type": "submit_intent", "project": "prj_b", "canvas": "obj_canvas_b",
                                     "ops": [arrival], "references": [], "wanted": [],
                                     "payload": {"type": "ask", "text": "across"}, "batch": "bch_said"})
            await client.close()
            fresh = await Client.open(self.host)
            welcome, _ = await fresh.hello()
            await fresh.close()
            [a] = [s for s in welcome["snapshots"] if s["project"] == "prj_a"]
            return answer, said, next(o for o in a["objects"] if o["id"] == "obj_canvas")

        answer, said, kept = run(canvas)
        sentence = ("containment invariant violated: move_canvas_into_project names prj_a, and a batch sent to prj_b "
                    "changes no other project")
        self.assertEqual(answer, {"type": "refused", "batch": "bch_across", "message": sentence})
        self.assertEqual(said, {"type": "refused", "batch": "bch_said", "message": sentence})
        self.assertEqual((kept["label"], kept["content"]["type"]), ("Board", "canvas"))

    def test_a_405_names_each_allowed_method_once(self):
        for path, allowed in (("/v0/files/view", "GET, HEAD"), ("/v0/agent/ops", "POST"), ("/healthz", "GET, HEAD")):
            with self.subTest(path=path):
                answer = curl(self.host.base + path, "-X", "DELETE")
                self.assertEqual((answer.status, answer.headers.get("allow")), (405, allowed))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[5:]])
