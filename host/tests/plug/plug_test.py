#!/usr/bin/python3
"""The plug endpoint driven by fake plugs written here with Python websockets:
the real `corvane serve` for the door (token, plain requests, refused hellos),
and the plug test host (the same server with routes that ask a plugged machine
and show what the hub broadcast) for asks, answers and withdrawal. Every wait
is bounded; every host is stopped by the test."""
import asyncio
import atexit
import collections
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import host_process  # noqa: E402

CORVANE = sys.argv[1]
PLUG_HOST = sys.argv[2]
TOKEN = "tok-plug-51"
WORK = tempfile.mkdtemp(prefix="corvane-host-plug-")
atexit.register(shutil.rmtree, WORK, True)
WAIT = 10  # seconds any single step may take


class Host(host_process.Host):
    """A host process on a free loopback port with its own data directory."""

    def __init__(self, program, args=(), token=TOKEN):
        home = tempfile.mkdtemp(dir=WORK)
        env = host_process.environment(home, log="info,corvane_host::server=debug")
        super().__init__(program, home, serve=program == CORVANE, data_dir=os.path.join(home, "data"), token=token,
                         args=args, env=env, name="host", ready=host_process.listening)

    def url(self, token=TOKEN):
        query = f"?token={token}" if token else ""
        return f"ws://127.0.0.1:{self.port}/v0/machines/plug{query}"

    def get(self, path):
        """One GET with curl; the status and the body."""
        result = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-w", "\n%{http_code}", self.base + path],
                                capture_output=True, text=True, timeout=40)
        body, _, status = result.stdout.rpartition("\n")
        return int(status or 0), body

    def get_json(self, path):
        status, body = self.get(path)
        if status != 200:
            raise AssertionError(f"GET {path}: {status} {body}")
        return json.loads(body)


class Plug:
    """A fake plug: one WebSocket to the host, frames as JSON objects."""

    def __init__(self, host, token=TOKEN):
        self.host, self.token = host, token
        self.numbers = []  # the number of every ask heard, in order
        self.sessions = {}  # what each announced bridge lists, by its number

    async def __aenter__(self):
        headers = {"Authorization": f"Bearer {self.token}"} if self.token else {}
        self.ws = await asyncio.wait_for(
            websockets.connect(self.host.url(token=None), extra_headers=headers, max_size=None), WAIT)
        return self

    async def __aexit__(self, *failure):
        await self.ws.close()

    async def say(self, frame):
        await self.ws.send(frame if isinstance(frame, (str, bytes)) else json.dumps(frame))

    async def heard(self, within=WAIT):
        """The next frame, past what the host asks on its own whenever its file
        cards or a plug change: the directories to watch and the sessions to
        watch (answered as done), and the sessions of each bridge (answered with
        `sessions`)."""
        while True:
            frame = json.loads(await asyncio.wait_for(self.ws.recv(), within))
            if frame.get("says") == "ask":
                self.numbers.append(frame["ask"])
                asked = frame["of"]
                if asked["ask"] in ("watch", "watch_sessions"):
                    await self.answer(frame["ask"], "done")
                    continue
                if asked["ask"] == "sessions":
                    await self.answer(frame["ask"], "sessions", {"Ok": self.sessions.get(asked["bridge"], [])})
                    continue
            return frame

    async def hello(self, folder, **more):
        await self.say({"says": "hello", "name": "fake-box", "folder": folder, **more})
        return await self.heard()

    async def asked(self):
        frame = await self.heard()
        assert frame["says"] == "ask", frame
        return frame

    async def answer(self, ask, kind, said=None):
        answer = {"answer": kind} if said is None else {"answer": kind, "said": said}
        await self.say({"says": "answer", "ask": ask, "answer": answer})


async def get(host, path):
    """A GET that runs while the test goes on with its plug."""
    return await asyncio.to_thread(host.get, path)


def run(scenario):
    asyncio.run(asyncio.wait_for(scenario(), 60))


