#!/usr/bin/python3
"""An agent and people on one canvas, end to end, against real processes: a
real `corvane serve` on a free loopback port with its own data directory,
canvas clients over /ws (Python websockets), and agents that call the
workspace tools with the MCP SDK's own client: over `corvane mcp` on their
standard streams, over the host's /mcp, and as a scripted ACP agent that a
person starts from the canvas through the host's ACP bridge. The agent shows
a card that every canvas client sees; asks a question that a person answers
while the agent's call waits; gets the person's move and edit of its card in
its next tool result; a person's undo takes back that person's own last edit,
the agent's turn is reverted and its card restored; and after the host is
killed and started again over the same data, everything acknowledged is still
there, the session is filed in its project again and the agent works on.
Sessions whose transport ended with the host (over its /mcp, or through its
ACP bridge, with the record its agent's own hooks made) are shown ended once
it starts again, each canvas's words reach that canvas's agent though agents
name their sessions alike, and an agent that ignores the end of its input
ends with a killed host, its tool server too.
Every wait is bounded; every process is stopped by the test.

Usage: agents_test.py CORVANE TEST_HOST"""
import asyncio
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from canvas_test import Client
from host_process import gone
from serve_test import CORVANE, WORK, Host, curl, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.normpath(os.path.join(HERE, "..", "agent_peer"))
TOKEN = "tok-agents-e2e"
WAIT = 30


class ToolAgent:
    """tool_agent.mjs: the MCP SDK's client calling the workspace tools, one
    JSON line per command and per answer."""

    def __init__(self, how, target, home, env=None, cwd=None, name="agent"):
        self.err_path = os.path.join(home, f"{name}.err")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(["node", os.path.join(PEER, "tool_agent.mjs"), how, target],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                        env=env, cwd=cwd, text=True)
        self.answers, self.lock, self.next = {}, threading.Condition(), 0
        threading.Thread(target=self.read, daemon=True).start()
        self.ready = self.answer("ready")

    def read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.lock:
                self.answers[message.get("id", "ready")] = message
                self.lock.notify_all()

    def answer(self, key, limit=WAIT):
        deadline = time.monotonic() + limit
        with self.lock:
            while key not in self.answers:
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    with open(self.err_path) as f:
                        raise AssertionError(f"the agent did not answer {key} within {limit} s: {f.read()[-2000:]}")
                self.lock.wait(min(left, 0.5))
            return self.answers.pop(key)

    def send(self, command):
        with self.lock:
            self.next += 1
            key = self.next
        self.process.stdin.write(json.dumps({"id": key, **command}) + "\n")
        self.process.stdin.flush()
        return key

    def call(self, tool, **arguments):
        """Starts a tool call; its answer comes from `answer` with the key returned."""
        return self.send({"tool": tool, "arguments": arguments})

    def run(self, tool, **arguments):
        """A tool call and its answer; a refusal or an error result fails the test."""
        answered = self.answer(self.call(tool, **arguments))
        assert "failed" not in answered and not answered["error"], answered
        return answered

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.process.stdout.close()
        self.err.close()


def agent_env(host, project, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_HOST_URL=host.base, CORVANE_TOKEN=TOKEN, CORVANE_PROJECT=project, CORVANE_LOG="warn")
    env.update(extra)
    return env


class Canvas(Client):
    """A canvas client that keeps what it heard, so that a wait can look back."""

    def __init__(self, ws):
        super().__init__(ws)
        self.heard = []

    async def recv(self):
        message = await super().recv()
        self.heard.append(message)
        return message

    async def until(self, test, limit=WAIT, after=0):
        """The first message, heard already (from the `after`th on) or arriving
        within `limit` seconds, that passes `test`."""
        for message in self.heard[after:]:
            if test(message):
                return message
        async with asyncio.timeout(limit):
            while True:
                message = await self.recv()
                if test(message):
                    return message


def applied_object(kind=None, object_id=None):
    """A test for an "applied" message whose delta holds such an object."""
    def test(message):
        if message["type"] != "applied":
            return False
        for o in message["delta"].get("objects", []):
            if (kind is None or o["content"]["type"] == kind) and (object_id is None or o["id"] == object_id):
                return True
        return False
    return test


def turn(host, session, project, event):
    """A turn's start or end, as a runtime's hooks report it."""
    hello = {"protocol_version": "0", "token": TOKEN, "session": session, "runtime": "tool-agent", "project": project}
    answer = curl(host.base + "/v0/agent/events", "-H", "content-type: application/json", "--data-binary",
                  json.dumps({"hello": hello, "event": {"event": event}}))
    assert answer.status == 200, (answer.status, answer.body)


def text_content(text):
    return {"type": "text", "doc": {"content": [
        {"type": "paragraph", "content": [{"type": "text", "text": text, "marks": []}]}]}}


def object_in(message, test):
    return next(o for o in message["delta"]["objects"] if test(o))


