#!/usr/bin/python3
"""ACP agents started from a canvas through the real `corvane serve`.

The fake agent (acp_peer/fake_agent.mjs, written with the protocol's SDK) is
`codex-acp` on the PATH of a host that binds port 0. A canvas client
(python3-websockets) binds a canvas and starts codex there through the ACP
bridge; the session's start and its turns arrive as session updates on /ws,
an intent the person submits reaches the agent as its next prompt, and the
agent's permission request comes to the canvas as a question through the
port the host took. Stopping the host stops every agent it started: no agent
process survives it. Every wait is bounded; the host is stopped by the test.

Usage: acp_serve_test.py CORVANE"""
import asyncio
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "host", "tests",
                                "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

CORVANE = sys.argv[1]
SOURCE = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
FAKE_AGENT = os.path.join(SOURCE, "bridge-acp/tests/acp_peer/fake_agent.mjs")
TOKEN = "tok-acp-serve"
WAIT = 30
ANSWERED_AT = "2026-03-01T10:00:00.000Z"


def agents_of(log):
    """The pids of the live fake agents that keep their log at `log`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if FAKE_AGENT.encode() not in f.read():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if b"FAKE_ACP_LOG=" + log.encode() in environ and state != "Z":
            found.append(int(entry))
    return found


def outcomes(log):
    """What the fake agent's permission requests were answered, in order."""
    with open(log) as f:
        return [record["outcome"] for record in map(json.loads, f) if "outcome" in record]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def prompts(log):
    """The texts of the prompts the fake agent received, in order."""
    out = []
    if not os.path.exists(log):
        return out
    with open(log) as f:
        for line in f:
            received = json.loads(line).get("received", {})
            if received.get("method") == "session/prompt":
                out.append("".join(block.get("text", "") for block in received["params"]["prompt"]))
    return out


class Canvas:
    def __init__(self, socket):
        self.socket, self.seen = socket, []

    async def send(self, message):
        await self.socket.send(json.dumps(message))

    async def until(self, test, limit=WAIT):
        for message in self.seen:
            if test(message):
                return message
        async with asyncio.timeout(limit):
            while True:
                message = json.loads(await self.socket.recv())
                self.seen.append(message)
                if test(message):
                    return message


def update(session_id, holds=lambda info: True):
    return lambda m: m["type"] == "session_updated" and m["session"]["id"] == session_id and holds(m["session"])


