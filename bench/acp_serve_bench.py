#!/usr/bin/python3
"""An ACP agent started from a canvas through the real `corvane serve`: the
time from the canvas client's spawn_session to the first session_updated of
the new session on /ws, for several starts in a row (each on a canvas of its
own). Printed beside it, measured in the same run: the same agent (the fake
agent of bridge-acp/tests/acp_peer, as `codex-acp`) started bare and asked
`initialize` and `session/new` over pipes, which is the floor of any start.

Usage: acp_serve_bench.py CORVANE [--starts N]"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

FAKE_AGENT = os.path.join(HERE, "../bridge-acp/tests/acp_peer/fake_agent.mjs")
TOKEN = "tok-bench"


def bare_start(program, folder):
    """Seconds from starting the agent to its answer to session/new, over bare pipes."""
    began = time.monotonic()
    agent = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, start_new_session=True)
    for message in ({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": 1}},
                    {"jsonrpc": "2.0", "id": 1, "method": "session/new", "params": {"cwd": folder, "mcpServers": []}}):
        agent.stdin.write(json.dumps(message) + "\n")
    agent.stdin.flush()
    answered = 0
    while answered < 2:
        line = agent.stdout.readline()
        if not line:
            raise RuntimeError("the agent ended before answering")
        answered += "id" in json.loads(line)
    took = time.monotonic() - began
    os.killpg(agent.pid, signal.SIGKILL)
    agent.wait()
    return took


async def starts_through_serve(port, folder, count):
    took = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        async def until(test, limit=60):
            async with asyncio.timeout(limit):
                while True:
                    message = json.loads(await ws.recv())
                    if test(message):
                        return message
        await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
        await until(lambda m: m["type"] == "welcome")
        await ws.send(json.dumps({"type": "create_project", "name": "Bench", "folder": folder}))
        project = (await until(lambda m: m["type"] == "project_opened"))["snapshot"]["project"]
        for i in range(count):
            canvas, binding = f"obj_bench{i}", f"bnd_bench{i}"
            await ws.send(json.dumps({"type": "apply_ops", "project": project, "ops": [
                {"op": "create_object", "id": canvas, "label": f"Bench {i}", "content": {"type": "canvas"},
                 "placement": {"id": f"plc_bench{i}"}},
                {"op": "bind_agent", "id": binding, "canvas": canvas}]}))
            await until(lambda m: m["type"] == "applied")
            seen = set()
            began = time.monotonic()
            await ws.send(json.dumps({"type": "spawn_session", "project": project, "canvas": canvas,
                                      "runtime": "codex", "bridge": "acp"}))
            first = await until(lambda m: m["type"] == "error" or (
                m["type"] == "session_updated" and m["session"]["id"].startswith("ses_acp_")
                and m["session"]["id"] not in seen))
            if first["type"] == "error":
                raise RuntimeError(first["message"])
            took.append(time.monotonic() - began)
            seen.add(first["session"]["id"])
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("--starts", type=int, default=8)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="corvane-acp-bench-")
    try:
        bin_dir, folder = os.path.join(home, "bin"), os.path.join(home, "project")
        os.makedirs(bin_dir)
        os.makedirs(folder)
        agent = os.path.join(bin_dir, "codex-acp")
        with open(agent, "w") as f:
            f.write(f'#!/bin/sh\nFAKE_ACP_SCENE=echo exec node "{FAKE_AGENT}" "$@"\n')
        os.chmod(agent, 0o755)
        env = host_process.environment(home, log="warn", drop=("CORVANE_", "TAVIX_"), PATH=f"{bin_dir}:/usr/bin:/bin",
                                       CORVANE_SPAWN_ROOT=os.path.join(home, "canvases"),
                                       CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}")
        host = host_process.Host(args.corvane, home, data_dir=os.path.join(home, "data"), token=TOKEN, env=env,
                                 stdout=False, stderr=False, ready=host_process.healthy(), stop_within=30,
                                 slow_stop_fails=False, failure=SystemExit)
        port = host.port
        try:
            floors = [bare_start(agent, folder) for _ in range(args.starts)]
            starts = asyncio.run(starts_through_serve(port, folder, args.starts))
            floors += [bare_start(agent, folder) for _ in range(args.starts)]
        finally:
            host.stop()

        def ms(values):
            return f"median {statistics.median(values) * 1000:.0f} ms, slowest {max(values) * 1000:.0f} ms"
        print(f"ACP start from a canvas to its first session update ({args.starts} starts): {ms(starts)}")
        print(f"  floor, the same agent started bare to its session ({len(floors)} starts): {ms(floors)}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
