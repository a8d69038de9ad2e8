#!/usr/bin/python3
"""A permission request of an ACP agent relayed through the real `corvane serve`.

The fake agent (acp_peer/fake_agent.mjs, written with the protocol's SDK) runs
in a session of corvane_acp_test_session beside the host, whose token needs
percent-encoding. A canvas client (python3-websockets) binds a canvas to the
session, queues an intent of its own while the agent's question stands, then
answers the question: the agent gets the chosen option, the answer's intent is
the relay's, and the intent queued in between stays pending, to be handed over
afterwards as the session's next prompt. Every wait is bounded; the host and
the session are stopped by the test.

Usage: relay_serve_test.py CORVANE ACP_TEST_SESSION"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "host", "tests",
                                "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

CORVANE, SESSION_PROGRAM = sys.argv[1], sys.argv[2]
TOKEN = "tok+/=?&secret"
SESSION = "ses_acp_relay0serve1"
ANSWERED_AT = "2026-03-01T10:00:00.000Z"


class Host(host_process.Host):
    def __init__(self, home):
        env = host_process.environment(home, log="warn", CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}")
        super().__init__(CORVANE, home, data_dir=os.path.join(home, "data"), token=TOKEN, env=env, name="host",
                         ready=host_process.healthy())

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())


class Session:
    """corvane_acp_test_session: its events and answers arrive as JSON lines."""

    def __init__(self, host, project, folder, scene):
        env = dict(os.environ, CORVANE_TOKEN=TOKEN, CORVANE_LOG="corvane_bridge_acp=debug")
        self.err_path = os.path.join(folder, "session.err")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen([SESSION_PROGRAM, host.base, SESSION, project, folder, scene],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                        env=env, text=True)
        self.lines, self.lock = [], threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(json.loads(line))
                self.lock.notify_all()

    def until(self, test, limit=30):
        deadline = time.monotonic() + limit
        with self.lock:
            while True:
                for line in self.lines:
                    if test(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"not seen within {limit} s; seen: {self.lines}")
                self.lock.wait(left)

    def words(self):
        with self.lock:
            return [line["word"] for line in self.lines if "word" in line]

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("stop")
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(timeout=10)
        self.err.close()


class Canvas:
    def __init__(self, socket):
        self.socket, self.seen = socket, []

    async def until(self, test, limit=30):
        for message in self.seen:
            if test(message):
                return message
        async with asyncio.timeout(limit):
            while True:
                message = json.loads(await self.socket.recv())
                self.seen.append(message)
                if test(message):
                    return message

    def intent_statuses(self):
        statuses = {}
        for message in self.seen:
            if message["type"] == "intent_updated":
                intent = message["intent"]
                statuses[intent["id"]] = (intent["kind"], intent["status"])
        return statuses


class RelayThroughServe(unittest.TestCase):
    def test_a_permission_answered_on_the_canvas(self):
        home = tempfile.mkdtemp(prefix="corvane-acp-relay-")
        self.addCleanup(shutil.rmtree, home, True)
        host = Host(home)
        self.addCleanup(host.stop)
        asyncio.run(self.scenario(host, home))

    async def scenario(self, host, home):
        async with websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None) as ws:
            canvas = Canvas(ws)
            await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
            welcome = await canvas.until(lambda m: m["type"] == "welcome")
            project = welcome["snapshots"][0]["project"]
            await ws.send(json.dumps({"type": "apply_ops", "project": project, "ops": [
                {"op": "create_object", "id": "obj_acp", "label": "Agent", "content": {"type": "canvas"},
                 "placement": {"id": "plc_acp"}},
                {"op": "bind_agent", "id": "bnd_acp", "canvas": "obj_acp", "session": SESSION}]}))
            await canvas.until(lambda m: m["type"] == "applied" and any(
                b["id"] == "bnd_acp" for b in m["delta"]["bindings"]))

            folder = os.path.join(home, "agent")
            os.makedirs(folder)
            session = Session(host, project, folder, "permission")
            self.addCleanup(session.stop)
            session.until(lambda line: "started" in line or "refused" in line)
            session.send("deliver " + json.dumps("permission please"))
            self.assertEqual(session.until(lambda line: "delivered" in line), {"delivered": True})

            # The agent's question arrives on the canvas.
            applied = await canvas.until(lambda m: m["type"] == "applied" and any(
                o["content"]["type"] == "question" for o in m["delta"]["objects"]))
            question = next(o for o in applied["delta"]["objects"] if o["content"]["type"] == "question")
            self.assertEqual(question["content"]["prompt"], "Run ls")
            self.assertEqual(question["content"]["options"], ["Allow", "Reject", "Allow"])
            session.until(lambda line: line.get("word") == "blocked")

            # The person says something else first, then answers.
            await ws.send(json.dumps({"type": "submit_intent", "project": project, "canvas": "obj_acp",
                                      "binding": "bnd_acp", "ops": [], "references": [], "wanted": [],
                                      "payload": {"type": "ask", "text": "and look at this"}}))
            await canvas.until(lambda m: m["type"] == "intent_updated" and m["intent"]["kind"] == "ask")
            await ws.send(json.dumps({"type": "apply_ops", "project": project, "ops": [
                {"op": "answer_question", "id": question["id"],
                 "answer": {"option": "Allow", "object": None, "text": None, "answered_at": ANSWERED_AT}}]}))

            # The agent got the first option of that name, and its turn ended.
            ended = session.until(lambda line: line.get("word", "").startswith("turn_ended"))
            self.assertIn('{"outcome":"selected","optionId":"allow"}', ended["word"])
            with open(os.path.join(folder, "agent.log")) as log:
                records = [json.loads(line) for line in log]
            self.assertEqual([r["outcome"] for r in records if "outcome" in r],
                             [{"outcome": "selected", "optionId": "allow"}])
            self.assertEqual([r for r in records if "invalid" in r], [])

            # The answer's intent was the relay's; the other one is pending still.
            def settled():
                return sorted(canvas.intent_statuses().values()) == [("answer", "delivered"), ("ask", "pending")]
            async with asyncio.timeout(20):
                while not settled():
                    canvas.seen.append(json.loads(await ws.recv()))

            # Afterwards it is handed over as the session's next prompt, as the
            # hub hands pending intents to an idle session.
            session.until(lambda line: line.get("word") == "idle")
            hello = {"protocol_version": "0", "token": TOKEN, "session": SESSION, "runtime": "fake",
                     "project": project}
            batch = host.post("/v0/agent/intents/claim", {"hello": hello})
            self.assertEqual([i["kind"] for i in batch["intents"]], ["ask"])
            session.send("deliver " + json.dumps(batch["rendered"]))
            ended = session.until(lambda line: "and look at this" in line.get("word", ""))
            self.assertTrue(ended["word"].startswith("turn_ended"))
            self.assertEqual(host.post("/v0/agent/intents/ack", {"hello": hello, "claim": batch["claim"]}),
                             {"delivered": 1})

            session.stop()
            # No address or token in what the session logged.
            with open(session.err_path) as err:
                said = err.read()
            self.assertNotIn("secret", said)
            self.assertNotIn("http://", said)
            self.assertIn("the answer's intent was the relay's acknowledged=1 kept=1", said)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
