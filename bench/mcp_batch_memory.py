#!/usr/bin/python3
"""The peak memory a batch of a million tiny messages costs MCP serving, on the
real programs: a 2 MB body `[1,1,...]` posted to /mcp of `corvane serve`, and
the same text as one line to `corvane mcp` over its standard streams. Both
refuse a batch of more than 10,000 messages; what is measured is what reading
it held before the refusal. Beside it, the control: one message of the same
size (a ping whose params hold one long text), which any reader holds whole.
Each figure is the process's peak resident memory (VmHWM) after the request,
beside its peak before, on a fresh process each.

Usage: mcp_batch_memory.py CORVANE"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
from plug_serve_bench import memory_kib  # noqa: E402
import host_process  # noqa: E402

ENTRIES = 1_000_000
INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "bench", "version": "1"}}}


def bodies():
    batch = "[" + ",".join(["1"] * ENTRIES) + "]"
    pad = len(batch) - len('{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":""}}')
    single = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * pad}},
                        separators=(",", ":"))
    return [("a batch of 1,000,000 `1`", batch), ("control: one ping of the same size", single)]


def post(base, body, session=None):
    headers = {"content-type": "application/json", "accept": "application/json, text/event-stream"}
    if session:
        headers["mcp-session-id"] = session
    request = urllib.request.Request(base + "/mcp", data=body.encode(), headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.headers.get("mcp-session-id"), answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, None, refused.read()


def over_http(corvane, work, name, body):
    host = host_process.Host(corvane, work, env=host_process.environment(work, log="warn"),
                             ready=host_process.announced_through("/mcp\n"))
    try:
        status, session, _ = post(host.base, json.dumps(INITIALIZE))
        assert status == 200 and session, status
        before = memory_kib(host.process.pid)[1]
        status, _, answer = post(host.base, body, session)
        after = memory_kib(host.process.pid)[1]
    finally:
        host.stop()
    print(f"  /mcp, {name}: {len(body):,} bytes in, status {status}, {len(answer):,} bytes out; "
          f"peak {after / 1024:.1f} MiB, {(after - before) / 1024:.1f} MiB over the peak before ({before / 1024:.1f} MiB)")


def answered_through(process, marker, within=120):
    """Reads what the server writes until a line holds `marker`: the bytes
    before that line."""
    out = b""
    deadline = time.monotonic() + within
    while True:
        end = out.find(marker)
        if end >= 0 and out.find(b"\n", end) >= 0:
            return out.rfind(b"\n", 0, end) + 1
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            raise AssertionError(f"no answer within {within} s")
        chunk = os.read(process.stdout.fileno(), 1 << 20)
        if not chunk:
            raise AssertionError("the server ended")
        out += chunk


def over_stdio(corvane, work, name, body):
    # No host listens: the session start is tried and given up on, which
    # costs nothing here.
    env = host_process.environment(work, log="warn", CORVANE_HOST_URL=f"http://127.0.0.1:{host_process.closed_port()}")
    process = subprocess.Popen([corvane, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    try:
        process.stdin.write(json.dumps(INITIALIZE).encode() + b"\n")
        process.stdin.flush()
        answered_through(process, b'"id":0')
        before = memory_kib(process.pid)[1]
        # The body, then a ping whose answer marks the end of what the body got.
        process.stdin.write(body.encode() + b"\n" + b'{"jsonrpc":"2.0","id":"last","method":"ping"}\n')
        process.stdin.flush()
        answer = answered_through(process, b'"id":"last"')
        after = memory_kib(process.pid)[1]
    finally:
        process.stdin.close()
        process.wait(timeout=30)
    print(f"  corvane mcp, {name}: {len(body):,} bytes in, {answer:,} bytes out; "
          f"peak {after / 1024:.1f} MiB, {(after - before) / 1024:.1f} MiB over the peak before ({before / 1024:.1f} MiB)")


def main():
    corvane = sys.argv[1]
    work = tempfile.mkdtemp(prefix="corvane-mcp-batch-")
    try:
        print("MCP serving: peak memory of one large batch, beside one message of the same size")
        for name, body in bodies():
            over_http(corvane, work, name, body)
        for name, body in bodies():
            over_stdio(corvane, work, name, body)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