def acknowledged_state(canvas, project, kind):
    """The project's objects or placements by id, as the changes the canvas
    client heard leave them."""
    state = {}
    for message in canvas.heard:
        if message["type"] == "project_opened" and message["snapshot"]["project"] == project:
            state = {item["id"]: item for item in message["snapshot"][kind]}
        elif message["type"] == "applied" and message["project"] == project:
            for item in message["delta"].get(kind, []):
                state[item["id"]] = item
            for gone in message["delta"].get("removed_" + kind, []):
                state.pop(gone, None)
    return state


async def people(host, count=2):
    """`count` canvas clients, greeted."""
    clients = [await Canvas.open(host) for _ in range(count)]
    for client in clients:
        await client.hello(token=TOKEN)
    return clients


async def session_heard(canvas, runtime):
    """The record of the first session of `runtime` the canvas hears of."""
    message = await canvas.until(lambda m: m["type"] == "session_updated" and m["session"]["runtime"] == runtime)
    return message["session"]


async def bind(person, project, canvas, binding, session=None):
    """A new canvas bound to `session` (none: bound to no session yet), applied."""
    bound = {"op": "bind_agent", "id": binding, "canvas": canvas}
    if session:
        bound["session"] = session
    await person.send({"type": "apply_ops", "project": project, "ops": [
        {"op": "create_object", "id": canvas, "label": "Plan", "content": {"type": "canvas"},
         "placement": {"id": "plc_" + canvas}}, bound]})
    await person.until(lambda m: m["type"] == "applied" and any(b["id"] == binding for b in m["delta"]["bindings"]))


def answer(project, question, option):
    """A person's answer to a question, as the canvas sends it."""
    return {"type": "apply_ops", "project": project, "ops": [
        {"op": "answer_question", "id": question,
         "answer": {"option": option, "object": None, "text": None, "answered_at": "2026-03-01T10:00:00.000Z"}}]}


def said(content):
    """The words of a text card's content."""
    return "".join(span.get("text", "") for block in content["doc"]["content"] for span in block.get("content", []))


class Together:
    """Steps 1 to 3 of the scenario, the same whichever way the agent's tools reach the host."""

    async def shows_asks_and_hears(self, agent, session, project, canvas, binding, everyone):
        a = everyone[0]
        # 1. The agent shows a card: every canvas client sees it, made by the agent.
        shown = agent.run("workspace_show", kind="text", label="Launch", text="We ship on Friday.", canvas=canvas)
        card_id = json.loads(shown["text"])["object_id"]
        for person in everyone:
            applied = await person.until(applied_object(object_id=card_id))
            card = object_in(applied, lambda o: o["id"] == card_id)
            self.assertEqual((card["label"], said(card["content"])), ("Launch", "We ship on Friday."))
            self.assertEqual(card["provenance"]["actor"]["session"], session)
            [placement] = [p for p in applied["delta"]["placements"] if p["object"] == card_id]
            self.assertEqual(placement["container"], canvas)

        # 2. A question: the agent's call waits until a person answers it.
        asked = agent.call("workspace_ask", prompt="Which day do we ship?", options=["Friday", "Monday"],
                           wait_seconds=20)
        for person in everyone:
            applied = await person.until(applied_object(kind="question"))
        question = object_in(applied, lambda o: o["content"]["type"] == "question")
        self.assertEqual(question["content"]["options"], ["Friday", "Monday"])
        await asyncio.sleep(0.2)
        self.assertNotIn(asked, agent.answers)
        await a.send(answer(project, question["id"], "Monday"))
        answered = await asyncio.to_thread(agent.answer, asked)
        self.assertFalse(answered["error"], answered)
        self.assertEqual(json.loads(answered["text"].split("\n\n")[0])["option"], "Monday")

        # 3. A person moves the card and puts new words in; the agent hears of
        # it in the answer to its next call, and the intent is delivered.
        await a.send({"type": "submit_intent", "project": project, "canvas": canvas, "binding": binding,
                      "ops": [{"op": "move_placement", "id": placement["id"],
                               "geometry": dict(placement["geometry"], x=placement["geometry"]["x"] + 200)},
                              {"op": "update_object", "id": card_id, "content": text_content("We ship on Monday.")}],
                      "references": [card_id], "wanted": [],
                      "payload": {"type": "ask", "text": "Moved it and put the new day in."}})
        queued = (await a.until(lambda m: m["type"] == "intent_updated" and m["intent"]["kind"] == "ask"))["intent"]
        told = agent.run("workspace_read")["text"]
        self.assertIn(f"[workspace intent {queued['id']}", told)
        self.assertIn("said: Moved it and put the new day in.", told)
        self.assertIn(f'selected: {card_id} "Launch" (text)', told)
        read = json.loads(told.split("\n\nThe human acted")[0])
        [seen] = [o for o in read["objects"] if o["id"] == card_id]
        self.assertEqual(seen["placements"][0]["x"], placement["geometry"]["x"] + 200)
        for person in everyone:
            await person.until(lambda m: m["type"] == "intent_updated" and m["intent"]["id"] == queued["id"]
                               and m["intent"]["status"] == "delivered")
        return card_id, placement


