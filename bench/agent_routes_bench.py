#!/usr/bin/python3
"""The agent operations route and the blob routes of the real `corvane serve`
under wrk, over a data directory the routes' test seeder writes.

- POST /v0/agent/ops with a one-operation batch (a card moved to a new spot)
  at 1, 8 and 64 connections, with 0 and then 100 canvas clients on /ws
  (greeted, reading every broadcast, in node), beside raw SQLite one-row transactions
  on one connection under the store's pragmas (WAL, synchronous NORMAL,
  foreign keys), a loop of its own (`corvane_raw_sqlite`) run before, between and
  after the host's figures: the ceiling of any batch the host writes. Beside them, the
  floor of the HTTP layer: GET /healthz at 1 and 8 connections and an empty batch at 8.
- POST /v0/blobs and GET /v0/blobs/{hash} of 1 KiB, 1 MiB and 32 MiB, each
  size on a fresh host: MB/s and the host's peak resident memory, beside
  writing (to a temporary file renamed into place) and reading the same bytes
  with plain file calls in the same run.

Each host figure comes with the host's CPU time per request (user + system,
all threads), which the load of other processes on the machine disturbs less
than the wall-clock rate.

Usage: agent_routes_bench.py CORVANE SEEDER RAW_SQLITE [--seconds S] [--only ops|blobs]
       (the /ws clients need node and bench/ws_fanout's npm packages)"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The memory helper of the plugged machines' benchmark beside this one, and the
# process tests' host.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
from plug_serve_bench import memory_kib  # noqa: E402
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

TOKEN = "tok-bench"
WS_CLIENTS = 100


class Host(host_process.Host):
    def __init__(self, corvane, seeder, work):
        port = free_port()
        data = os.path.join(work, f"data-{port}")
        subprocess.run([seeder, data, os.path.join(work, "notes.md")], check=True, timeout=60)
        env = host_process.environment(work, log="warn")
        super().__init__(corvane, work, port=port, data_dir=data, token=TOKEN, env=env, stderr=False, within=30,
                         stop_within=15, slow_stop_fails=False, failure=SystemExit)

    def cpu_seconds(self):
        """User and system time of every thread of the host so far."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Run:
    """One wrk run: rate, p99 latency, failures, and the host's CPU per request."""

    def __init__(self, rate, p99, failed, cpu_us):
        self.rate, self.p99, self.failed, self.cpu_us = rate, p99, failed, cpu_us

    def line(self, peer=None):
        beside = f"   {self.rate / peer:5.2f} of raw" if peer else ""
        return (f"{self.rate:9.0f} requests/s{beside}   host CPU {self.cpu_us:6.1f} us/request   "
                f"p99 {self.p99:>8s}   failed {self.failed}")


def wrk(host, script_text, seconds, connections):
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write(script_text + "\ndone = function(summary, latency, requests)\n"
                 "  io.write(string.format(\"non2xx %d errors %d\\n\", summary.errors.status,\n"
                 "    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))\nend\n")
    script.close()
    threads = min(connections, 4)
    cpu_before = host.cpu_seconds()
    out = subprocess.run(["wrk", "--latency", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s",
                          "-s", script.name, f"http://127.0.0.1:{host.port}"],
                         capture_output=True, text=True, timeout=seconds + 120).stdout
    cpu = host.cpu_seconds() - cpu_before
    os.unlink(script.name)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out)
    failed = re.search(r"non2xx (\d+) errors (\d+)", out)
    return Run(rate, p99.group(1) if p99 else "?", int(failed.group(1)) + int(failed.group(2)),
               cpu * 1e6 / max(total, 1))


AUTH = f'wrk.headers["Authorization"] = "Bearer {TOKEN}"\n'

HEALTHZ_SCRIPT = AUTH + 'wrk.path = "/healthz"\n'

EMPTY_BATCH_SCRIPT = AUTH + """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.path = "/v0/agent/ops"
wrk.body = '{"hello":{"protocol_version":"0","session":"ses_bench","runtime":"claude","project":"prj_a"},"ops":[]}'
"""

