#!/usr/bin/python3
"""`corvane plug` as a process: against fake hosts written here with Python
websockets (the greeting, the identity it keeps, asks answered in order and
confined to the lent folder, refusals, redials), and against the real
`corvane serve` with a token: on loopback, over TLS through a small TLS
front with a test authority made by openssl, and across two network
namespaces joined by a veth pair where this machine allows it. Every wait is
bounded; every process is stopped by the test.

Usage: daemon_test.py CORVANE"""
import asyncio
import atexit
import http
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "tests", "server"))
import host_process  # noqa: E402
from host_process import free_port, gone  # noqa: E402

CORVANE = sys.argv[1]
# Plants a program in every place git could run one (see the script, beside
# the git facts' own tests).
PLANTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "folder", "tests", "planted_repo.sh")
WORK = os.path.realpath(tempfile.mkdtemp(prefix="corvane-plug-daemon-"))
atexit.register(shutil.rmtree, WORK, True)
WAIT = 15  # seconds any single step may take
TOKEN = "tok-plug-d41"
RUNNING = []  # every plug started, killed at exit should a test fail half-way
# A sanitizer's shadow memory multiplies what a process holds, so the
# ceilings on a plug's resident memory hold only for a plain build.
SANITIZED = bool(os.environ.get("CORVANE_SANITIZED"))
atexit.register(lambda: [p.process.kill() for p in RUNNING if p.process.poll() is None])


def git(*args, cwd):
    subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false",
                    *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def lent_folder(name):
    """A git repository with a commit, a remote and uncommitted changes, and a
    folder beside it with a secret that is not lent."""
    root = os.path.join(WORK, name)
    lent = os.path.join(root, "lent")
    os.makedirs(lent)
    git("init", "-q", "-b", "main", cwd=lent)
    write(os.path.join(lent, "notes.md"), "# Notes\nfirst\n")
    write(os.path.join(lent, "src", "main.c"), "int main(void) { return 0; }\n")
    git("add", ".", cwd=lent)
    git("commit", "-qm", "first", cwd=lent)
    git("remote", "add", "origin", "https://example.invalid/lent.git", cwd=lent)
    write(os.path.join(lent, "src", "main.c"), "int main(void) { return 1; }\n")
    write(os.path.join(lent, "todo.txt"), "a new file\n")
    write(os.path.join(root, "outside", "secret.txt"), "not lent\n")
    return root, lent


async def until(condition, what, within=WAIT):
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {within} s")
        await asyncio.sleep(0.05)


def wait(condition, what, within=WAIT):
    asyncio.run(until(condition, what, within))


class Plug:
    """One `corvane plug` process; its output goes to files."""

    def __init__(self, link, folder, data, project=None, env=None, prefix=()):
        self.home = tempfile.mkdtemp(dir=WORK)
        self.out_path, self.err_path = os.path.join(self.home, "out"), os.path.join(self.home, "err")
        command = [*prefix, CORVANE, "plug", link, "--folder", folder, "--data-dir", data]
        if project:
            command += ["--project", project]
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "TAVIX_"))}
        environment.update(HOME=self.home, CORVANE_LOG="info,corvane_plug::daemon=debug", **(env or {}))
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, env=environment)
        RUNNING.append(self)

    def out(self):
        return read(self.out_path)

    def err(self):
        return read(self.err_path)

    def said(self, text):
        return self.out().count(text)

    def machine(self, within=WAIT):
        """The machine id of the first "plugged in as" line."""
        wait(lambda: "plugged in as" in self.out() or self.process.poll() is not None, "admission", within)
        found = re.search(r"plugged in as (mch_\w+) · (prj_\w+)", self.out())
        if not found:
            raise AssertionError(f"not admitted: {self.out()} {self.err()}")
        return found.group(1)

    def ended(self, within=WAIT):
        try:
            return self.process.wait(timeout=within)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            raise AssertionError(f"the plug did not end: {self.out()} {self.err()}")

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.ended()


def written_until(first, path, text, kind):
    """A canvas scenario: sends `first`, then writes `text` (the attempt's number in
    place of "{}") to `path` once a second until a message of `kind` arrives, for at
    most 30 s; gives that message and the attempt, or None."""
    return f"""
async def scenario(ws, welcome):
    await ws.send({json.dumps(first)!r})
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 30
    attempt = 0
    while loop.time() < deadline:
        attempt += 1
        with open({path!r}, "w") as f:
            f.write({text!r}.format(attempt))
        try:
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), 1))
                if message["type"] == {kind!r}:
                    return [message, attempt]
        except asyncio.TimeoutError:
            continue
    return None
"""


