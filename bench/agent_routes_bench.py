#!/usr/bin/python3
"""The agent operations route and the blob routes of the real `corvane serve`
under wrk, over a data directory the routes' test seeder writes.

- POST /v0/agent/ops with a one-operation batch (a card moved to a new spot)
  at 1, 8 and 64 connections, beside raw SQLite one-row transactions under
  the store's pragmas (WAL, synchronous NORMAL, foreign keys) measured in the
  same run: the ceiling of any batch the host writes.
- POST /v0/blobs and GET /v0/blobs/{hash} of 1 KiB, 1 MiB and 32 MiB, each
  size on a fresh host: MB/s and the host's peak resident memory.

Canvas clients on /ws are not part of this run: the canvas session is not on
this host yet.

Usage: agent_routes_bench.py CORVANE SEEDER [--seconds S]"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

# The port and memory helpers of the plugged machines' benchmark beside this one.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plug_serve_bench import free_port, memory_kib  # noqa: E402

TOKEN = "tok-bench"


class Host:
    def __init__(self, corvane, seeder, work):
        self.port = free_port()
        data = os.path.join(work, f"data-{self.port}")
        subprocess.run([seeder, data, os.path.join(work, "notes.md")], check=True, timeout=60)
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(HOME=work, CORVANE_LOG="warn")
        self.out = open(os.path.join(work, f"out-{self.port}"), "w+")
        self.process = subprocess.Popen([corvane, "serve", "--bind", f"127.0.0.1:{self.port}", "--data-dir", data,
                                         "--token", TOKEN], stdout=self.out, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.out.seek(0)
            if self.out.read().count("\n") >= 5:
                return
            if self.process.poll() is not None:
                raise SystemExit("the host ended early")
            time.sleep(0.05)
        self.stop()
        raise SystemExit("the host did not start within 30 s")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=15)
        self.out.close()


def wrk(port, script_text, seconds, connections):
    """Requests per second, the 99th percentile latency and the non-2xx count."""
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write(script_text + "\ndone = function(summary, latency, requests)\n"
                 "  io.write(string.format(\"non2xx %d errors %d\\n\", summary.errors.status,\n"
                 "    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))\nend\n")
    script.close()
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "--latency", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s",
                          "-s", script.name, f"http://127.0.0.1:{port}"],
                         capture_output=True, text=True, timeout=seconds + 120).stdout
    os.unlink(script.name)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out)
    failed = re.search(r"non2xx (\d+) errors (\d+)", out)
    return rate, (p99.group(1) if p99 else "?"), int(failed.group(1)) + int(failed.group(2))


OPS_SCRIPT = """
local counter = 0
local thread_number = 0
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer %(token)s"
request = function()
  counter = counter + 1
  local x = thread_number * 1000000 + counter
  local body = '{"hello":{"protocol_version":"0","session":"ses_bench","runtime":"claude","project":"prj_a"},' ..
    '"ops":[{"op":"move_placement","id":"plc_obj_text","geometry":{"x":' .. x .. ',"y":0,"width":200,"height":100,"z":0}}]}'
  return wrk.format(nil, "/v0/agent/ops", nil, body)
end
"""


def raw_sqlite(work, seconds):
    """One-row transactions per second on one connection under the store's pragmas."""
    path = os.path.join(work, "raw.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = NORMAL")
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, at TEXT NOT NULL, "
               "actor TEXT NOT NULL, payload TEXT NOT NULL)")
    payload = ('{"kind":"op","op":{"op":"move_placement","id":"plc_obj_text","geometry":{"x":1.0,"y":0.0,'
               '"width":200.0,"height":100.0}},"batch":"bch_abcdefgh"}')
    count, started = 0, time.monotonic()
    while time.monotonic() - started < seconds:
        for _ in range(100):
            db.execute("BEGIN DEFERRED")
            db.execute("INSERT INTO events (project, at, actor, payload) VALUES (?, ?, ?, ?)",
                       ("prj_a", "2026-01-01T00:00:00.000Z", '{"actor":"agent","session":"ses_bench"}', payload))
            db.execute("COMMIT")
        count += 100
    rate = count / (time.monotonic() - started)
    db.close()
    return rate


def blobs(corvane, seeder, work, size, seconds, connections):
    host = Host(corvane, seeder, work)
    try:
        body = os.path.join(work, f"blob-{size}")
        with open(body, "wb") as f:
            f.write(os.urandom(size))
        up = ("local f = io.open(%s, 'rb')\nwrk.body = f:read('*a')\nf:close()\nwrk.method = 'POST'\n"
              "wrk.headers['Content-Type'] = 'application/octet-stream'\n"
              "wrk.headers['Authorization'] = 'Bearer %s'\nwrk.path = '/v0/blobs'\n") % (json.dumps(body), TOKEN)
        upload = wrk(host.port, up, seconds, connections)
        after_upload = memory_kib(host.process.pid)[1]
        digest = subprocess.run(["sha256sum", body], capture_output=True, text=True, timeout=60).stdout.split()[0]
        down = (f"wrk.headers['Authorization'] = 'Bearer {TOKEN}'\n"
                f"wrk.path = '/v0/blobs/{digest}?media_type=application/octet-stream'\n")
        download = wrk(host.port, down, seconds, connections)
        peak = memory_kib(host.process.pid)[1]
        os.unlink(body)
        return upload, download, after_upload, peak
    finally:
        host.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("seeder")
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (./dev.sh bench installs it)")
    work = tempfile.mkdtemp(prefix="corvane-agent-bench-")
    try:
        with open(os.path.join(work, "notes.md"), "w") as f:
            f.write("# Notes\n")
        host = Host(args.corvane, args.seeder, work)
        try:
            idle = memory_kib(host.process.pid)[0]
            results = [(c, wrk(host.port, OPS_SCRIPT % {"token": TOKEN}, args.seconds, c)) for c in (1, 8, 64)]
            rss, peak = memory_kib(host.process.pid)
        finally:
            host.stop()
        raw = raw_sqlite(work, args.seconds)
        print(f"POST /v0/agent/ops, one move_placement per batch, {args.seconds} s each, 0 /ws clients")
        print(f"  ceiling: raw SQLite one-row transactions, same pragmas   {raw:10.0f} /s")
        for connections, (rate, p99, failed) in results:
            print(f"  {connections:3d} connections {rate:10.0f} requests/s   {rate / raw:5.2f} of raw   "
                  f"p99 {p99:>8s}   failed {failed}")
        print(f"  host memory: idle {idle / 1024:.1f} MiB, after {rss / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB")

        print(f"blobs, 4 connections, {args.seconds} s each way, a fresh host per size")
        for name, size in (("1 KiB", 1024), ("1 MiB", 1 << 20), ("32 MiB", 32 << 20)):
            (up, up_p99, up_failed), (down, down_p99, down_failed), up_peak, peak = blobs(
                args.corvane, args.seeder, work, size, args.seconds, 4)
            print(f"  {name:>6s}: upload {up * size / 1e6:9.1f} MB/s ({up:8.0f}/s, p99 {up_p99}, failed {up_failed})"
                  f"   download {down * size / 1e6:9.1f} MB/s ({down:8.0f}/s, p99 {down_p99}, failed {down_failed})"
                  f"   peak memory after upload {up_peak / 1024:.1f} MiB, after download {peak / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