class OverItsToolServer(Together, unittest.TestCase):
    """The agent's tools reach the host through `corvane mcp` on its standard
    streams, as an agent started through a bridge has them."""

    def test_an_agent_and_two_people(self):
        home = tempfile.mkdtemp(prefix="agents-", dir=WORK)
        folder = os.path.join(home, "project")
        os.makedirs(folder)
        registry = {"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}"}
        host = Host(CORVANE, home, token=TOKEN, env=registry)
        self.addCleanup(host.stop)

        async def scenario():
            a, b = await people(host)
            await a.send({"type": "create_project", "name": "Scenario", "folder": folder})
            project = (await a.until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]

            agent = ToolAgent("stdio", CORVANE, home, env=agent_env(host, project), cwd=folder)
            self.addCleanup(agent.stop)
            # The agent's first call tells the host of its session, filed in
            # the project whose folder it works in.
            agent.run("workspace_read")
            started = await session_heard(b, "tool-agent")
            session = started["id"]
            self.assertEqual((started["origin"], started["projects"]), (folder, [project]))
            await bind(a, project, "obj_plan", "bnd_plan", session)
            card_id, placement = await self.shows_asks_and_hears(agent, session, project, "obj_plan", "bnd_plan",
                                                                  [a, b])

            # 4. A turn of the agent's: a new card, and new words on the old one.
            turn(host, session, project, "turn_started")
            risks = json.loads(agent.run("workspace_show", kind="text", label="Risks", text="The venue.",
                                         canvas="obj_plan")["text"])["object_id"]
            agent.run("workspace_update", object_id=card_id, text="We ship on Tuesday.")
            turn(host, session, project, "turn_ended")
            await b.until(lambda m: m["type"] == "applied" and any(
                o["id"] == card_id and said(o["content"]) == "We ship on Tuesday." for o in m["delta"]["objects"]))
            made = next(m for m in b.heard if applied_object(object_id=risks)(m))

            # Undo from the canvas takes back what the person did last (the
            # move); the agent's later change to the card's words stays.
            await a.send({"type": "undo", "project": project})
            undone = await b.until(lambda m: m["type"] == "applied" and m.get("cause", {}).get("verb") == "undo")
            self.assertEqual([(p["id"], p["geometry"]["x"]) for p in undone["delta"]["placements"]],
                             [(placement["id"], placement["geometry"]["x"])])
            self.assertEqual(undone["delta"]["objects"], [])
            # Reverting the agent's turn takes away its card and its new words.
            await a.send({"type": "revert_turn", "project": project, "session": session})
            reverted = await b.until(lambda m: m["type"] == "applied"
                                     and m.get("cause", {}).get("verb") == "revert_turn")
            self.assertEqual(reverted["cause"]["session"], session)
            self.assertIn(risks, reverted["delta"]["removed_objects"])
            self.assertEqual(said(object_in(reverted, lambda o: o["id"] == card_id)["content"]), "We ship on Monday.")
            # The card is restored as it stood when the agent had made it.
            await a.send({"type": "restore", "project": project, "object": risks, "as_of": made["seq"]})
            restored = await b.until(lambda m: m["type"] == "applied" and m.get("cause", {}).get("verb") == "restore")
            self.assertEqual(said(object_in(restored, lambda o: o["id"] == risks)["content"]), "The venue.")
            acknowledged = restored["seq"]

            # 5. The host is killed and started again over the same data.
            host.kill()
            # The ledger on disk says the session belongs nowhere, as if it
            # had been written before the project was made: the start files it again.
            ledger_path = os.path.join(host.data_dir, "sessions.json")
            with open(ledger_path) as f:
                ledger = json.load(f)
            self.assertEqual(ledger["sessions"][session]["projects"], [project])
            ledger["sessions"][session]["projects"] = []
            with open(ledger_path, "w") as f:
                json.dump(ledger, f)
            again = Host(CORVANE, home, token=TOKEN, env=registry, data_dir=host.data_dir, port=host.port)
            self.addCleanup(again.stop)
            c, = await people(again, 1)
            welcome = c.heard[0]
            self.assertGreaterEqual(welcome["seq"], acknowledged)
            [snapshot] = [s for s in welcome["snapshots"] if s["project"] == project]
            objects = {o["id"]: o for o in snapshot["objects"]}
            # Every object and placement as the last change a client heard left it.
            self.assertEqual(objects, acknowledged_state(b, project, "objects"))
            self.assertEqual({p["id"]: p for p in snapshot["placements"]},
                             acknowledged_state(b, project, "placements"))
            self.assertEqual(said(objects[card_id]["content"]), "We ship on Monday.")
            self.assertEqual(said(objects[risks]["content"]), "The venue.")
            [question] = [o for o in objects.values() if o["content"]["type"] == "question"]
            self.assertEqual(question["content"]["answer"]["option"], "Monday")
            self.assertEqual({p["object"]: p["geometry"]["x"] for p in snapshot["placements"]
                              if p["object"] == card_id}, {card_id: placement["geometry"]["x"]})
            self.assertEqual({i["kind"]: i["status"] for i in snapshot["intents"]},
                             {"answer": "delivered", "ask": "delivered"})
            self.assertEqual([b["session"] for b in snapshot["bindings"]], [session])
            # The session is filed in its project again.
            [record] = [s for s in welcome["sessions"] if s["id"] == session]
            self.assertEqual((record["origin"], record["projects"]), (folder, [project]))

            # The agent's next call works, and every canvas client sees it.
            d, = await people(again, 1)
            after = agent.run("workspace_show", kind="text", label="After", text="Still here.", canvas="obj_plan")
            after_id = json.loads(after["text"])["object_id"]
            for person in (c, d):
                await person.until(applied_object(object_id=after_id))
            for person in (a, b, c, d):
                await person.close()

        asyncio.run(asyncio.wait_for(scenario(), 120))