def handshake(port, token=None, query=None):
    """A WebSocket upgrade request by curl, with `token` or the whole `query`:
    the status and the body of a refusal."""
    query = query or (f"token={token}" if token else None)
    url = f"http://127.0.0.1:{port}/v0/machines/plug" + (f"?{query}" if query else "")
    result = subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-w", "\n%{http_code}", "-H", "Connection: Upgrade",
                             "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                             "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", url],
                            capture_output=True, text=True, timeout=20)
    body, _, status = result.stdout.rpartition("\n")
    return int(status or 0), body


class TheDoor(unittest.TestCase):
    """The real `corvane serve`, which serves no project yet."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host(CORVANE)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_the_token_is_checked_before_the_switch(self):
        cases = [
            ("no token", None, 401, '{"error":"invalid or missing token"}'),
            ("a wrong token", "nope", 401, '{"error":"invalid or missing token"}'),
        ]
        for name, token, status, body in cases:
            with self.subTest(name):
                self.assertEqual(handshake(self.host.port, token), (status, body))
        # A key named twice is refused before the token is looked at, whichever of the two is right.
        for query in (f"token=nope&token={TOKEN}", f"token={TOKEN}&token=nope"):
            with self.subTest(query=query):
                self.assertEqual(handshake(self.host.port, query=query), (400, "the query names token more than once\n"))
        status, body = self.host.get("/v0/machines/plug")
        self.assertEqual((status, body), (400, "this path takes WebSocket connections\n"), "a plain request")

        async def scenario():
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(self.host.url(token=None))
            self.assertEqual(refused.exception.status_code, 401)
            # The token may come as the query's parameter.
            async with websockets.connect(self.host.url()) as ws:
                await ws.send(json.dumps({"says": "hello", "name": "b", "folder": "/nowhere"}))
                self.assertEqual(json.loads(await asyncio.wait_for(ws.recv(), WAIT))["says"], "refused")
        run(scenario)

    def test_refused_hellos(self):
        cases = [
            ("a folder in no project", {},
             {"says": "refused", "message": "/srv/elsewhere is in no project this host serves; name one"}),
            ("a project not served", {"project": "prj_nope"},
             {"says": "refused", "message": "prj_nope is not a project this host serves"}),
            ("the host's own machine", {"machine": "mch_host"},
             {"says": "refused", "message": "mch_host is this host's own machine; a plug names a machine of its own"}),
        ]

        async def scenario():
            for name, more, refused in cases:
                async with Plug(self.host) as plug:
                    self.assertEqual(await plug.hello("/srv/elsewhere", **more), refused, name)
                    with self.assertRaises(websockets.ConnectionClosed, msg=name):
                        await plug.heard()
        run(scenario)
        self.assertNotIn("a machine plugged in", self.host.stderr())


class PluggedMachines(unittest.TestCase):
    """The plug test host, serving one project whose folder the plugs lend."""

    @classmethod
    def setUpClass(cls):
        cls.lent = os.path.join(WORK, "lent")
        os.makedirs(cls.lent, exist_ok=True)
        cls.host = Host(PLUG_HOST, ["--project", f"Lent={cls.lent}"])

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def machines(self):
        return self.host.get_json("/test/machines")

    def machine_updates(self, machine):
        return [m["machine"]["reachable"] for m in self.host.get_json("/test/messages")
                if m.get("type") == "machine_updated" and m["machine"]["id"] == machine]

    def test_admission_asks_answers_and_withdrawal(self):
        async def scenario():
            async with Plug(self.host) as plug:
                # Whatever comes before the hello is ignored.
                for frame in [{"says": "answer", "ask": 1, "answer": {"answer": "done"}},
                              {"says": "changed", "paths": ["/x"]}, "not json", b"\x00binary",
                              {"says": "reported", "bridge": 0, "event": {"reported": "gone", "handle": "h"}}]:
                    await plug.say(frame)
                plugged = await plug.hello(self.lent, bridges=[{"name": "acp", "address": "here", "owns_terminals": False}])
                self.assertEqual(plugged["says"], "plugged")
                machine = plugged["machine"]
                self.assertTrue(machine.startswith("mch_"), machine)
                self.assertEqual(self.machines(), [machine])
                # A second hello changes nothing.
                await plug.say({"says": "hello", "name": "renamed", "folder": "/other"})

                # Asks, the file watch's among them, are numbered from 1 in the
                # order asked; each is answered by its number.
                finding = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/find?query=ma"))
                ask = await plug.asked()
                self.assertEqual(ask["of"], {"ask": "find_files", "folder": "/", "query": "ma", "limit": 10})
                self.assertEqual(plug.numbers, list(range(1, len(plug.numbers) + 1)))
                await plug.answer(ask["ask"], "paths", ["main.cpp"])
                self.assertEqual(await finding, (200, '["main.cpp"]'))

                # Two asks answered in the other order, with an unknown number between.
                finding = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/find?query=b"))
                first = await plug.asked()
                probing = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/probe/0"))
                second = await plug.asked()
                self.assertEqual(plug.numbers, list(range(1, len(plug.numbers) + 1)))
                self.assertLess(first["ask"], second["ask"])
                self.assertEqual(second["of"], {"ask": "probe", "bridge": 0})
                await plug.answer(second["ask"], "probed", {"Ok": None})
                await plug.answer(99, "paths", ["never.asked"])
                await plug.answer(first["ask"], "paths", ["b.txt"])
                self.assertEqual(await probing, (200, '{"Ok":null}'))
                self.assertEqual(await finding, (200, '["b.txt"]'))

                # An answer of another kind is no answer; a repeated answer is dropped.
                finding = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/find?query=c"))
                ask = await plug.asked()
                await plug.answer(ask["ask"], "done")
                self.assertEqual(await finding, (200, "[]"))
                await plug.answer(ask["ask"], "paths", ["late.txt"])

                # A listing the plug could not make names its own sentence first.
                listing = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/list?path=/gone"))
                ask = await plug.asked()
                self.assertEqual(ask["of"], {"ask": "list_directory", "path": "/gone"})
                await plug.answer(ask["ask"], "directory", {"Err": "/gone does not exist"})
                self.assertEqual(await listing, (200, '"/gone does not exist could not be read: the machine could not read it"'))

                # An ask never answered: when the plug goes, it gets its fallback at once.
                never = asyncio.create_task(get(self.host, f"/test/plugged/{machine}/probe/0"))
                await plug.asked()
                started = time.monotonic()
            status, body = await never
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["Err"]["detail"], "its machine did not answer")
            self.assertLess(time.monotonic() - started, 5, "the withdrawal ends the wait, not the 20 s")
            return machine
        machine = asyncio.run(asyncio.wait_for(scenario(), 60))

        deadline = time.monotonic() + WAIT
        while self.machines() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.machines(), [])
        self.assertEqual(self.host.get(f"/test/plugged/{machine}/probe/0"),
                         (404, f"{machine} is not a machine of a project this host serves, or its plug is not open\n"))
        # Clients heard the machine come, then go, in that order.
        self.assertEqual(self.machine_updates(machine), [True, False])
        log = self.host.stderr()
        self.assertIn(f"a machine plugged in machine={machine} project=prj_", log)
        self.assertIn(f"a machine's plug closed machine={machine} project=prj_", log)
        self.assertLess(log.index("a machine plugged in"), log.index("a machine's plug closed"))

    def test_the_sessions_of_its_bridges_are_listed_as_it_comes_and_goes(self):
        def updates():
            return [m["session"] for m in self.host.get_json("/test/messages")
                    if m.get("type") == "session_updated" and m["session"]["id"] == "ses_lent"]

        async def until(condition):
            deadline = time.monotonic() + WAIT
            while not condition():
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.05)

        bridges = [{"name": "acp", "address": "there", "owns_terminals": False}]

        async def scenario():
            # Another machine with a bridge stays: the refresh after the first
            # leaves still lists something, and finds the session gone.
            async with Plug(self.host) as staying, Plug(self.host) as lister:
                self.assertEqual((await staying.hello(self.lent, machine="mch_staying", bridges=bridges))["says"],
                                 "plugged")
                lister.sessions[0] = [{"handle": "h-lent", "runtime": "claude", "session": "ses_lent",
                                       "directory": self.lent, "state": "idle", "title": None}]
                self.assertEqual((await lister.hello(self.lent, machine="mch_lister", bridges=bridges))["says"],
                                 "plugged")
                # The plugs answer the host's own asks while the test looks on.
                answering = [asyncio.create_task(plug.heard()) for plug in (staying, lister)]
                await until(lambda: any(s.get("connected") and s.get("machine") == "mch_lister" for s in updates()))
                answering[1].cancel()
                await lister.ws.close()
                await until(lambda: updates()[-1].get("connected") is False)
                answering[0].cancel()
        run(scenario)

    def test_a_plug_that_goes_without_listing_its_sessions_is_withdrawn_at_once(self):
        async def scenario():
            async with Plug(self.host) as plug:
                plugged = await plug.hello(self.lent, machine="mch_silent",
                                           bridges=[{"name": "acp", "address": "there", "owns_terminals": False}])
                self.assertEqual(plugged["says"], "plugged")
                # The host asks for the bridge's sessions; no answer comes.
                frame = json.loads(await asyncio.wait_for(plug.ws.recv(), WAIT))
                while frame["of"]["ask"] != "sessions":
                    frame = json.loads(await asyncio.wait_for(plug.ws.recv(), WAIT))
                started = time.monotonic()
            deadline = started + WAIT
            while "a machine's plug closed machine=mch_silent" not in self.host.stderr():
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.05)
            self.assertLess(time.monotonic() - started, 5, "the withdrawal ends the wait, not the 20 s")
        run(scenario)

    def test_reports_of_unannounced_bridges_are_dropped(self):
        async def scenario():
            async with Plug(self.host) as plug:
                plugged = await plug.hello(self.lent, machine="mch_reporter")
                self.assertEqual(plugged["says"], "plugged")
                await plug.say({"says": "reported", "bridge": 0, "event": {"reported": "gone", "handle": "h"}})
                # The relay takes frames in order: once this ask is answered the report was handled.
                probing = asyncio.create_task(get(self.host, "/test/plugged/mch_reporter/find?query=x"))
                ask = await plug.asked()
                await plug.answer(ask["ask"], "paths", [])
                await probing
        run(scenario)
        self.assertIn("a plug reported an event of a bridge it did not announce machine=mch_reporter bridge=0",
                      self.host.stderr())

    def test_two_connections_with_one_machine_id(self):
        async def scenario():
            async with Plug(self.host) as first:
                self.assertEqual((await first.hello(self.lent, machine="mch_twin"))["machine"], "mch_twin")
                second = await Plug(self.host).__aenter__()
                self.assertEqual((await second.hello(self.lent, machine="mch_twin"))["machine"], "mch_twin")
                self.assertEqual(self.machines(), ["mch_twin"])
                # The newer session has the machine: its plug gets the asks.
                finding = asyncio.create_task(get(self.host, "/test/plugged/mch_twin/find?query=t"))
                ask = await second.asked()
                self.assertEqual(second.numbers, list(range(1, len(second.numbers) + 1)),
                                 "ask numbers are per session")
                await second.answer(ask["ask"], "paths", ["second"])
                self.assertEqual(await finding, (200, '["second"]'))
            # The first plug leaving does not take the live one with it.
            await asyncio.sleep(0.3)
            self.assertEqual(self.machines(), ["mch_twin"])
            self.assertEqual(self.machine_updates("mch_twin"), [True, True])
            finding = asyncio.create_task(get(self.host, "/test/plugged/mch_twin/find?query=u"))
            ask = await second.asked()
            await second.answer(ask["ask"], "paths", ["still second"])
            self.assertEqual(await finding, (200, '["still second"]'))
            await second.ws.close()
            deadline = time.monotonic() + WAIT
            while self.machines() and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(self.machines(), [])
            self.assertEqual(self.machine_updates("mch_twin"), [True, True, False])
        run(scenario)


async def create_project(host, name, folder):
    """A project with that folder, made as a person would from the canvas; its id."""
    async with websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None) as ws:
        await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
        await ws.send(json.dumps({"type": "create_project", "name": name, "folder": folder}))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            if message["type"] == "project_opened":
                return message["snapshot"]["project"]


class ABurstOfViews(unittest.TestCase):
    """The real `corvane serve` with a project whose folder a fake plug lends."""

    def test_views_past_the_asks_in_flight_wait_their_turn(self):
        lent = os.path.join(WORK, "lent-burst")
        os.makedirs(lent, exist_ok=True)
        host = Host(CORVANE)
        self.addCleanup(host.stop)
        text = "# Big\n" + "all work and no play\n" * 3000
        view = {"status": "ok", "text": text, "hash": hashlib.sha256(text.encode()).hexdigest(),
                "media_type": "markdown"}
        burst = 100

        async def scenario():
            await create_project(host, "Lent", lent)
            async with Plug(host) as plug:
                machine = (await plug.hello(lent))["machine"]
                path = f"/v0/files/view?token={TOKEN}&machine={machine}&path={lent}/big.md"
                loop = asyncio.get_running_loop()
                views = [loop.run_in_executor(clients, host.get, path) for _ in range(burst)]

                # The plug holds its answers until the host has sent as many
                # asks as it lets wait on one computer, then answers every ask
                # as it comes: the views past those wait their turn.
                async def answer():
                    held = []
                    while True:
                        ask = await plug.asked()
                        self.assertEqual(ask["of"], {"ask": "view_at", "path": f"{lent}/big.md"})
                        if held is None:
                            await plug.answer(ask["ask"], "view", view)
                            continue
                        held.append(ask["ask"])
                        if len(held) == 16:
                            for number in held:
                                await plug.answer(number, "view", view)
                            held = None
                answering = asyncio.create_task(answer())
                answers = await asyncio.gather(*views)
                answering.cancel()
            statuses = [(status, json.loads(body).get("status") if status == 200 else body) for status, body in answers]
            self.assertEqual(collections.Counter(statuses), {(200, "ok"): burst})
            self.assertEqual({json.loads(body)["text"] for _, body in answers}, {text})
        with concurrent.futures.ThreadPoolExecutor(max_workers=burst) as clients:
            run(scenario)
        self.assertNotIn("did not answer in time", host.stderr())


class Stopping(unittest.TestCase):
    def test_a_stopping_host_closes_its_plugs_as_going_away(self):
        lent = os.path.join(WORK, "lent-stop")
        os.makedirs(lent, exist_ok=True)
        host = Host(PLUG_HOST, ["--project", f"Lent={lent}"])
        try:
            async def scenario():
                async with Plug(host) as plug:
                    self.assertEqual((await plug.hello(lent))["says"], "plugged")
                    # One ask waits for an answer that never comes.
                    waiting = asyncio.create_task(get(host, "/test/plugged/mch_none/find"))
                    self.assertEqual((await waiting)[0], 404)
                    stopped = asyncio.create_task(asyncio.to_thread(host.stop))
                    with self.assertRaises(websockets.ConnectionClosed) as closed:
                        await plug.heard()
                    self.assertEqual(closed.exception.code, 1001)
                    self.assertEqual(await stopped, 0)
            run(scenario)
            self.assertIn("a machine's plug closed", host.stderr())
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
