#!/usr/bin/python3
"""Plugged machines under load: 100 fake plugs (Python websockets, spread over
four processes) plug into the plug test host and answer every ask at once,
while wrk asks them through the host (each request one find_files ask to one
machine, round robin over the machines). Printed beside it, measured in the
same run: the same requests answered by the host's own machine (a directory
listing on the blocking pool, no plug in between) and /healthz (the HTTP
ceiling), and the host's memory before the plugs, with them, and at its peak.

Usage: plug_serve_bench.py PLUG_TEST_SERVER [--machines N] [--seconds S]"""
import argparse
import asyncio
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tests", "server"))
import host_process  # noqa: E402

TOKEN = "tok-bench"


def memory_kib(pid):
    """The host's resident memory now and at its peak, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


def plugs(port, folder, ids, ready, stop):
    """Runs fake plugs in this process until `stop` is set; each answers at once."""
    import websockets

    async def plug(machine):
        url = f"ws://127.0.0.1:{port}/v0/machines/plug?token={TOKEN}"
        async with websockets.connect(url, max_size=None) as ws:
            await ws.send(json.dumps({"says": "hello", "machine": machine, "name": machine, "folder": folder}))
            assert json.loads(await ws.recv())["says"] == "plugged"
            ready.put(machine)
            async for text in ws:
                frame = json.loads(text)
                if frame.get("says") == "ask":
                    await ws.send(json.dumps({"says": "answer", "ask": frame["ask"],
                                              "answer": {"answer": "paths", "said": ["src/main.cpp"]}}))

    async def main():
        tasks = [asyncio.create_task(plug(m)) for m in ids]
        while not stop.is_set():
            await asyncio.sleep(0.1)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())


def wrk(port, paths, seconds, connections):
    """Requests per second over the paths, round robin."""
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write("paths = {" + ",".join(json.dumps(p) for p in paths) + "}\n"
                 "i = 0\n"
                 f'wrk.headers["Authorization"] = "Bearer {TOKEN}"\n'
                 "request = function()\n  i = i + 1\n  return wrk.format(\"GET\", paths[(i % #paths) + 1])\nend\n"
                 "done = function(summary, latency, requests)\n"
                 "  io.write(string.format(\"non2xx %d\\n\", summary.errors.status))\nend\n")
    script.close()
    out = subprocess.run(["wrk", "--latency", "-t2", f"-c{connections}", f"-d{seconds}s", "-s", script.name,
                          f"http://127.0.0.1:{port}"], capture_output=True, text=True, timeout=seconds + 60).stdout
    os.unlink(script.name)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+\w+)", out)
    failed = int(re.search(r"non2xx (\d+)", out).group(1))
    return rate, (p99.group(1) if p99 else "?"), failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--machines", type=int, default=100)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="corvane-plug-bench-")
    lent = os.path.join(work, "lent")
    os.makedirs(os.path.join(lent, "src"))
    host = None
    workers = []
    stop = multiprocessing.Event()
    try:
        host = host_process.Host(args.server, work, serve=False, data_dir=os.path.join(work, "data"), token=TOKEN,
                                 args=["--project", f"Lent={lent}"], env=host_process.environment(work, log="warn"),
                                 stdout=False, stderr=False, ready=host_process.listening, stop_within=15,
                                 slow_stop_fails=False, failure=SystemExit)
        port = host.port
        rss_before, _ = memory_kib(host.process.pid)

        ids = [f"mch_bench{i:03d}" for i in range(args.machines)]
        ready = multiprocessing.Queue()
        for k in range(4):
            w = multiprocessing.Process(target=plugs, args=(port, lent, ids[k::4], ready, stop), daemon=True)
            w.start()
            workers.append(w)
        for _ in ids:
            ready.get(timeout=30)
        time.sleep(0.5)
        rss_plugged, _ = memory_kib(host.process.pid)

        results = [
            ("asks to 100 plugged machines", wrk(port, [f"/test/plugged/{m}/find?query=ma" for m in ids],
                                                  args.seconds, args.connections)),
            ("peer: the host's own machine lists a folder", wrk(port, [f"/test/plugged/mch_host/list?path={lent}"],
                                                                 args.seconds, args.connections)),
            ("ceiling: /healthz", wrk(port, ["/healthz"], args.seconds, args.connections)),
        ]
        rss_after, peak = memory_kib(host.process.pid)

        print(f"plugged machines: {args.machines}, wrk: 2 threads, {args.connections} connections, "
              f"{args.seconds} s each")
        for name, (rate, p99, failed) in results:
            print(f"  {name:48s} {rate:10.0f} requests/s   p99 {p99:>8s}   non-2xx {failed}")
        print(f"  host memory: {rss_before / 1024:.1f} MiB before the plugs, {rss_plugged / 1024:.1f} MiB with "
              f"{args.machines} plugged ({(rss_plugged - rss_before) / args.machines:.0f} KiB each), "
              f"{rss_after / 1024:.1f} MiB after the asks, peak {peak / 1024:.1f} MiB")
    finally:
        stop.set()
        for w in workers:
            w.join(timeout=10)
            if w.is_alive():
                w.kill()
        if host:
            host.stop()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
