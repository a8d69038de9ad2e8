#!/usr/bin/python3
"""Waits for the person's answer on real host processes over a seeded data
directory: the answer long poll and `workspace_ask` through /mcp on the test
host's driven clock, which moves only when a test moves it, so a wait that
ends before then was ended by the change that answered it; and the threads of
the real `corvane serve` while many asks wait through /mcp. Canvas clients
are Python websockets; every wait is bounded; every host is stopped by the
test."""
import asyncio
import concurrent.futures
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import host_process
from canvas_test import Client
from host_process import environment, free_port

CORVANE, TEST_HOST, SEED = sys.argv[1:4]
del sys.argv[1:4]
WORK = tempfile.mkdtemp(prefix="corvane-answer-waits-")
WAIT = 20
ANSWERED_AT = "2026-03-01T10:00:00.000Z"
STANDS = ("the question stands above the human's composer in their conversation with you; "
          "the answer reaches you as workspace context when they give it")


class Host(host_process.Host):
    """`program` over a freshly seeded data directory, its tools speaking to prj_a."""

    def __init__(self, program, home, args=()):
        port = free_port()
        data = os.path.join(home, f"data-{port}")
        notes = os.path.join(home, "notes.md")
        with open(notes, "w") as f:
            f.write("# Notes\n")
        subprocess.run([SEED, data, notes], check=True, timeout=30)
        env = environment(home, log="warn", CORVANE_PROJECT="prj_a",
                          CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}")
        super().__init__(program, home, serve=program == CORVANE, port=port, data_dir=data, args=args, env=env)

    def get(self, path, timeout=WAIT):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def post(self, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            headers = {"content-type": "application/json"} if body is not None else {}
            connection.request("POST", path, json.dumps(body) if body is not None else None, headers)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def sleepers(self):
        return int(self.get("/test/clock/sleepers")[1])

    def advance(self, seconds):
        assert self.post(f"/test/clock/advance?seconds={seconds}")[0] == 200

    def threads(self):
        return len(os.listdir(f"/proc/{self.process.pid}/task"))


class Mcp:
    """One /mcp session; every request on a connection of its own, so that one
    may wait while others go."""

    def __init__(self, host):
        self.port, self.id, self.next = host.port, None, 1

    def post(self, message):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            headers = {"accept": "application/json, text/event-stream", "content-type": "application/json"}
            if self.id:
                headers["mcp-session-id"] = self.id
            connection.request("POST", "/mcp", json.dumps(message), headers)
            response = connection.getresponse()
            body = response.read()
            self.id = self.id or response.getheader("mcp-session-id")
            assert response.status in (200, 202), (response.status, body)
            return json.loads(body) if body else None
        finally:
            connection.close()

    def open(self):
        self.post({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "waits", "version": "1"}}})
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return self

    @property
    def session(self):
        return "ses_mcp_" + self.id

    def call(self, name, **arguments):
        self.next += 1
        answer = self.post({"jsonrpc": "2.0", "id": self.next, "method": "tools/call",
                            "params": {"name": name, "arguments": arguments}})
        assert "result" in answer, answer
        return json.loads(answer["result"]["content"][0]["text"])

    def close(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            connection.request("DELETE", "/mcp", headers={"mcp-session-id": self.id})
            connection.getresponse().read()
        finally:
            connection.close()


def hello(session):
    return {"protocol_version": "0", "session": session, "runtime": "claude", "project": "prj_a"}


def ask(host, session, question, prompt="Ready?"):
    body = {"hello": hello(session), "ask": {"prompt": prompt, "options": ["yes", "no"], "allow_free_text": True},
            "object": question}
    assert host.post("/v0/agent/ask", body)[0] == 200


def answer(question, option):
    """A person's answer, as the canvas sends it."""
    return {"type": "apply_ops", "project": "prj_a", "ops": [
        {"op": "answer_question", "id": question,
         "answer": {"option": option, "object": None, "text": None, "answered_at": ANSWERED_AT}}]}


async def asked(person, prompt):
    """The id of the question with `prompt` whose making the canvas client hears."""
    while True:
        message = await person.recv()
        if message["type"] != "applied":
            continue
        for made in message["delta"]["objects"]:
            if made["kind"] == "question" and made["content"].get("prompt") == prompt:
                return made["id"]


async def until(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "the condition never held"
        await asyncio.sleep(0.02)


def run(scenario):
    return asyncio.run(asyncio.wait_for(scenario(), 120))


class DrivenWaits(unittest.TestCase):
    """The test host on its driven clock, which no test moves unless it says so."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="driven-", dir=WORK)
        cls.host = Host(TEST_HOST, cls.home, args=["--driven-clock"])
        cls.calls = concurrent.futures.ThreadPoolExecutor(max_workers=4)

    @classmethod
    def tearDownClass(cls):
        cls.calls.shutdown(wait=False, cancel_futures=True)
        cls.host.stop()

    def waiting(self, call):
        """The call started on a thread of its own, once the host's clock counts one sleeper more."""
        before = self.host.sleepers()
        future = self.calls.submit(call)
        return future, lambda: self.host.sleepers() > before

    def test_an_answer_ends_the_wait_at_once(self):
        """The clock never moves: only the person's answer can end these waits."""
        host = self.host

        def poll():
            ask(host, "ses_poll", "obj_now")
            return host.get("/v0/agent/ask/obj_now/answer?timeout_ms=600000&session=ses_poll")

        async def scenario():
            person = await Client.open(host)
            await person.hello()
            # The answer long poll.
            future, sleeping = self.waiting(poll)
            await until(sleeping)
            await person.send(answer("obj_now", "yes"))
            status, body = await asyncio.wait_for(asyncio.wrap_future(future), WAIT)
            self.assertEqual((status, json.loads(body)), (200, {"object": "obj_now", "answered": True,
                                                                "option": "yes", "chose": None, "text": None}))
            # workspace_ask through /mcp, which waits inside the host.
            mcp = await asyncio.to_thread(lambda: Mcp(host).open())
            future, sleeping = self.waiting(lambda: mcp.call("workspace_ask", prompt="Ship it?",
                                                             options=["Friday", "Monday"], wait_seconds=3600))
            question = await asked(person, "Ship it?")
            await until(sleeping)
            await person.send(answer(question, "Monday"))
            result = await asyncio.wait_for(asyncio.wrap_future(future), WAIT)
            self.assertEqual(result, {"object_id": question, "answered": True, "option": "Monday",
                                      "chose_object_id": None, "text": None})
            await asyncio.to_thread(mcp.close)
            await person.close()
        run(scenario)

    def test_a_wait_that_runs_out(self):
        """The unanswered answers, once the clock passes each wait's end and not before."""
        host = self.host

        def poll():
            ask(host, "ses_late", "obj_late")
            return host.get("/v0/agent/ask/obj_late/answer?timeout_ms=5000&session=ses_late")

        async def scenario():
            person = await Client.open(host)
            await person.hello()
            future, sleeping = self.waiting(poll)
            await until(sleeping)
            await asyncio.to_thread(host.advance, 4)
            self.assertFalse(future.done(), "the poll ended before its time")
            await asyncio.to_thread(host.advance, 1)
            status, body = await asyncio.wait_for(asyncio.wrap_future(future), WAIT)
            self.assertEqual((status, json.loads(body)), (200, {"object": "obj_late", "answered": False,
                                                                "option": None, "chose": None, "text": None}))
            # Through /mcp a wait of an hour is 45 s.
            mcp = await asyncio.to_thread(lambda: Mcp(host).open())
            future, sleeping = self.waiting(lambda: mcp.call("workspace_ask", prompt="Later?", wait_seconds=3600))
            question = await asked(person, "Later?")
            await until(sleeping)
            await asyncio.to_thread(host.advance, 44)
            self.assertFalse(future.done(), "the ask ended before 45 s")
            await asyncio.to_thread(host.advance, 1)
            result = await asyncio.wait_for(asyncio.wrap_future(future), WAIT)
            self.assertEqual(result, {"object_id": question, "answered": False, "note": STANDS})
            await asyncio.to_thread(mcp.close)
            await person.close()
        run(scenario)

    def test_a_question_taken_away_ends_its_wait(self):
        """A question the person deletes while a poll waits is no question any more: 404 at once."""
        host = self.host

        def poll():
            ask(host, "ses_gone", "obj_gone")
            return host.get("/v0/agent/ask/obj_gone/answer?timeout_ms=600000&session=ses_gone")

        async def scenario():
            person = await Client.open(host)
            await person.hello()
            future, sleeping = self.waiting(poll)
            await until(sleeping)
            await person.send({"type": "apply_ops", "project": "prj_a",
                               "ops": [{"op": "delete_object", "id": "obj_gone"}]})
            status, body = await asyncio.wait_for(asyncio.wrap_future(future), WAIT)
            self.assertEqual((status, json.loads(body)), (404, {"error": "obj_gone is not a question object"}))
            await person.close()
        run(scenario)


class ManyWaits(unittest.TestCase):
    """The real `corvane serve`: asks waiting through /mcp hold no thread of the host each."""

    ASKS = 64

    def test_waiting_asks_hold_no_thread_each(self):
        home = tempfile.mkdtemp(prefix="many-", dir=WORK)
        host = Host(CORVANE, home)
        calls = concurrent.futures.ThreadPoolExecutor(max_workers=self.ASKS)
        try:
            async def scenario():
                person = await Client.open(host)
                await person.hello()
                sessions = await asyncio.to_thread(lambda: [Mcp(host).open() for _ in range(self.ASKS)])
                # One ask first, answered at once, starts what any ask starts.
                warm = await asyncio.to_thread(sessions[0].call, "workspace_ask", prompt="warm", wait_seconds=0)
                self.assertFalse(warm["answered"])
                before = host.threads()
                # One at a time, each waiting (its session blocked) before the next is asked.
                waits, questions = [], []
                for i, session in enumerate(sessions):
                    waits.append(calls.submit(session.call, "workspace_ask", prompt=f"question {i}",
                                              options=["yes", "no"], wait_seconds=45))
                    questions.append(await asked(person, f"question {i}"))
                    while True:
                        message = await person.recv()
                        record = message.get("session", {}) if message["type"] == "session_updated" else {}
                        if record.get("id") == session.session and record.get("state") == "blocked":
                            break
                waiting = host.threads()
                self.assertLess(waiting - before, 16,
                                f"{self.ASKS} waiting asks took the host from {before} to {waiting} threads")
                # Each answer ends its own wait.
                for question in questions:
                    await person.send(answer(question, "yes"))
                results = await asyncio.wait_for(asyncio.gather(*(asyncio.wrap_future(w) for w in waits)), WAIT)
                self.assertEqual([r["object_id"] for r in results], questions)
                self.assertTrue(all(r["answered"] and r["option"] == "yes" for r in results), results)
                await asyncio.to_thread(lambda: [s.close() for s in sessions])
                await person.close()
            run(scenario)
        finally:
            calls.shutdown(wait=False, cancel_futures=True)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