class OverTheHostsAddress(Together, unittest.TestCase):
    """The agent's tools reach the host through its /mcp address, with the
    host's token as the bearer."""

    def test_an_agent_and_two_people(self):
        home = tempfile.mkdtemp(prefix="agents-mcp-", dir=WORK)
        host = Host(CORVANE, home, token=TOKEN, env={"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}"})
        self.addCleanup(host.stop)

        async def scenario():
            a, b = await people(host)
            await a.send({"type": "create_project", "name": "Scenario", "folder": home})
            project = (await a.until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]
            agent = ToolAgent("http", host.base + "/mcp", home, env=agent_env(host, project))
            self.addCleanup(agent.stop)
            # The session of the endpoint's transport; the host finds the
            # project the agent works in by the binding of that session.
            session = "ses_mcp_" + agent.ready["ready"]["transport"]
            await bind(a, project, "obj_plan", "bnd_plan", session)
            await self.shows_asks_and_hears(agent, session, project, "obj_plan", "bnd_plan", [a, b])
            started = await session_heard(b, "tool-agent")
            self.assertEqual(started["id"], session)
            for person in (a, b):
                await person.close()

        asyncio.run(asyncio.wait_for(scenario(), 120))


class AcpLog:
    """What the scripted ACP agent wrote to its log, one JSON record a line."""

    def __init__(self, path):
        self.path = path

    def records(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.strip()]

    async def until(self, test, limit=WAIT, after=0):
        """The first record (from the `after`th on) that passes `test`, waiting up to `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for record in self.records()[after:]:
                if test(record):
                    return record
            await asyncio.sleep(0.05)
        raise AssertionError(f"not in the agent's log within {limit} s: {self.records()}")


def said_to_agent(tool, **arguments):
    """A person's words that the scripted agent takes as one tool call."""
    return f"call {tool} {json.dumps(arguments)}"


def scripted_agent_here(home):
    """The host's environment in which the ACP bridge starts the scripted
    agent as `codex-acp`, and the agent's log."""
    programs = os.path.join(home, "bin")
    os.makedirs(programs)
    launcher = os.path.join(programs, "codex-acp")
    with open(launcher, "w") as f:
        f.write(f"#!/bin/sh\nexec node {os.path.join(PEER, 'acp_agent.mjs')} \"$@\"\n")
    os.chmod(launcher, 0o755)
    log = AcpLog(os.path.join(home, "agent.log"))
    return {"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}", "ACP_AGENT_LOG": log.path,
            "CORVANE_SPAWN_ROOT": os.path.join(home, "canvases"), "PATH": programs + ":" + os.environ["PATH"]}, log


def host_with_the_scripted_agent(test, prefix, **extra):
    """`corvane serve` whose ACP bridge starts the scripted agent (with `extra`
    in the host's environment), over a home of its own with a project folder
    in it, stopped when the test ends: the home, the folder, the environment,
    the agent's log and the host."""
    home = tempfile.mkdtemp(prefix=prefix, dir=WORK)
    folder = os.path.join(home, "project")
    os.makedirs(folder)
    environment, log = scripted_agent_here(home)
    environment.update(extra)
    host = Host(CORVANE, home, token=TOKEN, env=environment)
    test.addCleanup(host.stop)
    return home, folder, environment, log, host


async def new_project(person, folder):
    """A project of the folder, made by a person; its id."""
    await person.send({"type": "create_project", "name": "Scenario", "folder": folder})
    return (await person.until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]


