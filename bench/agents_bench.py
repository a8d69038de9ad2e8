#!/usr/bin/python3
"""An agent and ten people on one canvas of the real `corvane serve`: the
agent calls the workspace tools with the MCP SDK's client through
`corvane mcp` (as an agent started by a bridge does), ten canvas clients
(Python websockets) read every broadcast. Two roads, p50 and p99:

- the agent's tool call (`workspace_show` of a card) until every one of the
  ten canvas clients has the card, beside the floor of the same agent's
  `workspace_read` round trip (the tool road without a change or a
  broadcast), and the call's own answer to the agent;
- a canvas client's message (the answer to the agent's question) until the
  agent has it (its waiting `workspace_ask` returns), beside the floor of a
  canvas client's ping answered by the host on the same connection.

Every clock is the wall clock of this machine, read by both processes.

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
from agents_test import TOKEN, ToolAgent, agent_env, bind, people  # noqa: E402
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


async def main():
    home = tempfile.mkdtemp(prefix="agents-bench-", dir=WORK)
    folder = os.path.join(home, "project")
    os.makedirs(folder)
    host = Host(options.corvane, home, token=TOKEN, env={"CORVANE_MODULE_REGISTRY": f"http://127.0.0.1:{free_port()}",
                                                         "CORVANE_LOG": "warn"})
    agent = None
    try:
        everyone = await people(host, PEOPLE)
        a = everyone[0]
        await a.send({"type": "create_project", "name": "Bench", "folder": folder})
        project = (await a.until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]
        agent = ToolAgent("stdio", options.corvane, home, env=agent_env(host, project), cwd=folder)
        agent.run("workspace_read")
        session = (await a.until(lambda m: m["type"] == "session_updated"
                                 and m["session"]["runtime"] == "tool-agent"))["session"]["id"]
        await bind(a, project, "obj_bench", "bnd_bench", session)

        # Every client stamps each object of each change it hears.
        heard = {}

        async def listen(index, person):
            while True:
                message = json.loads(await person.ws.recv())
                at = time.time() * 1000
                if message["type"] == "applied":
                    for o in message["delta"].get("objects", []):
                        heard.setdefault(o["id"], {}).setdefault(index, at)

        listeners = [asyncio.create_task(listen(i, p)) for i, p in enumerate(everyone[1:], 1)]
        answers = asyncio.Queue()

        async def first_listener():
            while True:
                message = json.loads(await a.ws.recv())
                at = time.time() * 1000
                if message["type"] == "applied":
                    for o in message["delta"].get("objects", []):
                        heard.setdefault(o["id"], {}).setdefault(0, at)
                        if o["content"]["type"] == "question" and o["content"].get("answer") is None:
                            await answers.put(o["id"])
                elif message["type"] == "pong":
                    await answers.put(("pong", at))

        listeners.append(asyncio.create_task(first_listener()))

        async def wait_heard(object_id):
            async with asyncio.timeout(30):
                while len(heard.get(object_id, {})) < PEOPLE:
                    await asyncio.sleep(0.001)
            return heard[object_id]

        to_everyone, answered_to_agent, reads = [], [], []
        for round in range(options.rounds + 10):
            shown = await asyncio.to_thread(agent.run, "workspace_show", kind="text", label=f"Card {round}",
                                            text="A card.", canvas="obj_bench")
            receipts = await wait_heard(json.loads(shown["text"])["object_id"])
            read = await asyncio.to_thread(agent.run, "workspace_read", object_ids=["obj_bench"])
            if round >= 10:
                to_everyone.append(max(receipts.values()) - shown["called_at"])
                answered_to_agent.append(shown["answered_at"] - shown["called_at"])
                reads.append(read["answered_at"] - read["called_at"])

        to_agent, pings = [], []
        for round in range(options.rounds // 2 + 5):
            asked = agent.call("workspace_ask", prompt=f"Question {round}?", options=["Yes", "No"], wait_seconds=20)
            question = await asyncio.wait_for(answers.get(), 30)
            sent = time.time() * 1000
            await a.send({"type": "apply_ops", "project": project, "ops": [
                {"op": "answer_question", "id": question,
                 "answer": {"option": "Yes", "object": None, "text": None,
                            "answered_at": "2026-03-01T10:00:00.000Z"}}]})
            got = await asyncio.to_thread(agent.answer, asked)
            assert not got["error"], got
            pinged = time.time() * 1000
            await a.send({"type": "ping"})
            _, ponged = await asyncio.wait_for(answers.get(), 30)
            if round >= 5:
                to_agent.append(got["answered_at"] - sent)
                pings.append(ponged - pinged)

        for task in listeners:
            task.cancel()
        print(f"An agent through corvane mcp and {PEOPLE} canvas clients on one canvas of corvane serve:")
        line(f"  the agent's workspace_show until all {PEOPLE} canvas clients have the card", to_everyone,
             "floor, the agent's workspace_read round trip", reads)
        line("  the same call until its answer reaches the agent", answered_to_agent,
             "floor, the agent's workspace_read round trip", reads)
        line("  a canvas client's answer until the agent's waiting workspace_ask has it", to_agent,
             "floor, a canvas client's ping to pong", pings)
        for person in everyone:
            await person.close()
    finally:
        if agent:
            agent.stop()
        host.stop()


asyncio.run(main())
