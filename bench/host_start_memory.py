#!/usr/bin/python3
"""Many projects in the real `corvane serve`: how long it takes to start and
how much memory each live object costs, each figure beside its goal or floor
measured in the same run.

- Data: PROJECTS projects of EVENTS events each, grown by the store tests'
  generator (`corvane_store_logs seed`), once without checkpoints and once
  with every project's checkpoint at the log's end.
- Start-up: each project's store opened alone, one after another
  (`corvane_store_logs open`), gives the slowest open and the sum of the
  others; the host's time from its start until /healthz answers is printed
  beside 1.5 x (slowest + others / cores), and beside an empty host's time.
  The opens and the host take turns, several rounds.
- Memory: the idle host's resident memory once started, less an empty
  host's, per live object, beside the checkpoint JSON (as the store writes it
  before packing) per live object and the goal of twice that; then the same
  once a canvas client was greeted (the kept snapshot texts included).

With --start-only, only the start-up from checkpoints is measured; with
--data DIR, the grown data directories are kept in DIR and used again by a
later run that names the same DIR (with the same projects and events).

Usage: host_start_memory.py CORVANE STORE_LOGS [--projects N] [--events N] [--rounds N] [--start-only]
       [--data DIR]"""
import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
from plug_serve_bench import memory_kib  # noqa: E402
import host_process  # noqa: E402

TOKEN = "tok-bench"


class Host(host_process.Host):
    """`corvane serve` over a data directory; `ready_after` is the time from its start until /healthz answered."""

    def __init__(self, corvane, data, work):
        super().__init__(corvane, work, data_dir=data, token=TOKEN, env=host_process.environment(work, log="warn"),
                         stdout=False, stderr=False, ready=host_process.healthy(TOKEN, timeout=5), within=120,
                         poll=0.002, stop_within=60, slow_stop_fails=False, failure=SystemExit)

    def rss_mib(self):
        return memory_kib(self.process.pid)[0] / 1024

    def settled_rss_mib(self, quiet=1.0):
        """Resident memory once it stopped moving for a moment."""
        before = self.rss_mib()
        for _ in range(20):
            time.sleep(quiet)
            now = self.rss_mib()
            if abs(now - before) < 0.5:
                return now
            before = now
        return before

    def greet(self):
        async def hello():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None,
                                          open_timeout=60) as ws:
                await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
                while json.loads(await asyncio.wait_for(ws.recv(), 120))["type"] != "welcome":
                    pass
        asyncio.run(hello())


def opens(store_logs, data):
    """(project, ms, objects, checkpoint bytes) of each store opened alone."""
    out = subprocess.run([store_logs, "open", data], check=True, capture_output=True, text=True, timeout=1800).stdout
    rows = []
    for line in out.splitlines():
        project, ms, objects, checkpoint = line.split()
        rows.append((project, float(ms), int(objects), int(checkpoint)))
    return rows


def spread(values, unit):
    # Seconds to the millisecond: a start from checkpoints takes about a tenth of one.
    digits = 3 if unit == 's' else 0
    return f"{min(values):.{digits}f}-{max(values):.{digits}f} {unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("store_logs")
    parser.add_argument("--projects", type=int, default=50)
    parser.add_argument("--events", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--start-only", action="store_true", help="only the start-up from checkpoints")
    parser.add_argument("--data", help="a directory that keeps the grown data for later runs")
    args = parser.parse_args()
    cores = os.cpu_count()
    work = tempfile.mkdtemp(prefix="corvane-start-")
    try:
        kept = args.data or work
        os.makedirs(kept, exist_ok=True)
        plain = os.path.join(kept, "plain")
        packed = os.path.join(kept, "checkpointed")
        # A directory is only used again once it was grown whole.
        grown = os.path.join(kept, f"grown-{args.projects}-{args.events}")
        if not os.path.exists(grown):
            shutil.rmtree(plain, ignore_errors=True)
            shutil.rmtree(packed, ignore_errors=True)
            subprocess.run([args.store_logs, "seed", plain, str(args.projects), str(args.events)], check=True,
                           timeout=3600)
            shutil.copytree(plain, packed)
            subprocess.run([args.store_logs, "checkpoint", packed], check=True, timeout=3600)
            open(grown, "w").close()
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        print(f"{args.projects} projects of {args.events} events; load average {os.getloadavg()[0]:.1f} "
              f"on {cores} cores; {args.rounds} rounds", flush=True)

        runs = [("with checkpoints", packed)] if args.start_only else [
            ("without checkpoints", plain), ("with checkpoints", packed)]
        for name, data in runs:
            bounds, readies, empties, slowest, others = [], [], [], [], []
            rows = []
            for _ in range(args.rounds):
                rows = opens(args.store_logs, data)
                times = sorted(ms for _, ms, _, _ in rows)
                slowest.append(times[-1] / 1000)
                others.append(sum(times[:-1]) / 1000)
                bounds.append(1.5 * (times[-1] + sum(times[:-1]) / cores) / 1000)
                host = Host(args.corvane, data, work)
                readies.append(host.ready_after)
                host.stop()
                host = Host(args.corvane, empty, work)
                empties.append(host.ready_after)
                host.stop()
            print(f"start-up {name}:")
            print(f"  stores opened alone: slowest {spread(slowest, 's')}, the others together {spread(others, 's')}")
            print(f"  host ready           {spread(readies, 's')}   goal 1.5 x (slowest + others / {cores}) = "
                  f"{spread(bounds, 's')}   ({max(r / b for r, b in zip(readies, bounds)):.2f} of it at worst; "
                  f"an empty host {spread(empties, 's')})", flush=True)
            if args.start_only:
                continue

            objects = sum(o for _, _, o, _ in rows)
            checkpoint = sum(c for _, _, _, c in rows)
            share = checkpoint / objects
            idle, greeted, bare = [], [], []
            for _ in range(args.rounds):
                host = Host(args.corvane, empty, work)
                bare.append(host.settled_rss_mib())
                host.stop()
                host = Host(args.corvane, data, work)
                idle.append(host.settled_rss_mib())
                host.greet()
                greeted.append(host.settled_rss_mib())
                host.stop()
            per = lambda mib: [(m - b) * 1024 * 1024 / objects for m, b in zip(mib, bare)]  # noqa: E731
            print(f"memory {name}: {objects} live objects, checkpoint JSON {checkpoint / 1e6:.1f} MB "
                  f"({share:.0f} bytes an object; goal at most {2 * share:.0f} bytes an object)")
            print(f"  empty host {spread(bare, 'MiB')}; idle host {spread(idle, 'MiB')}: "
                  f"{spread(per(idle), 'bytes')} an object ({max(per(idle)) / share:.2f}x the checkpoint's share)")
            print(f"  after a greeting     {spread(greeted, 'MiB')}: {spread(per(greeted), 'bytes')} an object "
                  f"({max(per(greeted)) / share:.2f}x)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