class AcpAgentsOnACanvas(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvane-acp-serve-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        agent = os.path.join(self.bin, "codex-acp")
        with open(agent, "w") as f:
            f.write(f'#!/bin/sh\nexec node "{FAKE_AGENT}" "$@"\n')
        os.chmod(agent, 0o755)
        self.folder = os.path.join(self.home, "project")
        os.makedirs(self.folder)
        self.log = os.path.join(self.home, "agent.log")

    def host(self, prefix=()):
        env = host_process.environment(self.home, log="warn", drop=("CORVANE_", "CODEX_", "CLAUDE_", "TAVIX_"),
                                       PATH=f"{self.bin}:/usr/bin:/bin", FAKE_ACP_SCENE="permission",
                                       FAKE_ACP_LOG=self.log, FAKE_ACP_HELPER="1",
                                       CORVANE_SPAWN_ROOT=os.path.join(self.home, "canvases"),
                                       CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}")
        # Port 0: the host takes one, and the bridge's agents reach it through the one it took.
        return host_process.Host(CORVANE, self.home, prefix=prefix, port=0, data_dir=os.path.join(self.home, "data"),
                                 token=TOKEN, env=env, name="host", ready=host_process.healthy(), stop_within=20)

    def test_a_canvas_starts_an_agent_prompts_it_and_the_host_stops_it(self):
        host = self.host()
        self.addCleanup(host.stop)
        session = asyncio.run(self.scenario(host))

        # While the host runs, its agent does, with a process of its own;
        # once the host has stopped, neither is left.
        with open(self.log) as f:
            records = [json.loads(line) for line in f]
        [helper] = [r["helper"] for r in records if "helper" in r]
        self.assertEqual(len(agents_of(self.log)), 1)
        self.assertTrue(alive(helper))
        stopped = host.stop()
        with open(host.err_path) as err:
            self.assertEqual(stopped, 0, err.read())
        deadline = time.monotonic() + 5
        while (agents_of(self.log) or alive(helper)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(agents_of(self.log), [], "an agent outlived the host")
        self.assertFalse(alive(helper), "a process of the agent's outlived the host")
        self.assertEqual([r for r in records if "invalid" in r], [])
        # The agent's tool server is told the session; the agent itself is not.
        [opened] = [r["received"]["params"] for r in records
                    if r.get("received", {}).get("method") == "session/new"]
        self.assertEqual(opened["mcpServers"][0]["env"][-1], {"name": "CORVANE_SESSION", "value": session})
        self.assertEqual(opened["mcpServers"][0]["args"], ["mcp"])

    def test_through_the_loader_the_agents_tool_server_is_the_program(self):
        """A host run as `ld-linux… corvane serve`, where the system names the loader as the running program,
        tells its agents to run the program as their tool server, not the loader."""
        host = self.host(prefix=(host_process.loader_of(CORVANE),))
        self.addCleanup(host.stop)

        async def start():
            async with websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None) as ws:
                await self.start_agent(Canvas(ws))

        asyncio.run(start())
        with open(self.log) as f:
            [opened] = [r["received"]["params"] for r in map(json.loads, f)
                        if r.get("received", {}).get("method") == "session/new"]
        self.assertEqual(opened["mcpServers"][0]["command"], os.path.realpath(CORVANE))
        self.assertEqual(host.stop(), 0)

    async def start_agent(self, canvas):
        """Makes a project with a bound canvas and starts codex there through the ACP bridge, until its
        session is connected; the project and the session."""
        await canvas.send({"type": "hello", "protocol_version": "0", "token": TOKEN})
        welcome = await canvas.until(lambda m: m["type"] == "welcome")
        self.assertIn({"name": "acp", "available": True, "terminal": False}, welcome["bridges"])

        await canvas.send({"type": "create_project", "name": "Echoes", "folder": self.folder})
        project = (await canvas.until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]
        await canvas.send({"type": "apply_ops", "project": project, "ops": [
            {"op": "create_object", "id": "obj_echo", "label": "Echo", "content": {"type": "canvas"},
             "placement": {"id": "plc_echo"}},
            {"op": "bind_agent", "id": "bnd_echo", "canvas": "obj_echo"}]})
        await canvas.until(lambda m: m["type"] == "applied" and m["project"] == project)

        # The canvas starts codex through the ACP bridge: the agent's session opens.
        await canvas.send({"type": "spawn_session", "project": project, "canvas": "obj_echo",
                           "runtime": "codex", "bridge": "acp"})
        started = await canvas.until(lambda m: m["type"] == "error" or (
            m["type"] == "session_updated" and m["session"]["id"].startswith("ses_acp_")))
        self.assertEqual(started["type"], "session_updated", started)
        session = started["session"]["id"]
        self.assertRegex(session, r"^ses_acp_[a-z0-9]{12}$")
        await canvas.until(update(session, lambda info: info["connected"]))
        return project, session

    async def scenario(self, host):
        async with websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None) as ws:
            canvas = Canvas(ws)
            project, session = await self.start_agent(canvas)

            # The person's intent reaches the agent as its next prompt; the
            # agent's turn arrives as the session's updates.
            await canvas.send({"type": "submit_intent", "project": project, "canvas": "obj_echo",
                               "binding": "bnd_echo", "ops": [], "references": [], "wanted": [],
                               "payload": {"type": "ask", "text": "say something back"}})
            await canvas.until(update(session, lambda info: info["in_turn"]))
            await canvas.until(update(session, lambda info: not info["in_turn"]))
            said = prompts(self.log)
            self.assertEqual(len(said), 1, said)
            self.assertIn("say something back", said[0])
            await canvas.until(lambda m: m["type"] == "intent_updated" and m["intent"]["status"] == "delivered")

            # The agent's permission request reaches the canvas as a question,
            # through the address the host took; the person's answer reaches
            # the agent.
            await canvas.send({"type": "submit_intent", "project": project, "canvas": "obj_echo",
                               "binding": "bnd_echo", "ops": [], "references": [], "wanted": [],
                               "payload": {"type": "ask", "text": "permission please"}})
            applied = await canvas.until(lambda m: m["type"] == "applied" and any(
                o["content"]["type"] == "question" for o in m["delta"]["objects"]))
            question = next(o for o in applied["delta"]["objects"] if o["content"]["type"] == "question")
            self.assertEqual((question["content"]["prompt"], question["content"]["options"]),
                             ("Run ls", ["Allow", "Reject", "Allow"]))
            await canvas.send({"type": "apply_ops", "project": project, "ops": [
                {"op": "answer_question", "id": question["id"],
                 "answer": {"option": "Reject", "object": None, "text": None, "answered_at": ANSWERED_AT}}]})
            deadline = time.monotonic() + WAIT
            while not outcomes(self.log) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(outcomes(self.log), [{"outcome": "selected", "optionId": "reject"}])
            return session


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