async def started_from_the_canvas(person, project, canvas, binding):
    """A session of the scripted agent started through the ACP bridge for a
    new canvas bound to no session yet; the session its binding takes."""
    await bind(person, project, canvas, binding)
    return await start_again(person, project, canvas, binding)


async def start_again(person, project, canvas, binding, before=None):
    """The canvas's session started through the ACP bridge; the session its
    binding takes (another than `before`)."""
    await person.send({"type": "spawn_session", "project": project, "canvas": canvas, "runtime": "codex",
                       "bridge": "acp"})
    attached = await person.until(lambda m: m["type"] == "applied" and any(
        x["id"] == binding and x.get("session") not in (None, before) for x in m["delta"].get("bindings", [])))
    return next(x["session"] for x in attached["delta"]["bindings"] if x["id"] == binding)


def spoken(project, canvas, binding, text, **more):
    """A person's words to the agent of the canvas."""
    return {"type": "submit_intent", "project": project, "canvas": canvas, "binding": binding, "ops": [],
            "references": [], "wanted": [], "payload": {"type": "ask", "text": text}, **more}


class ThroughTheBridge(unittest.TestCase):
    """A session started from the canvas through the ACP bridge of
    `corvane serve`, with the scripted ACP agent as `codex-acp` on the PATH;
    its tools reach the host through the `corvane mcp` the bridge names."""

    def test_a_session_started_from_the_canvas(self):
        home, folder, environment, log, host = host_with_the_scripted_agent(self, "agents-acp-")

        async def scenario():
            a, b = await people(host)
            welcome = a.heard[0]
            self.assertIn("acp", [bridge["name"] for bridge in welcome["bridges"]])
            project = await new_project(a, folder)
            # 1. A person starts a session on the canvas; the binding takes it.
            session = await started_from_the_canvas(a, project, "obj_plan", "bnd_plan")
            tools = (await log.until(lambda r: "tools" in r))["tools"]
            self.assertIn("workspace_show", tools)

            async def say(text, **more):
                await a.send(spoken(project, "obj_plan", "bnd_plan", text, **more))

            # The person's words reach the idle agent as its prompt; it shows a card.
            await say(said_to_agent("workspace_show", kind="text", label="Launch", text="We ship on Friday.",
                                    canvas="obj_plan"))
            shown = await log.until(lambda r: r.get("called") == "workspace_show")
            card_id = json.loads(shown["text"])["object_id"]
            for person in (a, b):
                applied = await person.until(applied_object(object_id=card_id))
                card = object_in(applied, lambda o: o["id"] == card_id)
                self.assertEqual(card["provenance"]["actor"]["session"], session)
            [placement] = [p for p in applied["delta"]["placements"] if p["object"] == card_id]

            # 2. The agent asks; while it waits, 3. the person moves the card and
            # changes its words, then answers: the long poll returns the answer,
            # and the move comes with it, in that tool result.
            await say(said_to_agent("workspace_ask", prompt="Which day do we ship?", options=["Friday", "Monday"],
                                    wait_seconds=20))
            question = object_in(await a.until(applied_object(kind="question")),
                                 lambda o: o["content"]["type"] == "question")
            await say("Moved it and put the new day in.", ops=[
                {"op": "move_placement", "id": placement["id"],
                 "geometry": dict(placement["geometry"], x=placement["geometry"]["x"] + 200)},
                {"op": "update_object", "id": card_id, "content": text_content("We ship on Monday.")}],
                references=[card_id])
            await a.send(answer(project, question["id"], "Monday"))
            asked = await log.until(lambda r: r.get("called") == "workspace_ask")
            self.assertEqual(json.loads(asked["text"].split("\n\n")[0])["option"], "Monday")
            self.assertIn("said: Moved it and put the new day in.", asked["text"])
            self.assertIn(f'selected: {card_id} "Launch" (text)', asked["text"])

            # 4. A turn of the agent's, reverted from the canvas, its card restored.
            await say(said_to_agent("workspace_show", kind="text", label="Risks", text="The venue.", canvas="obj_plan")
                      + "\n" + said_to_agent("workspace_update", object_id=card_id, text="We ship on Tuesday."))
            risks = json.loads((await log.until(lambda r: r.get("called") == "workspace_show"
                                                and r["text"] != shown["text"]))["text"])["object_id"]
            made = await b.until(applied_object(object_id=risks))
            await b.until(lambda m: m["type"] == "applied" and any(
                o["id"] == card_id and said(o["content"]) == "We ship on Tuesday." for o in m["delta"]["objects"]))
            # The turn's end, as the bridge reports it, after its changes.
            await b.until(lambda m: m["type"] == "session_updated" and m["session"]["id"] == session
                          and not m["session"]["in_turn"], after=len(b.heard))
            await a.send({"type": "revert_turn", "project": project, "session": session})
            reverted = await b.until(lambda m: m["type"] == "applied"
                                     and m.get("cause", {}).get("verb") == "revert_turn")
            self.assertIn(risks, reverted["delta"]["removed_objects"])
            await a.send({"type": "restore", "project": project, "object": risks, "as_of": made["seq"]})
            await b.until(lambda m: m["type"] == "applied" and m.get("cause", {}).get("verb") == "restore")

            # 5. The host is killed and started again over the same data: it
            # has everything acknowledged, and the canvas's session started
            # again works on.
            host.kill()
            again = Host(CORVANE, home, token=TOKEN, env=environment, data_dir=host.data_dir, port=host.port)
            self.addCleanup(again.stop)
            c, = await people(again, 1)
            [snapshot] = [s for s in c.heard[0]["snapshots"] if s["project"] == project]
            self.assertEqual({o["id"]: o for o in snapshot["objects"]}, acknowledged_state(b, project, "objects"))
            # The session of before is gone with the host; the canvas starts
            # another, which its binding takes, and the agent works on.
            later = await start_again(c, project, "obj_plan", "bnd_plan", before=session)
            await c.send(spoken(project, "obj_plan", "bnd_plan", said_to_agent(
                "workspace_show", kind="text", label="After", text="Still here.", canvas="obj_plan")))
            after = object_in(await c.until(lambda m: applied_object(kind="text")(m) and any(
                o["label"] == "After" for o in m["delta"]["objects"])), lambda o: o["label"] == "After")
            self.assertEqual(after["provenance"]["actor"]["session"], later)
            for person in (a, b, c):
                await person.close()

        asyncio.run(asyncio.wait_for(scenario(), 120))


