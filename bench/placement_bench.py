#!/usr/bin/python3
"""A card that arrives without a position, placed by the real `corvane serve` as
its canvas fills: one `create_object` a batch over POST /v0/agent/ops, on one
connection, at about 1,000 and about 10,000 cards on the canvas, beside the
same cards sent with a geometry and sent with no placement at all.

Three hosts run side by side over data directories of the routes' test seeder,
one for each kind of card, and each canvas is filled to the same sizes with
cards the host placed itself (batches of many cards without a position), so
that the canvas looks like one an agent filled. The kinds take turns request
by request, so that the machine's load falls on all of them alike. Each
figure is the number of requests a second on one connection, from the round
trip of each request (sent whole, then read until the answer's last byte), and
the host's CPU per request; a round's cards stay on the canvas, so the canvas
grows by the cards measured (the sizes printed are those at the start and end).

Goals, printed beside the figures: a card placed by the host at 10,000 cards
costs at most 1.5 times what it costs at 1,000 (the median turns' rates), and
at most 1.5 times what the same card costs when it comes with its geometry
(in the median turn; each turn's ratio is of kinds measured side by side).

Usage: placement_bench.py CORVANE SEEDER [--rounds N] [--requests N] [--sizes 1000,10000]"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

TOKEN = "tok-bench"
CANVAS = "obj_canvas"
HELLO = {"protocol_version": "0", "session": "ses_bench", "runtime": "claude", "project": "prj_a"}
KINDS = ("placed by the host", "with a geometry", "no placement")
FILL_BATCH = 500
GOAL = 1.5


class Host(host_process.Host):
    def __init__(self, corvane, seeder, work, name):
        port = free_port()
        data = os.path.join(work, f"data-{name}")
        subprocess.run([seeder, data, os.path.join(work, "notes.md")], check=True, timeout=60)
        env = host_process.environment(work, log="warn")
        super().__init__(corvane, work, port=port, data_dir=data, token=TOKEN, env=env, stderr=False, within=30,
                         stop_within=30, slow_stop_fails=False, failure=SystemExit)
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.cards = 3  # the seeder's question, text card and file card on the canvas
        self.made = 0

    def cpu_seconds(self):
        """CPU time of every thread of the host so far, to the nanosecond: the process's CPU-time clock."""
        return time.clock_gettime(((~self.process.pid) << 3) | 2)

    def request(self, body):
        """Posts one prepared request and reads its answer whole; the status."""
        self.connection.sendall(body)
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.received()
        head, rest = answer.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            rest += self.received()
        status = int(head.split(b" ", 2)[1])
        if status != 200:
            raise SystemExit(f"the host answered {status}: {rest[:300]!r}")
        return status

    def received(self):
        chunk = self.connection.recv(65536)
        if not chunk:
            raise SystemExit("the host closed the connection")
        return chunk

    def post(self, ops):
        text = json.dumps({"hello": HELLO, "ops": ops}).encode()
        return (f"POST /v0/agent/ops HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(text)}\r\n\r\n").encode() + text

    def card(self, kind):
        """A new text card's create_object of the kind; the one placed by the host lacks a geometry."""
        self.made += 1
        name = f"bench{self.made}"
        op = {"op": "create_object", "id": f"obj_{name}", "label": f"Card {self.made}",
              "content": {"type": "text", "text": f"card {self.made}"}}
        if kind == "placed by the host":
            op["placement"] = {"id": f"plc_{name}", "container": CANVAS}
        elif kind == "with a geometry":
            # Far from the cards the host placed, each on a spot of its own.
            x, y = (self.made % 200) * 300, 1_000_000 + (self.made // 200) * 160
            op["placement"] = {"id": f"plc_{name}", "container": CANVAS,
                               "geometry": {"x": x, "y": y, "width": 260, "height": 120, "z": 0}}
        return op

    def fill(self, cards):
        """Grows the canvas to `cards` with batches of cards the host places."""
        while self.cards < cards:
            count = min(FILL_BATCH, cards - self.cards)
            self.request(self.post([self.card("placed by the host") for _ in range(count)]))
            self.cards += count

    def timed(self, body):
        """The round trip of one prepared request, in seconds."""
        started = time.perf_counter()
        self.request(body)
        return time.perf_counter() - started

    def stop(self):
        self.connection.close()
        super().stop()


def turn(hosts, requests):
    """One turn: `requests` one-card batches of each kind, the kinds taking turns request by request so that
    the machine's load falls on them alike. For each kind, requests a second on one connection from the round
    trips, and its host's CPU per request."""
    bodies = {kind: [host.post([host.card(kind)]) for _ in range(requests)] for kind, host in hosts.items()}
    spent = {kind: 0.0 for kind in hosts}
    cpu_before = {kind: host.cpu_seconds() for kind, host in hosts.items()}
    for n in range(requests):
        for kind, host in hosts.items():
            spent[kind] += host.timed(bodies[kind][n])
    result = {}
    for kind, host in hosts.items():
        cpu = host.cpu_seconds() - cpu_before[kind]
        if kind != "no placement":
            host.cards += requests
        result[kind] = (requests / spent[kind], cpu * 1e6 / requests)
    return result


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def spread(values, digits=0):
    low, high = min(values), max(values)
    return f"{low:,.{digits}f}" if low == high else f"{low:,.{digits}f}-{high:,.{digits}f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("seeder")
    parser.add_argument("--rounds", type=int, default=3, help="turns of each kind at each size")
    parser.add_argument("--requests", type=int, default=200, help="cards a turn")
    parser.add_argument("--sizes", default="1000,10000", help="cards on the canvas before each size's turns")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="corvane-placement-bench-")
    print(f"load average at the start {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
          f"{args.rounds} turns of {args.requests} one-card batches a kind and size, one connection", flush=True)
    hosts = {}
    try:
        with open(os.path.join(work, "notes.md"), "w") as f:
            f.write("# Notes\n")
        for n, kind in enumerate(KINDS):
            hosts[kind] = Host(args.corvane, args.seeder, work, str(n))
        results = {}
        for size in sizes:
            started = {kind: host.cards for kind, host in hosts.items()}
            for host in hosts.values():
                host.fill(size)
            runs = {kind: [] for kind in KINDS}
            for _ in range(args.rounds):
                for kind, (rate, cpu) in turn(hosts, args.requests).items():
                    runs[kind].append((rate, cpu))
            results[size] = runs
            print(f"at {size:,} cards (the canvas of the card placed by the host grew to "
                  f"{hosts[KINDS[0]].cards:,}; filled from {started[KINDS[0]]:,}):")
            for kind in KINDS:
                rates = [rate for rate, _ in runs[kind]]
                cpus = [cpu for _, cpu in runs[kind]]
                print(f"  {kind:20s} {spread(rates):>13s} requests/s   host CPU {spread(cpus, 1):>13s} us/request")
        # Cost is the inverse of the rate. Beside the other kinds, each turn's own ratio (the kinds ran side
        # by side in it) and the median turn's against the goal; across sizes, the median turns' rates.
        placed = KINDS[0]
        print("ratios of the costs, each beside its goal (cost: the inverse of the rate; host CPU beside it):")
        first, last = sizes[0], sizes[-1]
        growth = median([r for r, _ in results[first][placed]]) / median([r for r, _ in results[last][placed]])
        cpu_growth = median([c for _, c in results[last][placed]]) / median([c for _, c in results[first][placed]])
        print(f"  placed by the host at {last:,} cards beside at {first:,}, median turns: x{growth:.2f} "
              f"(host CPU x{cpu_growth:.2f}); goal at most x{GOAL}: {'met' if growth <= GOAL else 'NOT met'}")
        for size in sizes:
            runs = results[size]
            for peer, goal in (("with a geometry", GOAL), ("no placement", None)):
                ratios = [p / r for (r, _), (p, _) in zip(runs[placed], runs[peer])]
                cpus = [c / pc for (_, c), (_, pc) in zip(runs[placed], runs[peer])]
                verdict = (f"; goal at most x{goal}: {'met' if median(ratios) <= goal else 'NOT met'}"
                           if goal else "")
                print(f"  placed by the host beside {peer} at {size:,}: x{median(ratios):.2f} in the median turn "
                      f"(turns x{spread(ratios, 2)}; host CPU x{median(cpus):.2f}){verdict}")
    finally:
        for host in hosts.values():
            host.stop()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
