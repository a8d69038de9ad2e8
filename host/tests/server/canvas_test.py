#!/usr/bin/python3
"""Canvas sessions on `/ws` with real clients: Python websockets against the
test host (the real server, with a project creation of its own and a way to
keep one connection busy), and headless Chromium, read through its DevTools
protocol, loading a page of the web directory and one of another origin. Every wait is bounded; every host is stopped by the test."""
import asyncio
import http.client
import http.server
import json
import os
import random
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import websockets

from serve_test import CORVANE, TEST_HOST, WORK, Host, curl, free_port

TOKEN = "tok-canvas-51"
WAIT = 10


class Client:
    """One canvas connection; every receive is bounded."""

    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def open(cls, host, **options):
        ws = await asyncio.wait_for(websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None,
                                                       **options), WAIT)
        return cls(ws)

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def recv(self):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
        if os.environ.get("CANVAS_TRACE"):
            print("  <-", json.dumps(message)[:160])
        return message

    async def ask(self, message):
        await self.send(message)
        return await self.recv()

    async def quiet(self, within=0.3):
        """Nothing arrives within `within` seconds."""
        try:
            got = await asyncio.wait_for(self.ws.recv(), within)
        except asyncio.TimeoutError:
            return True
        raise AssertionError(f"unexpected message: {got[:200]}")

    async def hello(self, **members):
        welcome = await self.ask({"type": "hello", "protocol_version": "0", **members})
        assert welcome["type"] == "welcome", welcome
        states = [await self.recv() for _ in welcome["projects"]]
        assert [s["type"] for s in states] == ["history_state"] * len(welcome["projects"]), states
        return welcome, states

    async def until(self, kind):
        """Messages up to and including the first of `kind`."""
        seen = []
        while not seen or seen[-1]["type"] != kind:
            seen.append(await self.recv())
        return seen

    async def applied(self, count):
        """The batch ids of the next `count` "applied" messages, skipping others."""
        seen = []
        while len(seen) < count:
            message = await self.recv()
            if message["type"] == "applied":
                seen.append(message["batch"])
        return seen

    async def closed(self):
        with_code = None
        try:
            await asyncio.wait_for(self.ws.recv(), WAIT)
        except websockets.ConnectionClosed as closed:
            with_code = closed
        return with_code is not None

    async def close(self):
        await self.ws.close()


def run(scenario):
    return asyncio.run(asyncio.wait_for(scenario(), 60))


def note(text):
    return {"op": "create_object", "id": f"obj_{text}", "label": "",
            "content": {"type": "code", "text": text, "language": "python"}}


def until_counted(host, path, count):
    """Waits until the test host's count at `path` reaches `count`: how many
    connections a "wait for release" keeps busy, or probes wait."""
    deadline = time.monotonic() + WAIT
    while int(curl(host.base + path).body) < count:
        assert time.monotonic() < deadline, f"{path} stayed below {count}"
        time.sleep(0.02)


async def make_project(client, name):
    """Creates a project through `client` (greeted) and returns its snapshot."""
    await client.send({"type": "create_project", "name": name, "folder": "/tmp"})
    for message in await client.until("project_opened"):
        if message["type"] == "project_opened":
            return message["snapshot"]


async def lists_after_welcome(client, member, kind, key, last):
    """What `member` of the welcome `client` is sent holds (a list, or live
    mode), then `key` of each `kind` message after it, up to one equal to
    `last`."""
    heard = [(await client.until("welcome"))[-1].get(member, [])]
    while heard[-1] != last:
        message = await client.recv()
        if message["type"] == kind:
            heard.append(message[key])
    return heard


class CanvasSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="canvas-", dir=WORK)
        cls.open_host = Host(TEST_HOST, cls.home)
        cls.guarded_host = Host(TEST_HOST, cls.home, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        for host in (cls.open_host, cls.guarded_host):
            host.stop()


    def test_hello_order_and_what_reaches_whom(self):
        async def scenario():
            a = await Client.open(self.open_host)
            # Before a hello an open host answers, but forwards no broadcast.
            self.assertEqual(await a.ask({"type": "ping"}), {"type": "pong"})
            b = await Client.open(self.open_host)
            await b.hello()
            snapshot = await make_project(b, "first")
            project = snapshot["project"]
            await a.quiet()
            welcome, states = await a.hello()
            self.assertIn(project, welcome["projects"])
            # The first hello on this host made the first-run project before greeting.
            self.assertTrue(welcome["minted"])
            self.assertEqual(welcome["protocol_version"], "0")
            self.assertFalse(welcome["spawn_available"])
            self.assertNotIn("bridge", welcome)
            self.assertEqual(welcome.get("bridges", []), [])
            self.assertEqual(welcome["blob_cap"], 33554432)
            self.assertEqual({s["project"] for s in states}, set(welcome["projects"]))

            # A change reaches both, the sender included, with its batch id.
            await a.send({"type": "apply_ops", "project": project, "ops": [note("hello")], "batch": "bat_one"})
            for client in (a, b):
                applied = [m for m in await client.until("applied") if m["type"] == "applied"][0]
                self.assertEqual(applied["batch"], "bat_one")
                self.assertEqual(applied["project"], project)
            seq = applied["seq"]
            # The same batch again: only the sender hears, an acknowledgement with an empty delta.
            await a.send({"type": "apply_ops", "project": project, "ops": [note("hello")], "batch": "bat_one"})
            ack = (await a.until("applied"))[-1]
            self.assertEqual((ack["type"], ack["batch"], ack["delta"]["objects"]), ("applied", "bat_one", []))
            self.assertEqual(ack["seq"], seq)
            self.assertEqual([m["type"] for m in await b.until("history_state")], ["history_state"])
            await b.quiet()
            # Refusals go to the sender alone: `refused` for a named batch, `error` otherwise.
            await a.send({"type": "apply_ops", "project": "prj_nowhere", "ops": [note("x")], "batch": "bat_two"})
            self.assertEqual((await a.until("refused"))[-1],
                             {"type": "refused", "batch": "bat_two",
                              "message": "this host does not serve project prj_nowhere"})
            for asked in ({"type": "apply_ops", "project": "prj_nowhere", "ops": [note("x")]},
                          {"type": "undo", "project": "prj_nowhere"}):
                await a.send(asked)
                self.assertEqual((await a.until("error"))[-1],
                                 {"type": "error", "message": "this host does not serve project prj_nowhere"})
            await b.quiet()
            # Undo is a change everyone sees.
            await a.send({"type": "undo", "project": project})
            for client in (a, b):
                undone = [m for m in await client.until("applied") if m["type"] == "applied"][0]
                self.assertIn("cause", undone)
            # A person's intent through the hub, in a canvas.
            await a.send({"type": "apply_ops", "project": project, "ops": [
                {"op": "create_object", "id": "obj_canvas", "label": "Board", "content": {"type": "canvas"},
                 "placement": {"id": "plc_canvas"}}]})
            await a.until("applied")
            await a.send({"type": "submit_intent", "project": project, "canvas": "obj_canvas", "ops": [], "references": [], "wanted": [],
                          "payload": {"type": "ask", "text": "look at this"}, "batch": "bat_three"})
            kinds = [m["type"] for m in await a.until("intent_updated")]
            self.assertNotIn("error", kinds)
            kinds = [m["type"] for m in await b.until("intent_updated")]
            self.assertIn("intent_updated", kinds)
            # Live mode is told to everyone.
            await a.send({"type": "set_live_mode", "enabled": True})
            for client in (a, b):
                changed = await client.until("live_mode_changed")
                self.assertTrue(changed[-1]["enabled"])
            transcript = await a.ask({"type": "fetch_transcript", "project": project, "session": "ses_none"})
            self.assertEqual((transcript["type"], transcript["status"], transcript.get("entries", [])),
                             ("transcript", "no_link", []))
            # Not built into this host: moving projects away; the sender hears why.
            await a.send({"type": "move_project_to_host", "project": project, "into": {"place": "cloud"}})
            self.assertEqual((await a.until("error"))[-1],
                             {"type": "error", "message": "this build has no cloud to move a project to"})
            await a.send({"type": "spawn_session", "project": project, "canvas": "obj_canvas"})
            self.assertEqual((await a.until("error"))[-1],
                             {"type": "error",
                              "message": "this host cannot start runtime sessions; it was built with no bridge"})

            # A new hello resumes from the cursor it names.
            c = await Client.open(self.open_host)
            resumed, _ = await c.hello(after=seq, log=welcome["log"])
            self.assertEqual(resumed["snapshots"], [])
            self.assertIn(project, [d["project"] for d in resumed["deltas"]])
            foreign, _ = await c.hello(after=seq, log="log_elsewhere")
            self.assertEqual((len(foreign["snapshots"]), foreign["deltas"], foreign["landed"]),
                             (len(foreign["projects"]), [], []))
            for client in (a, b, c):
                await client.close()

        run(scenario)

    def test_many_connections_see_every_change_once_in_order(self):
        async def scenario():
            writer = await Client.open(self.open_host)
            await writer.hello()
            project = (await make_project(writer, "many"))["project"]
            # More connections than the host has event loops, and more than it
            # gathers on one loop, so that loops share them and several serve
            # them, most on a loop other than the one that accepted them.
            clients = [await Client.open(self.open_host) for _ in range(max(3 * (os.cpu_count() or 1) + 1, 130))]
            for client in clients:
                await client.hello()
            busy = clients[0]
            await busy.send({"type": "create_project", "name": "wait for release", "folder": "/tmp"})
            wanted = [f"bat_m{n}" for n in range(40)]
            for batch in wanted:
                await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
            self.assertEqual(await writer.applied(len(wanted)), wanted)
            for client in clients[1:]:
                self.assertEqual(await client.applied(len(wanted)), wanted)
            # What the busy connection held back follows once it is free, in order.
            self.assertEqual(curl(self.open_host.base + "/test/release", "-X", "POST").status, 200)
            self.assertEqual(await busy.applied(len(wanted)), wanted)
            for client in clients:
                await client.close()
            # With every reader gone and a new one come, changes flow again.
            await asyncio.sleep(0.2)
            late = await Client.open(self.open_host)
            await late.hello()
            await writer.send({"type": "apply_ops", "project": project, "ops": [note("late")], "batch": "bat_late"})
            self.assertEqual(await late.applied(1), ["bat_late"])
            for client in (writer, late):
                await client.close()

        run(scenario)

    def test_a_connection_greeted_during_a_stream_sees_each_later_change_once_in_order(self):
        async def scenario():
            writer = await Client.open(self.open_host)
            await writer.hello()
            project = (await make_project(writer, "stream"))["project"]
            # Newcomers say hello while changes stream out, so that some are
            # greeted while the changes before them still wait to go out.
            wanted = [f"bat_g{n}" for n in range(120)]
            newcomers = []
            for n, batch in enumerate(wanted):
                if n % 30 == 10:
                    newcomer = await Client.open(self.open_host)
                    await newcomer.send({"type": "hello", "protocol_version": "0"})
                    newcomers.append(newcomer)
                await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
            self.assertEqual(await writer.applied(len(wanted)), wanted)
            for newcomer in newcomers:
                # The changes in its welcome, then every later one once, in
                # order: those applied between the hello and the welcome's
                # read are in the welcome and do not follow it.
                welcome = (await newcomer.until("welcome"))[-1]
                [snapshot] = [s for s in welcome["snapshots"] if s["project"] == project]
                known = {o["id"] for o in snapshot["objects"]}
                welcomed = [batch for batch in wanted if f"obj_{batch}" in known]
                self.assertEqual(welcomed, wanted[:len(welcomed)])
                # A newcomer greeted after the last change has nothing to follow.
                seen = []
                last = welcomed[-1] if welcomed else None
                while last != wanted[-1]:
                    message = await newcomer.recv()
                    if message["type"] == "applied":
                        seen.append(message["batch"])
                        last = seen[-1]
                self.assertEqual(seen, wanted[len(welcomed):])
                await newcomer.send({"type": "ping"})
                self.assertEqual((await newcomer.until("pong"))[-1], {"type": "pong"})
            for client in [writer, *newcomers]:
                await client.close()

        run(scenario)

    def test_pings_and_a_full_socket_leave_every_frame_whole(self):
        async def scenario():
            writer = await Client.open(self.open_host)
            await writer.hello()
            project = (await make_project(writer, "pings"))["project"]
            # A client that pings all along: each ping is answered between the
            # changes, which arrive whole and in order.
            pinging = await Client.open(self.open_host, ping_interval=None)
            await pinging.hello()
            wanted = [f"bat_p{n}" for n in range(60)]
            pongs = []
            for batch in wanted:
                await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
                pongs.append(await pinging.ws.ping())
            self.assertEqual(await pinging.applied(len(wanted)), wanted)
            self.assertEqual(await writer.applied(len(wanted)), wanted)
            await asyncio.wait_for(asyncio.gather(*pongs), WAIT)

            # A client with a small receive window that reads nothing for a
            # while: large changes fill its socket and wait there in part.
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.connect(("127.0.0.1", self.open_host.port))
            raw.setblocking(False)
            slow = Client(await asyncio.wait_for(websockets.connect(
                f"ws://127.0.0.1:{self.open_host.port}/ws", sock=raw, max_size=None, ping_interval=None, max_queue=1), WAIT))
            await slow.hello()
            wanted = [f"bat_l{n}" for n in range(24)]
            for n, batch in enumerate(wanted):
                large = note(batch)
                large["content"]["text"] = f"{n} " + "x" * 200_000
                await writer.send({"type": "apply_ops", "project": project, "ops": [large], "batch": batch})
            self.assertEqual(await writer.applied(len(wanted)), wanted)
            await asyncio.sleep(0.3)
            self.assertEqual(await slow.applied(len(wanted)), wanted)
            self.assertEqual(await slow.ask({"type": "ping"}), {"type": "pong"})

            # Many middling changes while it reads nothing: they pile up and
            # go out several frames per write, a write ending inside a frame.
            wanted = [f"bat_s{n}" for n in range(150)]
            for n, batch in enumerate(wanted):
                middling = note(batch)
                middling["content"]["text"] = f"{n} " + "y" * (40_000 + 7 * n)
                await writer.send({"type": "apply_ops", "project": project, "ops": [middling], "batch": batch})
            self.assertEqual(await writer.applied(len(wanted)), wanted)
            await asyncio.sleep(0.3)
            seen = []
            while len(seen) < len(wanted):
                message = await slow.recv()
                self.assertNotEqual(message["type"], "welcome", "no change was lost")
                if message["type"] == "applied":
                    text = message["delta"]["objects"][0]["content"]["text"]
                    n = len(seen)
                    self.assertEqual(text, f"{n} " + "y" * (40_000 + 7 * n))
                    seen.append(message["batch"])
            self.assertEqual(seen, wanted)
            self.assertEqual(await slow.ask({"type": "ping"}), {"type": "pong"})
            for client in (writer, pinging, slow):
                await client.close()

        run(scenario)

    def test_a_large_welcome_arrives_whole_through_a_small_window(self):
        async def scenario():
            writer = await Client.open(self.open_host)
            await writer.hello()
            project = (await make_project(writer, "large welcome"))["project"]
            await writer.send({"type": "apply_ops", "project": project, "ops": [note("before")], "batch": "bat_before"})
            before = [m for m in await writer.until("applied") if m["type"] == "applied"][-1]["seq"]
            # Cards of megabytes in all, some of text that packs well, some
            # of letters drawn at random (with what JSON escapes among them),
            # so that the welcome spans many blocks and frames.
            draw = random.Random(71)
            texts = {}
            for n in range(12):
                card = note(f"bat_w{n}")
                if n % 2:
                    card["content"]["text"] = "".join(draw.choice('abcdefghij "\\\n\u00e9') for _ in range(150_000))
                else:
                    card["content"]["text"] = f"{n} " + "z" * 150_000
                texts[card["id"]] = card["content"]["text"]
                await writer.send({"type": "apply_ops", "project": project, "ops": [card], "batch": f"bat_w{n}"})
            self.assertEqual(len(await writer.applied(len(texts))), len(texts))

            def read_texts(welcome):
                snapshot = next(s for s in welcome["snapshots"] if s["project"] == project)
                return {o["id"]: o["content"]["text"] for o in snapshot["objects"] if o["id"] in texts}

            async def through_small_window():
                raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                raw.connect(("127.0.0.1", self.open_host.port))
                raw.setblocking(False)
                return Client(await asyncio.wait_for(websockets.connect(
                    f"ws://127.0.0.1:{self.open_host.port}/ws", sock=raw, max_size=None, ping_interval=None,
                    max_queue=1), WAIT))

            slow = await through_small_window()
            await slow.send({"type": "hello", "protocol_version": "0"})
            pongs = [await slow.ws.ping() for _ in range(3)]
            await asyncio.sleep(0.3)
            welcome = await slow.recv()
            self.assertEqual(welcome["type"], "welcome")
            self.assertEqual(read_texts(welcome), texts)
            # One message: the history states follow it, and the pings are answered.
            self.assertEqual({(await slow.recv())["type"] for _ in welcome["projects"]}, {"history_state"})
            await asyncio.wait_for(asyncio.gather(*pongs), WAIT)
            # The kept texts are sent again as they were.
            fresh = await Client.open(self.open_host)
            again, _ = await fresh.hello()
            self.assertEqual(read_texts(again), texts)
            self.assertEqual(again["snapshots"], welcome["snapshots"])
            # A catch-up of the same cards, changes kept as they were applied,
            # arrives as whole through the small window, and the pings sent
            # behind its hello are answered after it.
            behind = await through_small_window()
            await behind.send({"type": "hello", "protocol_version": "0", "after": before, "log": welcome["log"]})
            pongs = [await behind.ws.ping() for _ in range(3)]
            resumed = await behind.recv()
            self.assertEqual(resumed["type"], "welcome")
            [delta] = [d["delta"] for d in resumed["deltas"] if d["project"] == project]
            self.assertEqual({o["id"]: o["content"]["text"] for o in delta["objects"]}, texts)
            self.assertEqual(resumed["landed"], [f"bat_w{n}" for n in range(12)])
            self.assertEqual({(await behind.recv())["type"] for _ in resumed["projects"]}, {"history_state"})
            await asyncio.wait_for(asyncio.gather(*pongs), WAIT)
            for client in (writer, slow, fresh, behind):
                await client.close()

        run(scenario)

    def test_token_gate_and_version(self):
        async def scenario():
            host = self.guarded_host
            for first in ({"type": "ping"}, {"type": "hello", "protocol_version": "0"},
                          {"type": "hello", "protocol_version": "0", "token": "wrong"}):
                with self.subTest(first=first):
                    client = await Client.open(host)
                    self.assertEqual(await client.ask(first),
                                     {"type": "error", "message": "invalid or missing token"})
                    self.assertTrue(await client.closed())
            client = await Client.open(host)
            self.assertEqual(await client.ask({"type": "hello", "protocol_version": "1", "token": TOKEN}),
                             {"type": "error", "message": "client speaks protocol 1, host speaks 0"})
            self.assertTrue(await client.closed())
            client = await Client.open(host)
            await client.hello(token=TOKEN)
            self.assertEqual(await client.ask({"type": "ping"}), {"type": "pong"})
            await client.close()
            self.assertNotIn(TOKEN, host.stderr())

        run(scenario)

    def test_undecodable_messages_keep_the_connection(self):
        async def scenario():
            client = await Client.open(self.open_host)
            for text in ("{", '{"type":"no_such_message"}', '{"type":"undo"}', "[]"):
                with self.subTest(text=text):
                    answer = await client.ask(text)
                    self.assertEqual(answer["type"], "error")
                    self.assertTrue(answer["message"].startswith("undecodable message: "), answer)
            # A binary frame is ignored without a reply.
            await client.send(b'{"type":"ping"}')
            self.assertEqual(await client.ask({"type": "ping"}), {"type": "pong"})
            await client.close()

        run(scenario)

    def test_a_connection_that_falls_behind_is_greeted_again(self):
        async def scenario():
            busy = await Client.open(self.open_host)
            other = await Client.open(self.open_host)
            await other.hello()
            project = (await make_project(other, "lagging"))["project"]
            welcome, _ = await busy.hello()
            # An ungreeted connection that is just as busy hears nothing afterwards.
            ungreeted = await Client.open(self.open_host)
            await ungreeted.send({"type": "create_project", "name": "wait for release", "folder": "/tmp"})
            # Busy handling a message, the connection takes no broadcast meanwhile.
            await busy.send({"type": "create_project", "name": "wait for release", "folder": "/tmp"})
            until_counted(self.open_host, "/test/held", 2)
            for n in range(300):
                await other.send({"type": "apply_ops", "project": project, "ops": [note(f"n{n}")]})
            count, last = 0, None
            while count < 300:
                last = await other.recv()
                count += last["type"] == "applied"
            self.assertEqual(curl(self.open_host.base + "/test/release", "-X", "POST").status, 200)
            self.assertEqual(curl(self.open_host.base + "/test/release", "-X", "POST").status, 200)
            # What piled up is replaced by a new greeting from the connection's cursor.
            seen = await busy.until("welcome")
            applied = [m for m in seen if m["type"] == "applied"]
            self.assertLess(len(applied), 256, "the lost messages are not sent one by one")
            again = seen[-1]
            self.assertGreaterEqual(again["seq"], last["seq"])
            self.assertIn(project, [d["project"] for d in again["deltas"]])
            await busy.send({"type": "ping"})
            self.assertEqual((await busy.until("pong"))[-1], {"type": "pong"})
            self.assertTrue(await ungreeted.quiet(0.5))
            for client in (busy, other, ungreeted):
                await client.close()

        run(scenario)


class HeldGreetingTest(unittest.TestCase):
    """Greetings held while they look at the bridges, which the welcome's read
    does not wait for: the test host with pretend bridges holds the first
    one's probes while told to. When more changes go by meanwhile than a
    connection keeps, the welcome is read again once the look is done."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="canvas-held-", dir=WORK)
        cls.host = Host(TEST_HOST, cls.home, args=["--pretend-bridges"])

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def probes(self, what):
        self.assertEqual(curl(self.host.base + f"/test/probes/{what}", "-X", "POST").status, 200)

    async def changes_while_held(self, writer, project, batches, greet):
        """Applies `batches` through `writer` while the greeting `greet` starts
        is held at its look at the bridges."""
        self.probes("shut")
        try:
            await greet()
            until_counted(self.host, "/test/probes/waiting", 1)
            for batch in batches:
                await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
            self.assertEqual(await writer.applied(len(batches)), batches)
        finally:
            self.probes("open")

    async def greeted_once(self, writer, client, project, held):
        """After its welcome, `client` is sent the change `writer` applies
        next and, before it, neither another welcome nor a change the welcome
        held."""
        batch = f"{held[0]}_after"
        await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
        self.assertEqual(await writer.applied(1), [batch])
        seen = await client.until("applied")
        self.assertEqual([m["type"] for m in seen if m["type"] == "welcome"], [], "greeted again")
        self.assertEqual(seen[-1]["batch"], batch, "a change the welcome held came again")

    async def hello_while_held(self, name, held):
        """A newcomer's hello, held at its look while `held` are applied: the
        writer, the newcomer, the project and the ids of the objects the
        welcome's snapshot of it holds."""
        writer = await Client.open(self.host)
        await writer.hello()
        project = (await make_project(writer, name))["project"]
        newcomer = await Client.open(self.host)

        async def hello():
            await newcomer.send({"type": "hello", "protocol_version": "0"})
        await self.changes_while_held(writer, project, held, hello)
        welcome = (await newcomer.until("welcome"))[-1]
        [snapshot] = [s for s in welcome["snapshots"] if s["project"] == project]
        return writer, newcomer, project, {o["id"] for o in snapshot["objects"]}

    def test_changes_applied_while_a_hello_is_answered_come_once_in_its_welcome(self):
        async def scenario():
            # More than a connection may leave unread go by while it waits.
            held = [f"bat_hh{n}" for n in range(300)]
            writer, newcomer, project, in_welcome = await self.hello_while_held("held hello", held)
            self.assertLessEqual({f"obj_{b}" for b in held}, in_welcome)
            await self.greeted_once(writer, newcomer, project, held)
            for client in (writer, newcomer):
                await client.close()

        run(scenario)

    def test_a_few_changes_applied_while_a_hello_looks_at_the_bridges_follow_its_welcome_once(self):
        async def scenario():
            # Fewer than a connection keeps: they wait for the welcome, read
            # before them, and follow it.
            held = [f"bat_hl{n}" for n in range(20)]
            writer, newcomer, project, in_welcome = await self.hello_while_held("held look", held)
            # Each change the welcome does not hold follows it, once, in order.
            missing = [b for b in held if f"obj_{b}" not in in_welcome]
            after = []
            while len(after) < len(missing):
                message = await newcomer.recv()
                self.assertNotEqual(message["type"], "welcome", "greeted again")
                if message["type"] == "applied":
                    after.append(message["batch"])
            self.assertEqual(after, missing)
            await self.greeted_once(writer, newcomer, project, held)
            for client in (writer, newcomer):
                await client.close()

        run(scenario)

    def test_changes_applied_while_a_lagging_client_is_caught_up_come_once_in_its_welcome(self):
        async def scenario():
            writer = await Client.open(self.host)
            await writer.hello()
            project = (await make_project(writer, "held catch-up"))["project"]
            busy = await Client.open(self.host)
            await busy.hello()
            # Busy handling a message, it falls more than the broadcast keeps behind.
            await busy.send({"type": "create_project", "name": "wait for release", "folder": "/tmp"})
            until_counted(self.host, "/test/held", 1)
            behind = [f"bat_hb{n}" for n in range(300)]
            for batch in behind:
                await writer.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
            self.assertEqual(await writer.applied(len(behind)), behind)
            # As many again go by while its catch-up waits.
            held = [f"bat_hc{n}" for n in range(300)]

            async def release():
                self.assertEqual(curl(self.host.base + "/test/release", "-X", "POST").status, 200)
            await self.changes_while_held(writer, project, held, release)
            seen = await busy.until("welcome")
            [delta] = [d["delta"] for d in seen[-1]["deltas"] if d["project"] == project]
            # Every change it missed is told, by the welcome or before it.
            told = {o["id"] for o in delta["objects"]} | {f"obj_{m['batch']}" for m in seen if m["type"] == "applied"}
            self.assertEqual({f"obj_{b}" for b in behind} - told, set())
            self.assertLessEqual({f"obj_{b}" for b in held}, {o["id"] for o in delta["objects"]})
            await self.greeted_once(writer, busy, project, held)
            for client in (writer, busy):
                await client.close()

        run(scenario)


class DismissalsWithoutProjectsTest(unittest.TestCase):
    """A host that holds no project (its first run cannot cut the sample
    folder: a file stands in its place) keeps dismissed suggestions in its
    data directory's log, and tells each greeted client every one of them:
    in its welcome when told before it, else after it. Each telling is the
    whole list, which only grows."""

    def test_dismissals_reach_each_greeting_once(self):
        home = tempfile.mkdtemp(prefix="canvas-dismiss-", dir=WORK)
        data = os.path.join(home, "data")
        os.makedirs(data)
        with open(os.path.join(data, "Unorganised"), "w") as f:
            f.write("in the way of the first run")
        host = Host(TEST_HOST, home, data_dir=data)

        async def dismiss(client, repo):
            await client.send({"type": "dismiss_suggestion", "repo": repo})

        async def scenario():
            person = await Client.open(host)
            welcome, _ = await person.hello()
            self.assertEqual((welcome["projects"], welcome.get("dismissed", [])), ([], []))
            told = []
            for n in range(3):
                await dismiss(person, f" github.com/a/r{n} ")
                told = (await person.until("suggestions_dismissed"))[-1]["repos"]
                newcomer = await Client.open(host)
                welcome, _ = await newcomer.hello()
                self.assertEqual(welcome.get("dismissed", []), told)
                await newcomer.close()
            self.assertEqual(told, [f"github.com/a/r{n}" for n in range(3)])

            # Dismissals while greetings are under way: each client hears of
            # every one, and never of fewer than it heard before.
            later = [f"github.com/b/r{n}" for n in range(20)]
            clients = [await Client.open(host) for _ in range(4)]
            for client in clients:
                await client.send({"type": "hello", "protocol_version": "0"})
            for repo in later:
                await dismiss(person, repo)
            every = told + later
            for client in clients:
                heard = await lists_after_welcome(client, "dismissed", "suggestions_dismissed", "repos", every)
                for before, after in zip(heard, heard[1:]):
                    self.assertEqual(after[:len(before)], before)
                await client.close()
            await person.close()

        try:
            run(scenario)
        finally:
            host.stop()


# Runs the rest of the command line in a namespace of its own whose host
# name is the first argument's bytes (hexadecimal).
NAMED = ["unshare", "--user", "--map-root-user", "--uts", "python3", "-c",
         "import os, socket, sys; socket.sethostname(bytes.fromhex(sys.argv[1])); os.execvp(sys.argv[2], sys.argv[2:])"]


class MachineNameTest(unittest.TestCase):
    """The computer's name as the welcome tells it, from a host name that is
    not all UTF-8: each maximal ill-formed part becomes one U+FFFD."""

    def test_a_host_name_that_is_not_utf8_is_told_as_text(self):
        probe = subprocess.run([*NAMED, b"x".hex(), "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"no namespace with a host name of its own here: {probe.stderr.decode()[:200]}")
        for name, told in [(b"studio", "studio"), (b"caf\xc3\xa9", "caf\u00e9"),
                           (b"a\xe2\x80z", "a\ufffdz"), (b"\xf0\x9f\x98-b", "\ufffd-b"),
                           (b"\xed\xa0\x80", "\ufffd" * 3)]:
            with self.subTest(name=name):
                home = tempfile.mkdtemp(prefix="canvas-name-", dir=WORK)
                host = Host(TEST_HOST, home, prefix=[*NAMED, name.hex()])
                try:
                    async def scenario():
                        client = await Client.open(host)
                        welcome, _ = await client.hello()
                        await client.close()
                        return welcome["machine"]
                    self.assertEqual(run(scenario), told)
                finally:
                    host.stop()


class ProjectOrderWhileGreetingTest(unittest.TestCase):
    """Each telling of the project order is the whole order: a client greeted
    while a person reorders hears every order after its welcome's, in turn,
    and none from before it."""

    def test_orders_follow_the_welcome_in_turn(self):
        home = tempfile.mkdtemp(prefix="canvas-order-", dir=WORK)
        host = Host(TEST_HOST, home)

        def moved(order, project, before):
            rest = [p for p in order if p != project]
            at = rest.index(before) if before else len(rest)
            return rest[:at] + [project] + rest[at:]

        async def scenario():
            person = await Client.open(host)
            await person.hello()
            for name in ("one", "two", "three"):
                await make_project(person, name)
            welcome, _ = await person.hello()
            order = welcome["projects"]
            self.assertEqual(len(order), 4)

            # Twenty moves, each to an order not seen before.
            seen, moves = [order], []
            while len(moves) < 20:
                step = next(((p, b) for p in seen[-1] for b in [*seen[-1], None]
                             if b != p and moved(seen[-1], p, b) not in seen), None)
                self.assertIsNotNone(step)
                moves.append(step)
                seen.append(moved(seen[-1], *step))

            clients = [await Client.open(host) for _ in range(4)]
            for client in clients:
                await client.send({"type": "hello", "protocol_version": "0"})
            for project, before in moves:
                op = {"op": "move_project", "project": project}
                if before:
                    op["before"] = before
                await person.send({"type": "apply_ops", "project": order[0], "ops": [op]})
            told = [order]
            while len(told) < len(seen):
                message = await person.recv()
                if message["type"] == "projects_ordered":
                    told.append(message["projects"])
            self.assertEqual(told, seen)
            for client in clients:
                heard = await lists_after_welcome(client, "projects", "projects_ordered", "projects", seen[-1])
                first = seen.index(heard[0])
                self.assertEqual(heard, seen[first:])
                await client.close()
            await person.close()

        try:
            run(scenario)
        finally:
            host.stop()


class SessionsWhileGreetingTest(unittest.TestCase):
    """A session's record as a client hears it never goes back: a client
    greeted while an agent's hooks keep changing the record hears, after its
    welcome, only records at least as new as the welcome's."""

    def test_records_after_the_welcome_are_never_older(self):
        home = tempfile.mkdtemp(prefix="canvas-sessions-", dir=WORK)
        host = Host(CORVANE, home)
        stop = threading.Event()
        failures = []

        # The hooks go on until the greetings are done: a count of them ran
        # out before twenty greetings on a busy machine, and a greeting then
        # waited for updates that no longer came. A minute bounds them.
        def hooks():
            connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=WAIT)
            until = time.monotonic() + 60
            n = 0
            try:
                for n in range(10_000_000):
                    if stop.is_set() or time.monotonic() > until:
                        return
                    body = {"hello": {"protocol_version": "0", "session": "s-hook", "runtime": "claude"},
                            "event": {"event": "turn_started" if n % 2 == 0 else "turn_ended"},
                            "batch": f"bch_hook_{n}"}
                    connection.request("POST", "/v0/agent/events", json.dumps(body),
                                       {"content-type": "application/json"})
                    answer = connection.getresponse()
                    answer.read()
                    if answer.status != 200:
                        failures.append(answer.status)
                        return
            except Exception as error:  # told with the test's failure, not lost with the thread
                failures.append(f"the hooks stopped at event {n}: {error!r}")
            finally:
                connection.close()

        def stamp(session):
            return session["last_seen_at"]

        async def greeted_once():
            client = await Client.open(host)
            await client.send({"type": "hello", "protocol_version": "0"})
            welcome = (await client.until("welcome"))[-1]
            [mine] = [s for s in welcome["sessions"] if s["id"] == "s-hook"] or [None]
            heard = []
            while len(heard) < 5:
                message = await client.recv()
                if message["type"] == "session_updated" and message["session"]["id"] == "s-hook":
                    heard.append(message["session"])
            await client.close()
            return mine, heard

        async def scenario():
            writer = threading.Thread(target=hooks)
            writer.start()
            try:
                for _ in range(20):
                    mine, heard = await greeted_once()
                    if mine is not None:
                        older = [stamp(s) for s in heard if stamp(s) < stamp(mine)]
                        self.assertEqual(older, [], f"told after a welcome of {stamp(mine)}")
            finally:
                stop.set()
                writer.join(WAIT)
            self.assertEqual(failures, [])

        try:
            run(scenario)
        except Exception as error:
            raise AssertionError(f"{error!r}; the hooks' failures: {failures}") from error
        finally:
            host.stop()


class LiveModeWhileGreetingTest(unittest.TestCase):
    """Live mode as a client hears it follows its welcome: a client greeted
    while a person keeps turning live mode on and off hears, after its
    welcome, each change from the welcome's on, in turn."""

    def test_changes_follow_the_welcome_in_turn(self):
        home = tempfile.mkdtemp(prefix="canvas-live-", dir=WORK)
        host = Host(CORVANE, home)

        async def scenario():
            person = await Client.open(host)
            welcome, _ = await person.hello()
            on = welcome["live_mode"]
            for _ in range(20):
                client = await Client.open(host)
                await client.send({"type": "hello", "protocol_version": "0"})
                for _ in range(6):
                    on = not on
                    await person.send({"type": "set_live_mode", "enabled": on})
                heard = await lists_after_welcome(client, "live_mode", "live_mode_changed", "enabled", on)
                # Each told after the welcome changes what the one before said.
                for before, after in zip(heard, heard[1:]):
                    self.assertNotEqual(before, after, heard)
                await client.close()
            await person.close()

        try:
            run(scenario)
        finally:
            host.stop()


class StaticServer:
    """Serves one page from a directory on another loopback port: another origin."""

    def __init__(self, directory):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = lambda *args: Quiet(*args, directory=directory)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def chromium_text(url, home):
    """The text of the page's element "out" once it leaves "waiting", read through
    the DevTools protocol of a headless Chromium (bounded to 30 s)."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=home)
    browser = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0", f"--user-data-dir={profile}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    async def read():
        deadline = time.monotonic() + 30
        active = os.path.join(profile, "DevToolsActivePort")
        while not os.path.exists(active) or os.path.getsize(active) == 0:
            assert time.monotonic() < deadline, "Chromium did not start"
            await asyncio.sleep(0.05)
        with open(active) as f:
            port = f.read().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as answer:
            page = next(t for t in json.load(answer) if t["type"] == "page")
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as devtools:
            calls = 0

            async def call(method, **params):
                nonlocal calls
                calls += 1
                await devtools.send(json.dumps({"id": calls, "method": method, "params": params}))
                while True:
                    reply = json.loads(await asyncio.wait_for(devtools.recv(), 10))
                    if reply.get("id") == calls:
                        return reply

            await call("Page.navigate", url=url)
            text = "waiting"
            while text in ("waiting", None) and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
                reply = await call("Runtime.evaluate",
                                   expression="document.getElementById('out')?.textContent ?? null")
                text = reply.get("result", {}).get("result", {}).get("value")
            return text

    try:
        return asyncio.run(read())
    finally:
        browser.kill()
        browser.wait(timeout=10)


PAGE = """<!doctype html><html><body><p id="out">waiting</p><script>
const out = document.getElementById('out');
const seen = ['isolated=' + self.crossOriginIsolated];
const ws = new WebSocket('ws://127.0.0.1:%d/ws');
ws.onopen = () => ws.send(JSON.stringify({type: 'hello', protocol_version: '0'}));
ws.onmessage = (event) => { seen.push('got=' + JSON.parse(event.data).type); out.textContent = seen.join(' '); ws.close(); };
ws.onerror = () => { seen.push('refused'); out.textContent = seen.join(' '); };
</script></body></html>"""


class MovedCanvasAfterRestartTest(unittest.TestCase):
    """A canvas moved into another project and taken back by undo, then the
    host killed: started again, each project holds what it held and offers
    the undo and redo it offered before."""

    def test_a_kill_after_a_move_and_its_undo_changes_no_project(self):
        home = tempfile.mkdtemp(prefix="canvas-moved-", dir=WORK)
        data_dir = os.path.join(home, "data")

        async def until(client, test):
            while not test(message := await client.recv()):
                pass
            return message

        async def as_greeted(host):
            fresh = await Client.open(host)
            welcome, states = await fresh.hello()
            await fresh.close()
            held = {s["project"]: (sorted(o["id"] for o in s["objects"]), sorted(p["id"] for p in s["placements"]))
                    for s in welcome["snapshots"]}
            return held, {s["project"]: (s["can_undo"], s["can_redo"]) for s in states}

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            async def first():
                a = await Client.open(host)
                await a.hello()
                left = (await make_project(a, "left"))["project"]
                right = (await make_project(a, "right"))["project"]
                await a.send({"type": "apply_ops", "project": left, "ops": [
                    {"op": "create_object", "id": "obj_moving", "label": "Moving", "content": {"type": "canvas"},
                     "placement": {"id": "plc_moving"}}]})
                await until(a, lambda m: m["type"] == "applied" and m["project"] == left)
                await a.send({"type": "move_canvas", "project": left, "canvas": "obj_moving", "into": right,
                              "placement": "plc_arrived"})
                await until(a, lambda m: m["type"] == "history_state" and m["project"] == right and m["can_undo"])
                await a.send({"type": "undo", "project": right})
                await until(a, lambda m: m["type"] == "applied" and m["project"] == left and "cause" in m)
                await a.close()
                return left, await as_greeted(host)
            left, (held, offered) = run(first)
            self.assertIn("obj_moving", held[left][0])
            self.assertEqual(offered[left], (True, False))
        finally:
            host.kill()

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            self.assertEqual(run(lambda: as_greeted(host)), (held, offered))
        finally:
            host.stop()


class IntentsOfTheGlobalScopeTest(unittest.TestCase):
    """A person's intent whose operations belong to every project (a component
    template made global, a project moved in the host's order): the other
    projects and the other clients have them at once, as after a batch, not
    only once the host starts again."""

    def test_an_intents_global_operations_reach_the_other_project_at_once(self):
        home = tempfile.mkdtemp(prefix="canvas-global-intent-", dir=WORK)
        host = Host(CORVANE, home, data_dir=os.path.join(home, "data"))
        gauge = {"op": "move_component_template_global", "id": "obj_gauge", "label": "Gauge",
                 "template": {"name": "gauge", "versions": [{"source": "export default 1"}]},
                 "provenance": {"actor": {"actor": "human", "device": "web"}, "created_at": "2026-01-01T00:00:00.000Z"},
                 "version": 1}

        def intent(project, ops, batch):
            return {"type": "submit_intent", "project": project, "canvas": "obj_board", "ops": ops,
                    "references": [], "wanted": [], "payload": {"type": "ask", "text": "look"}, "batch": batch}

        async def scenario():
            a = await Client.open(host)
            await a.hello()
            left = (await make_project(a, "left"))["project"]
            right = (await make_project(a, "right"))["project"]
            await a.send({"type": "apply_ops", "project": left, "batch": "bch_board", "ops": [
                {"op": "create_object", "id": "obj_board", "label": "Board", "content": {"type": "canvas"},
                 "placement": {"id": "plc_board"}}]})
            assert "bch_board" in await a.applied(1)
            b = await Client.open(host)
            await b.hello()
            await a.send(intent(left, [gauge], "bch_gauge"))
            heard = await b.until("intent_updated")
            await a.send(intent(left, [{"op": "move_project", "project": right, "before": left}], "bch_order"))
            heard += await b.until("intent_updated")
            await a.close()
            await b.close()
            fresh = await Client.open(host)
            welcome, _ = await fresh.hello()
            await fresh.close()
            return left, right, heard, welcome

        try:
            left, right, heard, welcome = run(scenario)
        finally:
            host.stop()
        reached = [(m["project"], m.get("batch"), [o["id"] for o in m["delta"].get("objects", [])])
                   for m in heard if m["type"] == "applied"]
        self.assertIn((left, "bch_gauge", ["obj_gauge"]), reached)
        self.assertIn((right, None, ["obj_gauge"]), reached)
        [ordered] = [m["projects"] for m in heard if m["type"] == "projects_ordered"]
        self.assertLess(ordered.index(right), ordered.index(left))
        [snapshot] = [s for s in welcome["snapshots"] if s["project"] == right]
        self.assertIn("obj_gauge", [o["id"] for o in snapshot["objects"]])
        self.assertLess(welcome["projects"].index(right), welcome["projects"].index(left))


class CatchUpAfterRestartTest(unittest.TestCase):
    """A client that comes back after the host restarted, behind what the
    host logged before it, is told what it missed as it stands now, with no
    snapshot: several together, and several greeted while changes stream,
    which hear each change once and end where a fresh client begins."""

    def test_a_client_behind_a_restarted_host_hears_what_it_missed(self):
        home = tempfile.mkdtemp(prefix="canvas-restart-", dir=WORK)
        data_dir = os.path.join(home, "data")

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            async def first():
                a = await Client.open(host)
                welcome, _ = await a.hello()
                project = (await make_project(a, "kept"))["project"]
                await a.send({"type": "apply_ops", "project": project, "ops": [note("seen")], "batch": "bat_seen"})
                seq = [m for m in await a.until("applied") if m["type"] == "applied"][-1]["seq"]
                await a.send({"type": "apply_ops", "project": project, "ops": [note("missed")],
                              "batch": "bat_missed"})
                await a.until("applied")
                await a.close()
                return project, seq, welcome["log"]
            project, seq, log = run(first)
        finally:
            host.stop()

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            async def after_restart():
                clients = [await Client.open(host) for _ in range(3)]
                resumed = await asyncio.gather(*(c.hello(after=seq, log=log) for c in clients))
                for welcome, _ in resumed:
                    self.assertEqual(welcome["snapshots"], [])
                    [delta] = [d["delta"] for d in welcome["deltas"] if d["project"] == project]
                    self.assertEqual([o["id"] for o in delta["objects"]], ["obj_missed"])
                    self.assertEqual(welcome["landed"], ["bat_missed"])
                for client in clients:
                    await client.close()
            run(after_restart)
        finally:
            host.stop()


    def test_clients_greeted_after_a_restart_while_changes_stream_end_where_a_fresh_one_begins(self):
        home = tempfile.mkdtemp(prefix="canvas-restart-stream-", dir=WORK)
        data_dir = os.path.join(home, "data")
        missed = [f"bat_m{n}" for n in range(5)]
        streamed = [f"bat_s{n}" for n in range(60)]

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            async def first():
                a = await Client.open(host)
                await a.hello()
                project = (await make_project(a, "streamed"))["project"]
                await a.send({"type": "apply_ops", "project": project, "ops": [note("base")], "batch": "bat_base"})
                await a.applied(1)
                # What a client held when it left: the project at `seq`.
                leaving = await Client.open(host)
                welcome, _ = await leaving.hello()
                [held] = [s for s in welcome["snapshots"] if s["project"] == project]
                await leaving.close()
                for batch in missed:
                    await a.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
                self.assertEqual(await a.applied(len(missed)), missed)
                await a.close()
                return project, welcome["seq"], welcome["log"], {o["id"] for o in held["objects"]}
            project, seq, log, held = run(first)
        finally:
            host.stop()

        host = Host(CORVANE, home, data_dir=data_dir)
        try:
            async def after_restart():
                writer = await Client.open(host)
                await writer.hello()
                greeters = []
                for n, batch in enumerate(streamed):
                    if n % 12 == 0:
                        greeter = await Client.open(host)
                        await greeter.send({"type": "hello", "protocol_version": "0", "after": seq, "log": log})
                        greeters.append(greeter)
                    # Every other change takes away the object the one before made.
                    ops = [note(batch)] if n % 2 == 0 else [{"op": "delete_object", "id": f"obj_{streamed[n - 1]}"}]
                    await writer.send({"type": "apply_ops", "project": project, "ops": ops, "batch": batch})
                self.assertEqual(await writer.applied(len(streamed)), streamed)
                fresh, _ = await writer.hello()
                [now] = [s for s in fresh["snapshots"] if s["project"] == project]
                for greeter in greeters:
                    welcome = (await greeter.until("welcome"))[-1]
                    self.assertEqual(welcome["snapshots"], [])
                    [delta] = [d["delta"] for d in welcome["deltas"] if d["project"] == project]
                    view = (held | {o["id"] for o in delta["objects"]}) - set(delta.get("removed_objects", []))
                    told = list(welcome["landed"])
                    while told[-1] != streamed[-1]:
                        message = await greeter.recv()
                        if message["type"] == "applied" and message["project"] == project:
                            told.append(message["batch"])
                            view |= {o["id"] for o in message["delta"]["objects"]}
                            view -= set(message["delta"].get("removed_objects", []))
                    # Each missed change told once, in order, and the view
                    # ends where a fresh client's begins.
                    self.assertEqual(told, missed + streamed)
                    self.assertEqual(view, {o["id"] for o in now["objects"]})
                for client in [writer, *greeters]:
                    await client.close()
            run(after_restart)
        finally:
            host.stop()


class ChromiumTest(unittest.TestCase):
    def test_a_page_of_the_host_talks_and_another_origin_is_refused(self):
        home = tempfile.mkdtemp(prefix="chromium-canvas-", dir=WORK)
        web = os.path.join(home, "web")
        elsewhere = os.path.join(home, "elsewhere")
        os.makedirs(web)
        os.makedirs(elsewhere)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<!doctype html><title>client</title>")
        host = Host(TEST_HOST, home, web_dir=web)
        other = StaticServer(elsewhere)
        try:
            for directory in (web, elsewhere):
                with open(os.path.join(directory, "canvas.html"), "w") as f:
                    f.write(PAGE % host.port)
            self.assertEqual(chromium_text(f"{host.base}/canvas.html", home), "isolated=true got=welcome")
            self.assertEqual(chromium_text(f"http://127.0.0.1:{other.port}/canvas.html", home),
                             "isolated=false refused")
        finally:
            other.stop()
            host.stop()


if __name__ == "__main__":
    unittest.main(argv=[os.sys.argv[0], "-v", *os.sys.argv[3:]])