def kill_left(pids):
    for pid in pids:
        if not gone(pid):
            os.kill(pid, 9)


def running(record):
    return record["connected"], record["in_turn"]


async def ledger_holds(data_dir, wanted, limit=WAIT):
    """Waits up to `limit` seconds until the session ledger on the disk shows
    each session of `wanted` connected and in a turn as given."""
    deadline = time.monotonic() + limit
    path = os.path.join(data_dir, "sessions.json")
    while True:
        try:
            with open(path) as f:
                held = json.load(f)["sessions"]
            if all(s in held and running(held[s]) == state for s, state in wanted.items()):
                return
        except (OSError, ValueError, KeyError):
            held = None
        if time.monotonic() > deadline:
            raise AssertionError(f"the ledger did not come to hold {wanted} within {limit} s: {held}")
        await asyncio.sleep(0.05)


class AgentsThatNameTheirSessionsAlike(unittest.TestCase):
    """The scripted agent gives every session it opens the same id. Started
    through the ACP bridge for two canvases, both agents run on, and each is
    told its own canvas's words and only those."""

    def test_each_canvas_speaks_to_its_own_agent(self):
        _, folder, _, log, host = host_with_the_scripted_agent(self, "agents-alike-")

        async def scenario():
            a, = await people(host, 1)
            project = await new_project(a, folder)
            canvases = []
            for n in range(2):
                before = len(log.records())
                session = await started_from_the_canvas(a, project, f"obj_plan{n}", f"bnd_plan{n}")
                agent = await log.until(lambda r: "tools" in r, after=before)
                self.addCleanup(kill_left, [agent["pid"], agent["tools_pid"]])
                canvases.append((f"obj_plan{n}", f"bnd_plan{n}", session, agent["pid"]))
            self.assertNotEqual(canvases[0][2], canvases[1][2])
            for canvas, binding, session, pid in canvases:
                words = f"words typed on {canvas}"
                await a.send(spoken(project, canvas, binding, words))
                heard = await log.until(lambda r: words in r.get("prompt", ""))
                self.assertEqual(heard["pid"], pid, f"the agent that heard the words of {canvas}")
            self.assertEqual([r["pid"] for r in log.records() if "prompt" in r], [pid for *_, pid in canvases])
            self.assertEqual([gone(pid) for *_, pid in canvases], [False, False], "both agents run")
            await a.close()

        asyncio.run(asyncio.wait_for(scenario(), 120))


