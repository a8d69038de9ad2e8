#!/usr/bin/python3
"""An agent and ten people on one canvas of the real `corvane serve`, ten
canvas clients (Python websockets) reading every broadcast, p50 and p99:

- An agent that calls the workspace tools with the MCP SDK's client through
  `corvane mcp`: its tool call (`workspace_show` of a card) until every one
  of the ten clients has the card, and until the call's answer reaches the
  agent, beside the same agent's `workspace_read` round trip (the tool road
  without a change or a broadcast); a canvas client's answer to the agent's
  question until the agent's waiting `workspace_ask` has it, beside a canvas
  client's ping answered by the host on the same connection.
- The scripted ACP agent in a session started from the canvas through the
  ACP bridge: a canvas client's words until the agent has them as its prompt,
  beside the ping; the tool call its prompt asks for until every client has
  the card, beside its `workspace_read` round trip in the same turn.

Every clock is the wall clock of this machine, read by every process.

Usage: agents_bench.py CORVANE [--rounds N]
       (the agent needs node and host/tests/agent_peer's npm packages)"""
import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("corvane")
parser.add_argument("--rounds", type=int, default=200)
options = parser.parse_args()
# The scenario test's agent, canvas clients and host, with this program's corvane.
sys.argv = [sys.argv[0], options.corvane]
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
from agents_test import (TOKEN, ToolAgent, agent_env, answer, bind, people, said_to_agent, scripted_agent_here,  # noqa: E402
                         spoken, started_from_the_canvas)
from serve_test import WORK, Host, free_port  # noqa: E402

PEOPLE = 10


def quantiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def line(name, values, floor_name, floor):
    p50, p99 = quantiles(values)
    f50, f99 = quantiles(floor)
    print(f"{name}: p50 {p50:.2f} ms, p99 {p99:.2f} ms  |  {floor_name}: p50 {f50:.2f} ms, p99 {f99:.2f} ms"
          f"  ({len(values)} rounds)")


class Room:
    """Ten canvas clients on a host, each stamping every object of every change
    it hears; the first also hands on questions, pongs and session updates."""

    def __init__(self, everyone):
        self.everyone = everyone
        self.heard = {}
        self.questions, self.pongs, self.sessions = asyncio.Queue(), asyncio.Queue(), asyncio.Queue()
        self.tasks = [asyncio.create_task(self.listen(i, p)) for i, p in enumerate(everyone)]

    async def listen(self, index, person):
        while True:
            message = json.loads(await person.ws.recv())
            at = time.time() * 1000
            if message["type"] == "applied":
                for o in message["delta"].get("objects", []):
                    self.heard.setdefault(o["id"], {}).setdefault(index, at)
                    if index == 0 and o["content"]["type"] == "question" and o["content"].get("answer") is None:
                        await self.questions.put(o["id"])
            elif index == 0 and message["type"] == "pong":
                await self.pongs.put(at)
            elif index == 0 and message["type"] == "session_updated":
                await self.sessions.put(message["session"])

    async def everyone_has(self, object_id):
        """The time each client heard of `object_id`, once all have."""
        async with asyncio.timeout(30):
            while len(self.heard.get(object_id, {})) < PEOPLE:
                await asyncio.sleep(0.001)
        return self.heard[object_id]

    async def ping(self):
        pinged = time.time() * 1000
        await self.everyone[0].send({"type": "ping"})
        return await asyncio.wait_for(self.pongs.get(), 30) - pinged

    async def close(self):
        for task in self.tasks:
            task.cancel()
        for person in self.everyone:
            await person.close()


async def opened(host, folder):
    everyone = await people(host, PEOPLE)
    await everyone[0].send({"type": "create_project", "name": "Bench", "folder": folder})
    project = (await everyone[0].until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]
    return everyone, project