# Every request moves the card to a spot no other request names, so none is a
# no-op: `thread_number` is a global, which `thread:set` gives each thread.
OPS_SCRIPT = AUTH + """
local counter = 0
thread_number = 0
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  counter = counter + 1
  local x = thread_number * 1000000 + counter
  local body = '{"hello":{"protocol_version":"0","session":"ses_bench","runtime":"claude","project":"prj_a"},' ..
    '"ops":[{"op":"move_placement","id":"plc_obj_text","geometry":{"x":' .. x .. ',"y":0,"width":200,"height":100,"z":0}}]}'
  return wrk.format(nil, "/v0/agent/ops", nil, body)
end
"""


def raw_sqlite(peer, work, seconds):
    """One-row transactions per second on one connection under the store's pragmas, and CPU per transaction,
    from the peer program (`corvane_raw_sqlite`, or whichever is given)."""
    path = os.path.join(work, "raw.db")
    out = subprocess.run([peer, path, str(seconds)], check=True, capture_output=True, text=True,
                         timeout=seconds + 60).stdout.split()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    return float(out[0]), float(out[1])


class Watchers:
    """The /ws clients: greeted canvas clients that read every broadcast, in a node process of its own
    (bench/ws_fanout/watchers.mjs, spread over worker threads so that they keep up with the host)."""

    def __init__(self, port, count):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_fanout", "watchers.mjs")
        self.process = subprocess.Popen(["node", script, str(port), TOKEN, str(count)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != "ready":
            self.process.kill()
            raise SystemExit("the /ws clients could not all be greeted")

    def counts(self):
        """The messages the clients received until now, and the welcomes they were sent again after falling
        behind."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        totals = json.loads(self.process.stdout.readline())
        return totals["received"], totals["welcomes_again"]

    def stop(self):
        """The same counts, once the clients are closed."""
        out, _ = self.process.communicate("", timeout=60)
        totals = json.loads(out.strip().splitlines()[-1])
        return totals["received"], totals["welcomes_again"]


def blob_peer(work, size, seconds):
    """Plain file calls on the same bytes: write to a temporary file and rename it into place, and read it back;
    MB/s each way."""
    data = os.urandom(size)
    target = os.path.join(work, "peer-blob")
    rounds, started = 0, time.monotonic()
    while time.monotonic() - started < seconds / 2 or rounds == 0:
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        os.replace(target + ".tmp", target)
        rounds += 1
    write = rounds * size / (time.monotonic() - started) / 1e6
    rounds, started = 0, time.monotonic()
    while time.monotonic() - started < seconds / 2 or rounds == 0:
        with open(target, "rb") as f:
            f.read()
        rounds += 1
    read = rounds * size / (time.monotonic() - started) / 1e6
    os.unlink(target)
    return write, read


def blobs(corvane, seeder, work, size, seconds, connections):
    host = Host(corvane, seeder, work)
    try:
        body = os.path.join(work, f"blob-{size}")
        with open(body, "wb") as f:
            f.write(os.urandom(size))
        up = ("local f = io.open(%s, 'rb')\nwrk.body = f:read('*a')\nf:close()\nwrk.method = 'POST'\n"
              "wrk.headers['Content-Type'] = 'application/octet-stream'\n"
              "wrk.headers['Authorization'] = 'Bearer %s'\nwrk.path = '/v0/blobs'\n") % (json.dumps(body), TOKEN)
        upload = wrk(host, up, seconds, connections)
        after_upload = memory_kib(host.process.pid)[1]
        digest = subprocess.run(["sha256sum", body], capture_output=True, text=True, timeout=60).stdout.split()[0]
        down = AUTH + f"wrk.path = '/v0/blobs/{digest}?media_type=application/octet-stream'\n"
        download = wrk(host, down, seconds, connections)
        peak = memory_kib(host.process.pid)[1]
        os.unlink(body)
        return upload, download, after_upload, peak
    finally:
        host.stop()


def operations(args, work):
    """The agent operations route beside raw SQLite, with 0 and then 100 /ws clients; the peer runs before,
    between and after the host's figures, and each ratio is to the mean of its runs."""
    peers = [raw_sqlite(args.peer, work, args.seconds)]
    host = Host(args.corvane, args.seeder, work)
    try:
        idle = memory_kib(host.process.pid)[0]
        floor = [("GET /healthz", 1, wrk(host, HEALTHZ_SCRIPT, args.seconds, 1)),
                 ("GET /healthz", 8, wrk(host, HEALTHZ_SCRIPT, args.seconds, 8)),
                 ("POST /v0/agent/ops, empty batch", 8, wrk(host, EMPTY_BATCH_SCRIPT, args.seconds, 8))]
        results = {}
        for watchers in (0, WS_CLIENTS):
            clients = Watchers(host.port, watchers) if watchers else None
            try:
                runs = []
                for c in (1, 8, 64):
                    before = clients.counts()[1] if clients else 0
                    run = wrk(host, OPS_SCRIPT, args.seconds, c)
                    runs.append((c, run, (clients.counts()[1] - before) if clients else 0))
            finally:
                delivered = clients.stop() if clients else (0, 0)
            results[watchers] = (runs, delivered)
            peers.append(raw_sqlite(args.peer, work, args.seconds))
        rss, peak = memory_kib(host.process.pid)
    finally:
        host.stop()

    print(f"  peer: raw SQLite one-row transactions on one connection, same pragmas ({os.path.basename(args.peer)}): "
          + ", ".join(f"{rate:.0f} /s ({cpu:.1f} us CPU)" for rate, cpu in peers) + " (before, between, after)")
    peer = sum(rate for rate, _ in peers) / len(peers)
    for name, connections, run in floor:
        print(f"  {name:32s} {connections} connection{'s' if connections > 1 else ' '} {run.line(peer)}")
    for watchers, (runs, (delivered, again)) in results.items():
        print(f"POST /v0/agent/ops, one move_placement per batch, {watchers} /ws clients"
              + (f" ({delivered} messages delivered to them, {again} welcomes again after a lag)"
                 if watchers else ""))
        alone = {connections: run.rate for connections, run, _ in results[0][0]}
        for connections, run, again_here in runs:
            line = f"  {connections:3d} connections {run.line(peer)}"
            if watchers:
                # The goals: at 64 connections at least 0.7 of the rate without them, and no client greeted
                # again after a lag at 8.
                ratio = run.rate / alone[connections]
                line += f"   x{ratio:.2f} of the rate without them, {again_here} welcomes again"
                if connections == 64:
                    line += f" (goal at least x0.7: {'met' if ratio >= 0.7 else 'NOT met'})"
                if connections == 8:
                    line += f" (goal none: {'met' if again_here == 0 else 'NOT met'})"
            print(line)
    print(f"  host memory: idle {idle / 1024:.1f} MiB, after {rss / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB")


def blob_transfers(args, work):
    """Uploads and downloads of three sizes, each beside plain file calls on the same bytes."""
    print(f"blobs, 4 connections, {args.seconds} s each way, a fresh host per size")
    for name, size in (("1 KiB", 1024), ("1 MiB", 1 << 20), ("32 MiB", 32 << 20)):
        up, down, up_peak, peak = blobs(args.corvane, args.seeder, work, size, args.seconds, 4)
        peer_write, peer_read = blob_peer(work, size, args.seconds)
        print(f"  {name:>6s}: upload {up.rate * size / 1e6:8.1f} MB/s (peer write+rename {peer_write:8.1f} MB/s; "
              f"{up.rate:6.0f}/s, host CPU {up.cpu_us:8.1f} us, p99 {up.p99}, failed {up.failed})")
        print(f"  {'':>6s}  download {down.rate * size / 1e6:6.1f} MB/s (peer read {peer_read:8.1f} MB/s; "
              f"{down.rate:6.0f}/s, host CPU {down.cpu_us:8.1f} us, p99 {down.p99}, failed {down.failed})")
        print(f"  {'':>6s}  peak memory after upload {up_peak / 1024:.1f} MiB, after download {peak / 1024:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("seeder")
    parser.add_argument("peer", help="corvane_raw_sqlite, the raw SQLite peer")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", choices=("ops", "blobs"), help="run only the operations or only the blob part")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (./dev.sh bench installs it)")
    work = tempfile.mkdtemp(prefix="corvane-agent-bench-")
    print(f"load average at the start {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {args.seconds} s per figure",
          flush=True)
    try:
        with open(os.path.join(work, "notes.md"), "w") as f:
            f.write("# Notes\n")
        if args.only != "blobs":
            operations(args, work)
        if args.only != "ops":
            blob_transfers(args, work)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