class Serve:
    """The real `corvane serve` with a token and its own data directory; `prefix`
    runs it inside a network namespace."""

    def __init__(self, bind="127.0.0.1", port=None, prefix=(), host_url=None):
        self.home = tempfile.mkdtemp(dir=WORK)
        self.bind, self.port, self.prefix, self.host_url = bind, port or free_port(), prefix, host_url
        self.base = f"http://{bind}:{self.port}"
        self.host = None
        self.starts = 0

    def start(self):
        self.starts += 1
        env = host_process.environment(self.home, log=None)
        # The link is printed once the host listens.
        self.host = host_process.Host(CORVANE, self.home, prefix=self.prefix, bind=self.bind, port=self.port,
                                      data_dir=os.path.join(self.home, "data"), token=TOKEN,
                                      args=["--host-url", self.host_url] if self.host_url else [], env=env,
                                      name=str(self.starts), ready=host_process.announced(3), within=WAIT,
                                      stop_within=20)
        self.link = self.host.stdout().splitlines()[2]
        return self

    def stop(self):
        return self.host.stop() if self.host else None

    def get(self, path):
        """One GET with curl (inside the host's namespace when it has one): the status and the JSON body."""
        separator = "&" if "?" in path else "?"
        result = subprocess.run([*self.prefix, "curl", "-s", "-S", "--max-time", "30", "-w", "\n%{http_code}",
                                 f"{self.base}{path}{separator}token={TOKEN}"],
                                capture_output=True, text=True, timeout=40)
        body, _, status = result.stdout.rpartition("\n")
        return int(status or 0), json.loads(body) if body else None

    def canvas(self, script):
        """Runs `script` (an async function `scenario(ws)` given a greeted canvas
        connection) in a process of its own, inside the host's namespace when it
        has one; what it prints, as JSON."""
        code = (
            "import asyncio, json, sys, websockets\n"
            f"{script}\n"
            "async def main():\n"
            f"    async with websockets.connect('ws://{self.bind}:{self.port}/ws', max_size=None) as ws:\n"
            f"        await ws.send(json.dumps({{'type': 'hello', 'protocol_version': '0', 'token': '{TOKEN}'}}))\n"
            "        welcome = json.loads(await asyncio.wait_for(ws.recv(), 15))\n"
            "        print(json.dumps(await scenario(ws, welcome)))\n"
            "asyncio.run(asyncio.wait_for(main(), 60))\n")
        result = subprocess.run([*self.prefix, "/usr/bin/python3", "-c", code], capture_output=True, text=True,
                                timeout=90)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        return json.loads(result.stdout)

    def project(self):
        """The first run's project, made by the first canvas hello."""
        return self.canvas("async def scenario(ws, welcome):\n    return welcome['snapshots'][0]['project']")

    def machines(self):
        return self.canvas("async def scenario(ws, welcome):\n    return welcome['machines']")


class FakeHost:
    """A plug endpoint written here: it takes connections, or turns every
    upgrade away with `refuse` as the HTTP status, and counts the attempts."""

    def __init__(self, refuse=None, max_queue=32, port=None):
        self.refuse, self.attempts, self.headers, self.max_queue = refuse, 0, [], max_queue
        self.connections = asyncio.Queue()
        self.port = port

    async def __aenter__(self):
        self.port = self.port or free_port()
        self.server = await websockets.serve(self.handle, "127.0.0.1", self.port, max_size=None,
                                             max_queue=self.max_queue, process_request=self.upgrade)
        return self

    async def __aexit__(self, *failure):
        self.server.close()
        await self.server.wait_closed()

    async def upgrade(self, path, headers):
        self.attempts += 1
        self.headers.append(headers)
        if self.refuse:
            return http.HTTPStatus(self.refuse), [], b'{"error":"invalid or missing token"}\n'
        return None

    async def handle(self, ws, path=None):
        await self.connections.put(ws)
        await ws.wait_closed()

    async def connection(self):
        return Line(await asyncio.wait_for(self.connections.get(), WAIT))


class Line:
    def __init__(self, ws):
        self.ws = ws

    async def frame(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))

    async def send(self, frame):
        await self.ws.send(frame if isinstance(frame, (str, bytes)) else json.dumps(frame))