async def through_corvane_mcp():
    home = tempfile.mkdtemp(prefix="agents-bench-", dir=WORK)
    folder = os.path.join(home, "project")
    os.makedirs(folder)
    host = Host(options.corvane, home, token=TOKEN, env={"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}",
                                                         "CORVANE_LOG": "warn"})
    agent = None
    try:
        everyone, project = await opened(host, folder)
        a = everyone[0]
        agent = ToolAgent("stdio", options.corvane, home, env=agent_env(host, project), cwd=folder)
        agent.run("workspace_read")
        session = (await a.until(lambda m: m["type"] == "session_updated"
                                 and m["session"]["runtime"] == "tool-agent"))["session"]["id"]
        await bind(a, project, "obj_bench", "bnd_bench", session)
        room = Room(everyone)

        to_everyone, answered_to_agent, reads = [], [], []
        for round in range(options.rounds + 10):
            shown = await asyncio.to_thread(agent.run, "workspace_show", kind="text", label=f"Card {round}",
                                            text="A card.", canvas="obj_bench")
            receipts = await room.everyone_has(json.loads(shown["text"])["object_id"])
            read = await asyncio.to_thread(agent.run, "workspace_read", object_ids=["obj_bench"])
            if round >= 10:
                to_everyone.append(max(receipts.values()) - shown["called_at"])
                answered_to_agent.append(shown["answered_at"] - shown["called_at"])
                reads.append(read["answered_at"] - read["called_at"])

        to_agent, pings = [], []
        for round in range(options.rounds // 2 + 5):
            asked = agent.call("workspace_ask", prompt=f"Question {round}?", options=["Yes", "No"], wait_seconds=20)
            question = await asyncio.wait_for(room.questions.get(), 30)
            sent = time.time() * 1000
            await a.send(answer(project, question, "Yes"))
            got = await asyncio.to_thread(agent.answer, asked)
            assert not got["error"], got
            ping = await room.ping()
            if round >= 5:
                to_agent.append(got["answered_at"] - sent)
                pings.append(ping)

        await room.close()
        print(f"An agent through corvane mcp and {PEOPLE} canvas clients on one canvas of corvane serve:")
        line(f"  the agent's workspace_show until all {PEOPLE} canvas clients have the card", to_everyone,
             "the agent's workspace_read round trip", reads)
        line("  the same call until its answer reaches the agent", answered_to_agent,
             "the agent's workspace_read round trip", reads)
        line("  a canvas client's answer until the agent's waiting workspace_ask has it", to_agent,
             "a canvas client's ping to pong", pings)
    finally:
        if agent:
            agent.stop()
        host.stop()


async def through_the_bridge():
    home = tempfile.mkdtemp(prefix="agents-bench-acp-", dir=WORK)
    folder = os.path.join(home, "project")
    os.makedirs(folder)
    environment, log = scripted_agent_here(home)
    host = Host(options.corvane, home, token=TOKEN, env=dict(environment, CORVANE_LOG="warn"))
    try:
        everyone, project = await opened(host, folder)
        session = await started_from_the_canvas(everyone[0], project, "obj_bench", "bnd_bench")
        room = Room(everyone)
        to_agent, to_everyone, reads, pings = [], [], [], []
        seen = len((await log.until(lambda r: "tools" in r), log.records())[1])
        for round in range(options.rounds // 2 + 5):
            words = f"round {round}\n" + said_to_agent("workspace_show", kind="text", label=f"Card {round}",
                                                       text="A card.", canvas="obj_bench") + "\n" + \
                said_to_agent("workspace_read", object_ids=["obj_bench"])
            sent = time.time() * 1000
            await everyone[0].send(spoken(project, "obj_bench", "bnd_bench", words))
            # The turn's prompt, its two calls, and the session idle again.
            await log.until(lambda r: r.get("called") == "workspace_read", after=seen)
            prompt, shown, read = log.records()[seen:seen + 3]
            seen += 3
            receipts = await room.everyone_has(json.loads(shown["text"])["object_id"])
            async with asyncio.timeout(30):
                while True:
                    state = await room.sessions.get()
                    if state["id"] == session and state.get("state") == "idle" and not state["in_turn"]:
                        break
            ping = await room.ping()
            if round >= 5:
                to_agent.append(prompt["at"] - sent)
                to_everyone.append(max(receipts.values()) - shown["called_at"])
                reads.append(read["answered_at"] - read["called_at"])
                pings.append(ping)
        await room.close()
        print(f"The scripted ACP agent started from the canvas through the ACP bridge, {PEOPLE} canvas clients:")
        line("  a canvas client's words until the agent has them as its prompt", to_agent,
             "a canvas client's ping to pong", pings)
        line(f"  the agent's workspace_show until all {PEOPLE} canvas clients have the card", to_everyone,
             "the agent's workspace_read round trip", reads)
    finally:
        host.stop()


async def main():
    await through_corvane_mcp()
    await through_the_bridge()


asyncio.run(main())