class SessionsAfterARestart(unittest.TestCase):
    """A session whose transport ended with the host's process, killed or
    stopped, is not shown connected or in a turn once the host starts again
    over the same data: not in the ledger, not in the greeting's sessions,
    not in the projects' snapshots."""

    def assert_ended(self, again, session, project):
        async def greeted():
            c, = await people(again, 1)
            welcome = c.heard[0]
            [record] = [s for s in welcome["sessions"] if s["id"] == session]
            [snapshot] = [s for s in welcome["snapshots"] if s["project"] == project]
            [recorded] = [s for s in snapshot["sessions"] if s["id"] == session]
            await c.close()
            return record, recorded
        record, recorded = asyncio.run(asyncio.wait_for(greeted(), 60))
        self.assertEqual(running(record), (False, False), "the greeting's sessions")
        self.assertEqual(running(recorded), (False, False), "the project's snapshot")
        self.assertEqual(record.get("state"), None)
        # What the ledger writer was handed is on the disk once the host stopped.
        self.assertEqual(again.stop(), 0)
        with open(os.path.join(again.data_dir, "sessions.json")) as f:
            self.assertEqual(running(json.load(f)["sessions"][session]), (False, False), "the ledger on disk")

    def test_a_session_over_the_hosts_address(self):
        for how in ("killed", "stopped"):
            with self.subTest(how):
                home = tempfile.mkdtemp(prefix="restart-mcp-", dir=WORK)
                environment = {"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}"}
                host = Host(CORVANE, home, token=TOKEN, env=environment)
                self.addCleanup(host.stop)

                async def scenario():
                    a, = await people(host, 1)
                    # The first run's project, the host's only one: the session's
                    # start is recorded in it.
                    [project] = a.heard[0]["projects"]
                    agent = ToolAgent("http", host.base + "/mcp", home, env=agent_env(host, project))
                    self.addCleanup(agent.stop)
                    session = "ses_mcp_" + agent.ready["ready"]["transport"]
                    await bind(a, project, "obj_plan", "bnd_plan", session)
                    agent.run("workspace_read")
                    turn(host, session, project, "turn_started")
                    await a.until(lambda m: m["type"] == "session_updated" and m["session"]["id"] == session
                                  and running(m["session"]) == (True, True))
                    await a.close()
                    # The client is gone without a word; its session stays open on the host.
                    agent.process.kill()
                    agent.process.stdin.close()
                    return session, project
                session, project = asyncio.run(asyncio.wait_for(scenario(), 120))
                if how == "killed":
                    host.kill()
                else:
                    self.assertEqual(host.stop(), 0)
                again = Host(CORVANE, home, token=TOKEN, env=environment, data_dir=host.data_dir, port=host.port)
                self.addCleanup(again.stop)
                self.assert_ended(again, session, project)

    def test_a_bridged_session_whose_agent_died_with_the_host(self):
        home, folder, environment, log, host = host_with_the_scripted_agent(self, "restart-acp-")

        async def scenario():
            a, = await people(host, 1)
            project = await new_project(a, folder)
            session = await started_from_the_canvas(a, project, "obj_plan", "bnd_plan")
            started = await log.until(lambda r: "tools" in r)
            self.addCleanup(kill_left, [started["pid"], started["tools_pid"]])
            # A turn that waits for a person's answer: the agent is in it when the host dies.
            await a.send(spoken(project, "obj_plan", "bnd_plan", said_to_agent(
                "workspace_ask", prompt="Which day?", options=["Friday", "Monday"], wait_seconds=20)))
            await a.until(lambda m: m["type"] == "session_updated" and m["session"]["id"] == session
                          and running(m["session"]) == (True, True))
            await a.close()
            return session, project
        session, project = asyncio.run(asyncio.wait_for(scenario(), 120))
        host.kill()
        again = Host(CORVANE, home, token=TOKEN, env=environment, data_dir=host.data_dir, port=host.port)
        self.addCleanup(again.stop)
        self.assert_ended(again, session, project)

    def test_a_claude_record_tied_to_a_bridged_session_by_its_hooks(self):
        # A Claude agent started through the bridge reports itself through its
        # hooks too (the real `corvane hook`), under its own id, from the folder
        # the start made: that record ends with the bridged session. A Claude a
        # person runs in a terminal of their own, in the project's folder, is
        # not the host's to end: its record stays as its hooks left it.
        home, folder, environment, log, host = host_with_the_scripted_agent(self, "restart-hooked-")
        bridged, own = "0b3f6c1e-5a52-4c1e-9a0e-7f2d8c4b1a93", "5d0e2a77-1c4b-4f0e-8b6a-2e9c3f7a4d15"

        def hook(event, session, cwd, project):
            payload = json.dumps({"session_id": session, "cwd": cwd, "source": "startup", "prompt": "go on"})
            env = {k: v for k, v in agent_env(host, project, HOME=home).items() if not k.startswith("CLAUDE_")}
            ran = subprocess.run([CORVANE, "hook", event, "--runtime", "claude", "--data-dir", host.data_dir],
                                 input=payload, capture_output=True, text=True, timeout=30, cwd=cwd, env=env)
            self.assertEqual(ran.returncode, 0, ran.stderr)

        async def scenario():
            a, = await people(host, 1)
            project = await new_project(a, folder)
            session = await started_from_the_canvas(a, project, "obj_plan", "bnd_plan")
            started = await log.until(lambda r: "tools" in r)
            self.addCleanup(kill_left, [started["pid"], started["tools_pid"]])
            origin = (await a.until(lambda m: m["type"] == "session_updated" and m["session"]["id"] == session
                                    and m["session"].get("origin")))["session"]["origin"]
            self.assertNotEqual(os.path.realpath(origin), os.path.realpath(folder))
            for claude, cwd in ((bridged, origin), (own, folder)):
                hook("SessionStart", claude, cwd, project)
                hook("UserPromptSubmit", claude, cwd, project)
                await a.until(lambda m: m["type"] == "session_updated" and m["session"]["id"] == claude
                              and running(m["session"]) == (True, True))
            # The ledger is written after the change was told: the kill comes
            # once the disk holds both records in their turns.
            await ledger_holds(host.data_dir, {bridged: (True, True), own: (True, True)})
            await a.close()
            return session, project
        session, project = asyncio.run(asyncio.wait_for(scenario(), 120))
        host.kill()
        again = Host(CORVANE, home, token=TOKEN, env=environment, data_dir=host.data_dir, port=host.port)
        self.addCleanup(again.stop)

        async def greeted():
            c, = await people(again, 1)
            records = {s["id"]: running(s) for s in c.heard[0]["sessions"]}
            await c.close()
            return records
        records = asyncio.run(asyncio.wait_for(greeted(), 60))
        self.assertEqual((records[session], records[own]), ((False, False), (True, True)))
        self.assert_ended(again, bridged, project)