class Sessions(unittest.TestCase):
    """Sessions against fake hosts."""

    def test_greeting_identity_asks_and_refusal(self):
        root, lent = lent_folder("greeting")
        given = os.path.join(root, "through-a-link")
        os.symlink(lent, given)
        data = os.path.join(root, "data")
        outside = os.path.join(root, "outside")

        async def scenario():
            async with FakeHost() as host:
                plug = Plug(f"http://127.0.0.1:{host.port}/#token=tok-1", given, data, project="prj_given")
                line = await host.connection()
                self.assertEqual(host.headers[-1].get("Authorization"), "Bearer tok-1")
                self.assertEqual(await line.frame(), {
                    "says": "hello", "name": socket.gethostname(), "folder": lent, "repository": lent,
                    "remote": "https://example.invalid/lent.git", "branch": "main", "project": "prj_given",
                    "bridges": [{"name": "tavix", "owns_terminals": True,
                                 "address": os.path.join(plug.home, ".config", "tavix", "tavix.sock")}]},
                    "the folder by its resolved path, this computer's bridge, and no machine yet")

                # What is not a frame is passed over; asks come before "plugged" and are answered in order.
                for junk in ("not json", b"\x00\x01", {"says": "nope"}, {"says": "ask", "ask": 9}):
                    await line.send(junk)
                asks = [{"ask": "list_directory"},
                        {"ask": "view_at", "path": os.path.join(given, "notes.md")},
                        {"ask": "view_at", "path": os.path.join(outside, "secret.txt")},
                        {"ask": "list_directory", "path": outside},
                        {"ask": "find_files", "folder": root, "query": "secret", "limit": 5},
                        {"ask": "git_word", "folder": lent},
                        {"ask": "probe", "bridge": 1}]
                for number, ask in enumerate(asks, 1):
                    await line.send({"says": "ask", "ask": number, "of": ask})
                answers = [await line.frame() for _ in asks]
                self.assertEqual([a["ask"] for a in answers], list(range(1, len(asks) + 1)))
                said = [a["answer"].get("said") for a in answers]
                self.assertEqual((said[0]["Ok"]["path"], [e["name"] for e in said[0]["Ok"]["entries"]]),
                                 (lent, ["src", "notes.md", "todo.txt"]), "no path: the lent folder")
                self.assertEqual((said[1]["status"], said[1]["text"]), ("ok", "# Notes\nfirst\n"))
                self.assertEqual(said[2]["status"], "not_found")
                self.assertEqual(said[3], {"Err": f"{outside} could not be read: Permission denied"})
                self.assertEqual(said[4], [])
                self.assertEqual((said[5]["branch"], said[5]["files"]), ("main", {"src/main.c": "M", "todo.txt": "U"}))
                self.assertEqual(said[6]["Err"]["detail"], "no bridge of that number stands on this machine")

                await line.send({"says": "plugged", "machine": "mch_given", "project": "prj_given"})
                await until(lambda: plug.said("plugged in as mch_given · prj_given") == 1, "admission line")
                kept = os.path.join(data, "plugs.json")
                self.assertEqual(json.loads(read(kept)), {f"http://127.0.0.1:{host.port}|{lent}": "mch_given"})
                stamp = os.stat(kept).st_mtime_ns

                # Dropped by the host: dialled again, greeting with the kept identity.
                await line.ws.close()
                line = await host.connection()
                self.assertEqual((await line.frame())["machine"], "mch_given")
                await line.send({"says": "plugged", "machine": "mch_given", "project": "prj_given"})
                await until(lambda: plug.said("plugged in as mch_given · prj_given") == 2, "second admission line")
                self.assertEqual(os.stat(kept).st_mtime_ns, stamp, "the same identity is not written again")

                await line.send({"says": "refused", "message": "prj_given is not a project this host serves",
                                 "projects": [{"id": "prj_a", "name": "Alpha", "folder": "/srv/a"},
                                              {"id": "prj_b", "name": "Beta\x1b[2J"}]})
                self.assertEqual(await asyncio.to_thread(plug.ended), 1)
                self.assertEqual(host.attempts, 2, "a refusal ends the run")
            self.assertTrue(plug.out().endswith(
                "this folder is in no project this host serves. Its projects are:\n"
                "  prj_a  Alpha  /srv/a\n"
                "  prj_b  Beta?[2J\n"
                "run `corvane plug <link> --project <id>` to say which.\n"), plug.out())
            self.assertTrue(plug.err().endswith("error: prj_given is not a project this host serves\n"), plug.err())
        asyncio.run(asyncio.wait_for(scenario(), 90))

    def test_a_host_that_turns_it_away_is_dialled_until_the_stop(self):
        root, lent = lent_folder("turned-away")
        snapshot = os.path.join(root, "kept", "deep", "changes.diff")

        async def scenario():
            async with FakeHost(refuse=401) as host:
                plug = Plug(f"http://127.0.0.1:{host.port}/", lent, os.path.join(root, "data"),
                            env={"CORVANE_SNAPSHOT": snapshot})
                await until(lambda: host.attempts >= 3, "a third dial")
                self.assertTrue(all("Authorization" not in h for h in host.headers), "no token, no header")
                self.assertEqual(await asyncio.to_thread(plug.stop), 0)
            self.assertIn("the plug dropped; dialling again err=the host answered 401 Unauthorized", plug.err())
            # Said once at the default filter, however often it is dialled.
            self.assertEqual(plug.err().count(
                "warning corvane_plug::daemon: the host asks for a token and this link carries none; dialling again"),
                1, plug.err())
            kept = read(snapshot)
            self.assertEqual(os.stat(snapshot).st_mode & 0o777, 0o600, "the person's changes are theirs alone")
            self.assertIn("+int main(void) { return 1; }", kept)
            self.assertIn("new file mode", kept)
            self.assertTrue(plug.out().endswith(f"sleeping · {len(kept.encode())} bytes of changes kept\n"), plug.out())
            self.assertNotIn("plugged in", plug.out())

            # A token that is no header value fails every session before it dials.
            async with FakeHost() as host:
                plug = Plug(f"http://127.0.0.1:{host.port}/#tok\nen", lent, os.path.join(root, "data"))
                await until(lambda: plug.err().count("the token is not a header value") >= 2, "two failed sessions")
                self.assertEqual(host.attempts, 0)
                self.assertEqual(await asyncio.to_thread(plug.stop, signal.SIGINT), 0, "Ctrl-C stops it too")
        asyncio.run(asyncio.wait_for(scenario(), 90))

    def test_a_host_that_is_not_there_is_told_once_until_a_session_gets_through(self):
        root, lent = lent_folder("not-there")
        port = free_port()
        unreached = "warning corvane_plug::daemon: the host cannot be reached; dialling again until it answers err="

        async def scenario():
            plug = Plug(f"http://127.0.0.1:{port}/", lent, os.path.join(root, "data"))
            await until(lambda: plug.err().count("the plug dropped; dialling again") >= 3, "three dials")
            self.assertEqual(plug.err().count(unreached), 1, plug.err())
            async with FakeHost(port=port) as host:
                line = await host.connection()
                await line.frame()
                await line.ws.close()
            # Gone again after a session that got through: told again, once.
            await until(lambda: plug.err().count(unreached) == 2, "the second warning")
            dropped = plug.err().count("the plug dropped; dialling again")
            await until(lambda: plug.err().count("the plug dropped; dialling again") >= dropped + 2, "two more dials")
            self.assertEqual(plug.err().count(unreached), 2, plug.err())
            self.assertEqual(await asyncio.to_thread(plug.stop), 0)
        asyncio.run(asyncio.wait_for(scenario(), 90))

    def test_what_ends_a_run_before_any_dial(self):
        root, lent = lent_folder("before-dial")
        closed = f"http://127.0.0.1:{free_port()}/"
        cases = [
            ("not a host's link", "ftp://127.0.0.1:1/#token=s3cret", lent,
             "error: ftp://127.0.0.1:1/ is not a host's link — paste the line `corvane serve` printed\n"),
            ("no address", "  https://#s3cret", lent,
             "error: https:// is not a host's link — paste the line `corvane serve` printed\n"),
            ("a folder that is not there", closed, os.path.join(root, "gone"),
             f"error: {root}/gone: No such file or directory\n"),
        ]
        for name, link, folder, error in cases:
            with self.subTest(name):
                plug = Plug(link, folder, os.path.join(root, "data"))
                self.assertEqual(plug.ended(), 1)
                self.assertEqual((plug.out(), plug.err()), ("", error))

    def test_a_host_that_asks_without_reading_the_answers_is_held_back(self):
        root, lent = lent_folder("unread")
        write(os.path.join(lent, "large.txt"), "x" * (15 << 20))

        def resident_mb(process):
            with open(f"/proc/{process.pid}/status") as status:
                return next(int(line.split()[1]) >> 10 for line in status if line.startswith("VmRSS"))

        async def scenario():
            # The host takes one message and then reads nothing: answers of 15 MB
            # fill the line back to the plug, and asks of 4 MB each follow.
            async with FakeHost(max_queue=1) as host:
                plug = Plug(f"http://127.0.0.1:{host.port}/", lent, os.path.join(root, "data"))
                line = await host.connection()
                await line.frame()
                for number in range(1, 5):
                    await line.send({"says": "ask", "ask": number,
                                     "of": {"ask": "view_at", "path": os.path.join(lent, "large.txt")}})
                asked = {"says": "ask", "ask": 0, "of": {"ask": "find_files", "folder": lent, "query": "q" * (4 << 20),
                                                         "limit": 1}}
                sent = 0
                try:
                    for number in range(5, 65):
                        asked["ask"] = number
                        await asyncio.wait_for(line.send(asked), 5)
                        sent += 1
                except asyncio.TimeoutError:
                    pass
                self.assertLess(sent, 60, "the plug stops reading what it cannot yet answer")
                if not SANITIZED:
                    self.assertLess(resident_mb(plug.process), 200, f"{sent} asks of 4 MB taken in")
                self.assertIsNone(plug.process.poll())
                plug.process.kill()
                plug.process.wait(timeout=10)
        asyncio.run(asyncio.wait_for(scenario(), 90))

    def test_settled_views_of_large_files_hold_no_more_than_one_answer(self):
        root, lent = lent_folder("large-views")
        write(os.path.join(lent, "large.txt"), "x" * (15 << 20))
        record = {"type": "file", "path": os.path.join(lent, "large.txt"), "anchor": None, "hash": ""}

        async def scenario():
            async with FakeHost() as host:
                plug = Plug(f"http://127.0.0.1:{host.port}/", lent, os.path.join(root, "data"))
                line = await host.connection()
                await line.frame()
                await line.send({"says": "ask", "ask": 1, "of": {"ask": "settled_views", "records": [record] * 20}})
                views = (await line.frame())["answer"]["said"]
                self.assertEqual(sorted(v["status"] for v in views), ["ok"] + ["unreadable"] * 19,
                                 "one view of 15 MB fits an answer")
                with open(f"/proc/{plug.process.pid}/status") as status:
                    peak = next(int(line.split()[1]) >> 10 for line in status if line.startswith("VmHWM"))
                if not SANITIZED:
                    self.assertLess(peak, 300, "MB at most, for twenty records of the same 15 MB file")
                plug.process.kill()
                plug.process.wait(timeout=10)
        asyncio.run(asyncio.wait_for(scenario(), 90))


