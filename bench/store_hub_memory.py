#!/usr/bin/python3
"""Memory and disk of the real `corvane serve`, each figure printed beside its
control measured in the same run.

- lag: rounds of changes of about 20 KB each, more than a canvas client can
  fall behind by, while five clients stop reading; then they read again and
  are greeted again. The host's resident memory after each round and its
  peak within the round, beside the same rounds with five clients that keep
  reading; the peak over the control's beside what the round's catch-ups
  sent (the goal: a catch-up holds at most what it sends, and memory returns
  to the control's level).
- view: GET /v0/files/view of a file of 31 MiB, one and then eight at once,
  each on a fresh host: the host's peak resident memory beside the file's size
  and beside the host's memory before the request.
- db: 100,000 operations (text cards created in batches of 50 through
  POST /v0/agent/ops): the size of workspace.db as written (checkpoints and
  keyframes packed), beside the same file with every packed row written back
  plain (their form before they were packed), both vacuumed; and per card:
  the file's bytes, and its event row's alone, beside the card's own
  operation as plain JSON (as it was posted) and the file's bytes with the
  rows plain. The goal: the packed file at most half the plain one, so that
  what a card leaves on the disk is its event and the kept states add little.

Usage: store_hub_memory.py CORVANE SEEDER [--only lag|view|db] [--rounds N]"""
import argparse
import asyncio
import concurrent.futures
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
from plug_serve_bench import memory_kib  # noqa: E402
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

TOKEN = "tok-bench"
HELLO = {"protocol_version": "0", "session": "ses_bench", "runtime": "claude", "project": "prj_a"}
LAGGERS = 5
CHANGE_BYTES = 20_000
# More than the broadcast holds (256) and the kernel's buffers of a socket
# together: a client that stops reading is greeted again.
CHANGES_PER_ROUND = 700
VIEW_BYTES = 31 * 1024 * 1024