class AgentsEndWithTheHost(unittest.TestCase):
    """An agent that ignores the end of its input, started from the canvas
    through the ACP bridge of `corvane serve`, ends with the host when the host
    is killed, and so does the tool server the agent started."""

    def test_a_killed_host_leaves_no_agent_behind(self):
        _, folder, _, log, host = host_with_the_scripted_agent(self, "agents-stay-", ACP_AGENT_STAYS="1")

        async def scenario():
            a, = await people(host, 1)
            project = await new_project(a, folder)
            await started_from_the_canvas(a, project, "obj_plan", "bnd_plan")
            started = await log.until(lambda r: "tools" in r)
            await a.close()
            return [started["pid"], started["tools_pid"]]
        pids = asyncio.run(asyncio.wait_for(scenario(), 120))
        self.addCleanup(kill_left, pids)
        self.assertFalse(any(gone(pid) for pid in pids), "the agent and its tool server run")
        host.kill()
        deadline = time.monotonic() + WAIT
        while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([gone(pid) for pid in pids], [True, True], "the agent, then its tool server")


def kill_by_program(top, program):
    """SIGKILL to every process that runs the program file `program`, of `top`
    and what runs below it, as `killall -9 PROGRAM` would do there without
    reaching the rest of the machine."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, left = [], [top]
    while left:
        pid = left.pop()
        tree.append(pid)
        left += children.get(pid, [])
    for pid in tree:
        try:
            if os.readlink(f"/proc/{pid}/exe") == program:
                os.kill(pid, 9)
        except OSError:
            pass


class WhatAgentsStartEndsWithTheHost(unittest.TestCase):
    """What an agent started, in a session of its own and deaf to SIGTERM,
    SIGHUP and the end of its input, ends within two seconds of the host's
    end, with the agent: when the host is killed, when every process that
    runs the host's program file is killed, and when it stops."""

    def test_killed_or_stopped(self):
        for how in ("killed", "killed_by_program", "stopped"):
            with self.subTest(how):
                _, folder, _, log, host = host_with_the_scripted_agent(self, f"agents-grandchild-{how}-",
                                                                       ACP_AGENT_GRANDCHILD="1")

                async def scenario():
                    a, = await people(host, 1)
                    project = await new_project(a, folder)
                    await started_from_the_canvas(a, project, "obj_plan", "bnd_plan")
                    started = await log.until(lambda r: "tools" in r)
                    grandchild = await log.until(lambda r: "grandchild" in r)
                    await a.close()
                    return [started["pid"], started["tools_pid"], grandchild["grandchild"]]
                pids = asyncio.run(asyncio.wait_for(scenario(), 120))
                self.addCleanup(kill_left, pids)
                self.assertEqual([gone(pid) for pid in pids], [False, False, False], "all three run")
                if how == "killed":
                    host.kill()
                elif how == "killed_by_program":
                    kill_by_program(host.process.pid, os.readlink(f"/proc/{host.process.pid}/exe"))
                    host.process.wait(timeout=10)
                else:
                    self.assertEqual(host.stop(), 0)
                deadline = time.monotonic() + 2
                while not all(gone(pid) for pid in pids) and time.monotonic() < deadline:
                    time.sleep(0.05)
                listed = subprocess.run(["ps", "-o", "pid=", "-p", ",".join(map(str, pids))],
                                        capture_output=True, text=True).stdout.split()
                self.assertEqual([pid for pid in pids if str(pid) in listed and not gone(pid)], [],
                                 "the agent, its tool server and its own program, two seconds after the host's end")


if __name__ == "__main__":
    unittest.main(argv=[__import__("sys").argv[0], "-v"])