class WhatItStartsEndsWithThePlug(unittest.TestCase):
    """A git the plug runs that starts a program of its own, in a session of
    its own and deaf to SIGTERM, SIGHUP and the end of its input, and then
    hangs: both end within two seconds of the plug's end, killed or stopped."""

    def test_killed_or_stopped(self):
        real_git = shutil.which("git")
        for how in ("killed", "stopped"):
            with self.subTest(how):
                root, lent = lent_folder(f"git-grandchild-{how}")
                programs, told, hang = (os.path.join(root, name) for name in ("bin", "told", "hang"))
                write(os.path.join(programs, "git"), f"""#!/bin/sh
[ -e {hang} ] || exec {real_git} "$@"
setsid sh -c 'trap "" TERM HUP INT; echo $$ >> {told}; exec sleep 60' </dev/null >/dev/null 2>&1 &
trap "" TERM HUP INT
echo $$ >> {told}
exec sleep 60 </dev/null
""")
                os.chmod(os.path.join(programs, "git"), 0o755)

                async def scenario():
                    async with FakeHost() as host:
                        plug = Plug(f"http://127.0.0.1:{host.port}/", lent, os.path.join(root, "data"),
                                    env={"PATH": programs + ":" + os.environ["PATH"]})
                        line = await host.connection()
                        await line.frame()
                        write(hang, "")
                        await line.send({"says": "ask", "ask": 1, "of": {"ask": "git_word", "folder": lent}})
                        await until(lambda: os.path.exists(told) and len(read(told).split()) == 2, "the two programs")
                        pids = [int(pid) for pid in read(told).split()]
                        self.addCleanup(lambda: [os.kill(pid, 9) for pid in pids if not gone(pid)])
                        self.assertEqual([gone(pid) for pid in pids], [False, False], "both run")
                        if how == "killed":
                            plug.process.kill()
                            plug.process.wait(timeout=WAIT)
                        else:
                            self.assertEqual(await asyncio.to_thread(plug.stop), 0)
                        deadline = time.monotonic() + 2
                        while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
                            await asyncio.sleep(0.05)
                        return [pid for pid in pids if not gone(pid)]
                self.assertEqual(asyncio.run(asyncio.wait_for(scenario(), 90)), [],
                                 "git and what it started, two seconds after the plug's end")