class Host(host_process.Host):
    def __init__(self, corvane, seeder, work, cards=None):
        port = free_port()
        data = os.path.join(work, f"data-{port}")
        self.notes = os.path.join(work, "notes.md")
        with open(self.notes, "w") as f:
            f.write("# notes\n")
        subprocess.run([seeder, data, self.notes] + ([str(cards)] if cards else []), check=True, timeout=60)
        super().__init__(corvane, work, port=port, data_dir=data, token=TOKEN,
                         env=host_process.environment(work, log="warn"), stderr=False, ready=host_process.healthy(),
                         within=30, stop_within=30, slow_stop_fails=False, failure=SystemExit)

    def memory(self):
        """(now, peak) resident memory in MB."""
        now, peak = memory_kib(self.process.pid)
        return now / 1024, peak / 1024

    def reset_peak(self):
        """Starts the peak anew from the memory held now."""
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")

    def post_ops(self, ops):
        body = json.dumps({"hello": HELLO, "ops": ops}).encode()
        request = urllib.request.Request(self.base + "/v0/agent/ops", data=body, method="POST",
                                         headers={"content-type": "application/json",
                                                  "authorization": f"Bearer {TOKEN}"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            answer.read()


def text_card(id, text):
    return {"op": "create_object", "id": id, "label": id, "content": {"type": "text", "text": text},
            "placement": {"id": "plc_" + id, "container": "obj_canvas",
                          "geometry": {"x": 0, "y": 0, "width": 200, "height": 100, "z": 0}}}


async def greeted(host):
    """A canvas client, greeted; it reads only when asked to."""
    ws = await websockets.connect(f"ws://127.0.0.1:{host.port}/ws", max_size=None, max_queue=1,
                                  read_limit=2 ** 14, write_limit=2 ** 14, open_timeout=30, ping_interval=None)
    await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
    while json.loads(await asyncio.wait_for(ws.recv(), 60))["type"] != "welcome":
        pass
    return ws


async def read_until_quiet(ws, quiet=1.0):
    """Reads what the host sends until it has said nothing for `quiet` seconds;
    how many welcomes came and their bytes."""
    welcomes = 0
    size = 0
    while True:
        try:
            message = await asyncio.wait_for(ws.recv(), quiet)
        except asyncio.TimeoutError:
            return welcomes, size
        if '"type":"welcome"' in message[:200]:
            welcomes += 1
            size += len(message.encode())


async def reader(ws, stop):
    while not stop.is_set():
        try:
            await asyncio.wait_for(ws.recv(), 0.2)
        except asyncio.TimeoutError:
            pass


def lag_rounds(corvane, seeder, work, rounds, lagging):
    host = Host(corvane, seeder, work)
    figures = []
    try:
        async def scenario():
            clients = [await greeted(host) for _ in range(LAGGERS)]
            stop = asyncio.Event()
            readers = [] if lagging else [asyncio.create_task(reader(ws, stop)) for ws in clients]
            figures.append(("start", *host.memory(), 0, 0))
            pool = concurrent.futures.ThreadPoolExecutor(4)
            loop = asyncio.get_running_loop()
            filler = "x" * CHANGE_BYTES
            for r in range(rounds):
                host.reset_peak()
                jobs = [loop.run_in_executor(pool, host.post_ops, [text_card(f"obj_r{r}_{i}", filler + str(i))])
                        for i in range(CHANGES_PER_ROUND)]
                await asyncio.gather(*jobs)
                welcomes = sent = 0
                if lagging:
                    counts = await asyncio.gather(*(read_until_quiet(ws) for ws in clients))
                    welcomes = sum(count for count, _ in counts)
                    sent = sum(size for _, size in counts)
                else:
                    await asyncio.sleep(1.0)
                figures.append((f"round {r + 1}", *host.memory(), welcomes, sent))
            stop.set()
            for task in readers:
                await task
            for ws in clients:
                await ws.close()
            pool.shutdown()

        asyncio.run(scenario())
    finally:
        host.stop()
    return figures


def bench_lag(corvane, seeder, work, rounds):
    control = lag_rounds(corvane, seeder, work, rounds, lagging=False)
    lagged = lag_rounds(corvane, seeder, work, rounds, lagging=True)
    print(f"lagging clients: {LAGGERS} clients, {CHANGES_PER_ROUND} changes of {CHANGE_BYTES // 1000} KB a round; "
          f"peaks are each round's own; load {os.getloadavg()[0]:.1f}")
    print(f"{'':10} {'control now/peak MB':>20} {'lagging now/peak MB':>20} {'peak over control':>18} "
          f"{'catch-ups sent MB':>18} {'welcomes again':>15}")
    for (name, c_now, c_peak, _, _), (_, l_now, l_peak, welcomes, sent) in zip(control, lagged):
        over = f"{l_peak - c_peak:18.1f}" if welcomes else f"{'':18}"
        told = f"{sent / 1e6:18.1f}" if welcomes else f"{'':18}"
        print(f"{name:10} {c_now:9.1f} /{c_peak:9.1f} {l_now:9.1f} /{l_peak:9.1f} {over} {told} {welcomes:15}")


def view_once(host, path):
    url = f"{host.base}/v0/files/view?path={urllib.request.quote(path)}&token={TOKEN}"
    with urllib.request.urlopen(url, timeout=120) as answer:
        return len(answer.read())


def bench_view(corvane, seeder, work):
    path = os.path.join(work, "big.txt")
    line = "the quick brown fox jumps over the lazy dog, again and again\n"
    with open(path, "w") as f:
        f.write(line * (VIEW_BYTES // len(line)))
    size = os.path.getsize(path) / (1024 * 1024)
    print(f"file views of a {size:.0f} MiB file")
    print(f"{'requests':>9} {'host before MB':>15} {'host peak MB':>13} {'peak - before':>14} {'per view / file':>16}")
    for count in (1, 8):
        host = Host(corvane, seeder, work)
        try:
            before, _ = host.memory()
            with concurrent.futures.ThreadPoolExecutor(count) as pool:
                sizes = list(pool.map(lambda _: view_once(host, path), range(count)))
            assert all(s > size * 1024 * 1024 for s in sizes), sizes
            _, peak = host.memory()
            print(f"{count:9} {before:15.1f} {peak:13.1f} {peak - before:14.1f} {(peak - before) / count / size:15.2f}x")
        finally:
            host.stop()


def plain_copy(db, copy):
    """The file with every packed checkpoint and keyframe written back plain."""
    shutil.copy(db, copy)
    connection = sqlite3.connect(copy)
    for table, packed, plain in (("checkpoint", 4, 3), ("keyframe", 2, 1)):
        rows = connection.execute(f"SELECT project, seq, payload FROM {table} WHERE format = ?", (packed,)).fetchall()
        for project, seq, payload in rows:
            connection.execute(f"UPDATE {table} SET format = ?, payload = ? WHERE project = ? AND seq = ?",
                               (plain, zlib.decompress(payload).decode(), project, seq))
    connection.commit()
    connection.execute("VACUUM")
    connection.close()
    return os.path.getsize(copy)


def bench_db(corvane, seeder, work):
    host = Host(corvane, seeder, work)
    operations, batch = 100_000, 50
    started = time.monotonic()
    try:
        cards = [text_card(f"obj_d{b}_{i}", f"card {b}.{i}: a few words of text")
                 for b in range(operations // batch) for i in range(batch)]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            jobs = [pool.submit(host.post_ops, cards[b * batch:(b + 1) * batch]) for b in range(operations // batch)]
            for job in jobs:
                job.result()
    finally:
        host.stop()
    took = time.monotonic() - started
    db = os.path.join(host.data_dir, "workspace.db")
    packed = os.path.join(work, "packed.db")
    shutil.copy(db, packed)
    connection = sqlite3.connect(packed)
    rows = connection.execute("SELECT (SELECT count(*) FROM checkpoint), (SELECT count(*) FROM keyframe)").fetchone()
    connection.execute("VACUUM")
    connection.close()
    packed_size = os.path.getsize(packed)
    plain_size = plain_copy(db, os.path.join(work, "plain.db"))
    connection = sqlite3.connect(packed)
    events = connection.execute("SELECT count(*), coalesce(sum(length(payload) + length(at) + length(actor)), 0) "
                                "FROM events").fetchone()
    connection.close()
    card_json = sum(len(json.dumps(card)) for card in cards) / len(cards)
    mb = 1024 * 1024
    print(f"workspace.db after {operations} operations ({took:.0f} s; {rows[0]} checkpoint, {rows[1]} keyframes)")
    print(f"  checkpoints and keyframes plain:  {plain_size / mb:8.1f} MB")
    print(f"  checkpoints and keyframes packed: {packed_size / mb:8.1f} MB ({packed_size / plain_size:.2f} of plain; "
          f"goal at most 0.5: {'met' if packed_size <= plain_size / 2 else 'NOT met'})")
    print(f"  per card: {packed_size / operations:.0f} bytes on the disk, {events[1] / operations:.0f} of them its "
          f"event's row ({events[0]} event rows), beside {card_json:.0f} bytes of its operation as plain JSON "
          f"(x{packed_size / operations / card_json:.2f}); {plain_size / operations:.0f} bytes with the rows plain "
          f"(x{plain_size / operations / card_json:.2f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("seeder")
    parser.add_argument("--only", choices=["lag", "view", "db"])
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="corvane-memory-")
    try:
        if args.only in (None, "lag"):
            bench_lag(args.corvane, args.seeder, work, args.rounds)
        if args.only in (None, "view"):
            bench_view(args.corvane, args.seeder, work)
        if args.only in (None, "db"):
            bench_db(args.corvane, args.seeder, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