def tls_authority(directory, name):
    """A test authority and a certificate for `name`, signed by it, made by openssl."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=60)
    os.makedirs(directory, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Corvane test authority")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr", "-subj", f"/CN={name}")
    write(os.path.join(directory, "names.ext"), f"subjectAltName=DNS:{name}\n")
    openssl("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "host.pem", "-days", "2", "-extfile", "names.ext")
    return os.path.join(directory, "ca.pem"), os.path.join(directory, "host.pem"), os.path.join(directory, "host.key")


class TlsFront:
    """A TLS front on loopback that hands each connection's bytes to a host
    port and back, in a thread of its own."""

    def __init__(self, certificate, key, target_port):
        import threading
        self.port, self.target_port = free_port(), target_port
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(certificate, key)
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        self.thread = threading.Thread(target=self.serve, args=(started,), daemon=True)
        self.thread.start()
        started.wait(WAIT)

    def serve(self, started):
        asyncio.set_event_loop(self.loop)

        async def pipe(reader, writer):
            try:
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, ssl.SSLError):
                pass
            finally:
                writer.close()

        async def front(reader, writer):
            try:
                host_reader, host_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(pipe(reader, host_writer), pipe(host_reader, writer))

        async def main():
            self.server = await asyncio.start_server(front, "127.0.0.1", self.port, ssl=self.context)
            started.set()
        self.loop.run_until_complete(main())
        self.loop.run_forever()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()


class RealHost(unittest.TestCase):
    """Two real processes: `corvane serve` with a token and `corvane plug`."""

    def test_on_loopback(self):
        root, lent = lent_folder("loopback")
        outside = os.path.join(root, "outside")
        snapshot = os.path.join(root, "snapshot.diff")
        host = Serve().start()
        plug = None
        try:
            project = host.project()
            # A link whose token the host refuses: said once at the default filter while it keeps dialling.
            wrong = Plug(host.link.replace(TOKEN, "not-the-token"), lent, os.path.join(root, "wrong"),
                         project=project)
            wait(lambda: wrong.err().count("dialling again err=the host answered 401") >= 3, "three refused dials")
            self.assertEqual(wrong.stop(), 0)
            self.assertEqual(wrong.err().count("warning corvane_plug::daemon: the host refuses the token of this "
                                               "link; dialling again until it takes it"), 1, wrong.err())
            self.assertNotIn("not-the-token", wrong.err())
            self.assertNotIn("plugged in", wrong.out())

            plug = Plug(host.link, lent, os.path.join(root, "data"), project=project,
                        env={"CORVANE_SNAPSHOT": snapshot})
            machine = plug.machine()
            self.assertIn(f"plugging {lent} into {host.base}\n", plug.out())
            self.assertNotIn(TOKEN, plug.out() + plug.err())
            seen = [m for m in host.machines() if m["id"] == machine]
            self.assertEqual([(m["project"], m["folder"], m["reachable"]) for m in seen], [(project, lent, True)],
                             "a canvas sees the machine")

            # The host's folder routes, answered by the plug.
            on = f"&machine={machine}"
            status, listing = host.get(f"/v0/dirs?x=1{on}")
            self.assertEqual((status, listing["path"], [e["name"] for e in listing["entries"]]),
                             (200, lent, ["src", "notes.md", "todo.txt"]))
            status, view = host.get(f"/v0/files/view?path={lent}/notes.md{on}")
            self.assertEqual((status, view["status"], view["text"]), (200, "ok", "# Notes\nfirst\n"))
            status, found = host.get(f"/v0/files/find?folder={lent}&q=main{on}")
            self.assertEqual((status, found["paths"]), (200, ["src/main.c"]))
            status, word = host.get(f"/v0/git?path={lent}{on}")
            self.assertEqual((status, word["branch"], word["files"]), (200, "main", {"src/main.c": "M", "todo.txt": "U"}))
            # Asks for paths outside the lent folder are refused.
            status, refused = host.get(f"/v0/dirs?path={outside}{on}")
            self.assertEqual(status, 403, refused)
            status, view = host.get(f"/v0/files/view?path={outside}/secret.txt{on}")
            self.assertNotEqual(view.get("text"), "not lent\n")
            self.assertEqual(view.get("status"), "not_found", view)
            status, word = host.get(f"/v0/git?path={outside}{on}")
            self.assertEqual((status, word), (200, None))

            # A file card of the lent folder follows its file.
            notes = os.path.join(lent, "notes.md")
            card = {"op": "create_object", "id": "obj_lentnote", "label": "notes.md",
                    "content": {"type": "file", "path": notes, "anchor": None, "hash": "", "machine": machine}}
            followed = host.canvas(written_until({"type": "apply_ops", "project": project, "ops": [card]},
                                                 notes, "# Notes\nedit {}\n", "file_changed"))
            self.assertIsNotNone(followed, "no file_changed within 30 s")
            self.assertEqual(followed[0]["object"], "obj_lentnote")
            status, card = host.get("/v0/files/obj_lentnote")
            self.assertEqual((status, card["status"]), (200, "ok"))
            self.assertTrue(card["text"].startswith("# Notes\nedit "), card)

            # The host restarts: the plug dials again and is admitted under the same id.
            self.assertEqual(host.stop(), 0)
            host.start()
            wait(lambda: plug.said(f"plugged in as {machine} · {project}") == 2, "re-admission", 30)
            self.assertEqual([m["reachable"] for m in host.machines() if m["id"] == machine], [True])

            self.assertEqual(plug.stop(), 0)
            kept = read(snapshot)
            self.assertEqual(os.stat(snapshot).st_mode & 0o777, 0o600)
            self.assertIn("new file mode", kept)
            self.assertTrue(plug.out().endswith(f"sleeping · {len(kept.encode())} bytes of changes kept\n"))
            self.assertEqual(subprocess.run(["git", "status", "--porcelain"], cwd=lent, capture_output=True,
                                            text=True).stdout, " M notes.md\n M src/main.c\n?? todo.txt\n",
                             "the person's index is untouched")
        finally:
            if plug:
                plug.stop()
            host.stop()

    def test_a_planted_repository_runs_nothing(self):
        """A lent repository that names a program in every place git could run
        one (filter drivers under empty, dotted and included names among them),
        on a computer whose git settings and GIT_ variables name more: the
        hello, the host's git word, file search and watch, and the snapshot at
        the stop run none of them, as children of the plug or of its git."""
        root = os.path.join(WORK, "planted")
        repo, marks, traps = (os.path.join(root, name) for name in ("repo", "marks", "traps"))
        subprocess.run([PLANTED, repo, marks, traps], check=True, timeout=60, capture_output=True)
        trap = os.path.join(traps, "clean")
        snapshot = os.path.join(root, "snapshot.diff")
        host = Serve().start()
        plug = None
        try:
            project = host.project()
            plug = Plug(host.link, repo, os.path.join(root, "data"), project=project,
                        env={"CORVANE_SNAPSHOT": snapshot,
                             "GIT_CONFIG_SYSTEM": os.path.join(traps, "system.gitconfig"),
                             "GIT_CONFIG_GLOBAL": os.path.join(traps, "global.gitconfig"),
                             "GIT_EXTERNAL_DIFF": trap, "GIT_PAGER": trap, "GIT_SSH_COMMAND": trap,
                             "GIT_ASKPASS": trap, "GIT_TRACE": os.path.join(marks, "trace"),
                             "GIT_DIR": os.path.join(root, "elsewhere")})
            machine = plug.machine()
            on = f"&machine={machine}"
            status, word = host.get(f"/v0/git?path={repo}{on}")
            self.assertEqual((status, word["branch"], word["added"], word["removed"]), (200, "main", 9, 8))
            self.assertEqual({k: v for k, v in word["files"].items() if not k.startswith(".")},
                             {"a.txt": "M", "b.bin": "M", "c.txt": "M", "new.txt": "U",
                              **{f"x.{kind}": "M" for kind in ("empty", "dotted", "quoted", "included",
                                                               "conditional", "onbranch")}})
            status, found = host.get(f"/v0/files/find?folder={repo}&q=txt{on}")
            self.assertEqual(status, 200, found)
            self.assertIn("new.txt", found["paths"])
            later = os.path.join(repo, "later.txt")
            changed = host.canvas(written_until({"type": "watch_directories", "paths": [repo], "machine": machine},
                                                later, "later {}\n", "git_changed"))
            self.assertIsNotNone(changed, "no git_changed within 30 s")
            self.assertEqual((changed[0]["path"], changed[0].get("machine")), (repo, machine))
            self.assertEqual(plug.stop(), 0)
            self.assertIn("-one\n+two\n", read(snapshot), "the snapshot is git's own diff")
            self.assertEqual(sorted(os.listdir(marks)), [], "programs that ran")
        finally:
            if plug:
                plug.stop()
            host.stop()

    def test_over_tls(self):
        root, lent = lent_folder("tls")
        authority, certificate, key = tls_authority(os.path.join(root, "tls"), "localhost")
        host = Serve()
        front = TlsFront(certificate, key, host.port)
        host.host_url = f"https://localhost:{front.port}"
        host.start()
        plugs = []
        try:
            project = host.project()
            trusted = {"SSL_CERT_FILE": authority}
            right = Plug(f"https://localhost:{front.port}/#token={TOKEN}", lent, os.path.join(root, "data-1"),
                         project=project, env=trusted)
            plugs.append(right)
            machine = right.machine()
            self.assertTrue(machine.startswith("mch_"))
            self.assertNotIn("unencrypted", right.err())
            cases = [
                ("a name the certificate does not carry", f"https://127.0.0.1:{front.port}/#token={TOKEN}", trusted),
                ("an authority this computer does not trust", f"https://localhost:{front.port}/#token={TOKEN}",
                 {"SSL_CERT_FILE": os.path.join(root, "none.pem")}),
            ]
            for name, link, env in cases:
                with self.subTest(name):
                    wrong = Plug(link, lent, os.path.join(root, "data-2"), project=project, env=env)
                    plugs.append(wrong)
                    wait(lambda: wrong.err().count("the plug dropped; dialling again") >= 2, "two refused dials")
                    self.assertIn("certificate verify failed", wrong.err())
                    self.assertNotIn("plugged in", wrong.out())
                    self.assertEqual(wrong.stop(), 0)
            self.assertEqual(right.stop(), 0)
        finally:
            for plug in plugs:
                plug.stop()
            host.stop()
            front.stop()

    def test_across_two_network_namespaces(self):
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("network namespaces need root and ip")
        tag = f"{os.getpid() % 100000}"
        host_ns, plug_ns = f"cvh{tag}", f"cvp{tag}"
        subnet = f"10.200.{os.getpid() % 250 + 1}"
        made = subprocess.run(["ip", "netns", "add", host_ns], capture_output=True)
        if made.returncode != 0:
            self.skipTest(f"this machine allows no network namespace: {made.stderr.decode().strip()}")
        try:
            for command in (["ip", "netns", "add", plug_ns],
                            ["ip", "link", "add", f"vh{tag}", "type", "veth", "peer", "name", f"vp{tag}"],
                            ["ip", "link", "set", f"vh{tag}", "netns", host_ns],
                            ["ip", "link", "set", f"vp{tag}", "netns", plug_ns],
                            ["ip", "-n", host_ns, "addr", "add", f"{subnet}.1/24", "dev", f"vh{tag}"],
                            ["ip", "-n", plug_ns, "addr", "add", f"{subnet}.2/24", "dev", f"vp{tag}"],
                            ["ip", "-n", host_ns, "link", "set", f"vh{tag}", "up"],
                            ["ip", "-n", plug_ns, "link", "set", f"vp{tag}", "up"],
                            ["ip", "-n", host_ns, "link", "set", "lo", "up"],
                            ["ip", "-n", plug_ns, "link", "set", "lo", "up"]):
                done = subprocess.run(command, capture_output=True)
                if done.returncode != 0:
                    self.skipTest(f"{' '.join(command)}: {done.stderr.decode().strip()}")
            self.two_machines(["ip", "netns", "exec", host_ns], ["ip", "netns", "exec", plug_ns], f"{subnet}.1")
        finally:
            for ns in (host_ns, plug_ns):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def two_machines(self, in_host, in_plug, address):
        root, lent = lent_folder("namespaces")
        outside = os.path.join(root, "outside")
        snapshot = os.path.join(root, "snapshot.diff")
        host = Serve(bind=address, port=4517, prefix=in_host).start()
        plug = None
        try:
            self.assertEqual(host.link, f"http://{address}:4517/#token={TOKEN}")
            project = host.project()
            plug = Plug(host.link, lent, os.path.join(root, "data"), project=project, prefix=in_plug,
                        env={"CORVANE_SNAPSHOT": snapshot})
            machine = plug.machine()
            self.assertIn(f"the token goes to {address} unencrypted", plug.err())
            self.assertNotIn(TOKEN, plug.out() + plug.err())
            self.assertEqual([m["reachable"] for m in host.machines() if m["id"] == machine], [True])
            status, listing = host.get(f"/v0/dirs?machine={machine}")
            self.assertEqual((status, listing["path"]), (200, lent))
            status, view = host.get(f"/v0/files/view?path={lent}/notes.md&machine={machine}")
            self.assertEqual((status, view["text"]), (200, "# Notes\nfirst\n"))
            status, refused = host.get(f"/v0/dirs?path={outside}&machine={machine}")
            self.assertEqual(status, 403, refused)

            self.assertEqual(host.stop(), 0)
            host.start()
            wait(lambda: plug.said(f"plugged in as {machine} · {project}") == 2, "re-admission", 30)
            self.assertEqual(plug.stop(), 0)
            self.assertIn("sleeping · ", plug.out())
        finally:
            if plug:
                plug.stop()
            host.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
