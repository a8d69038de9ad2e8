#!/usr/bin/python3
"""GET /v0/git of one repository from the real `corvane serve`, on a host that
holds about 1 GiB (1,000 projects of 1,000 cards each, written by
`corvane_seed_projects`) beside a fresh host, side by side in one run.

A git word runs git several times, each start through the process kit: a
start that copies the host grows with the host's memory, one that shares it
until git runs does not. Each round takes the median of a batch of requests
on both hosts, a request on each in turn; the figure is the median of the
rounds' medians on the large host beside the fresh one's (the goal: at most
1.7 times). Printed beside them: the hosts' resident memory, and their CPU
time a request.

Usage: host_git_bench.py CORVANE SEED_PROJECTS [--rounds R] [--requests N] [--data DIR]
       (--data keeps the large host's data between runs)"""
import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
import host_process  # noqa: E402

PROJECTS = 1000
CARDS = 1000


class Host(host_process.Host):
    def __init__(self, corvane, work, data, name):
        env = host_process.environment(work, log="warn")
        super().__init__(corvane, work, data_dir=data, env=env, stderr=False, within=600, poll=0.5,
                         stop_within=60, slow_stop_fails=False, name=name, failure=SystemExit)
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def get(self, path):
        self.connection.request("GET", path)
        answer = self.connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise SystemExit(f"GET {path}: {answer.status} {body[:200]!r}")
        return body

    def resident_mib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def repository(work):
    """A repository with a commit, a changed file and a file git does not know."""
    repo = os.path.join(work, "repo")
    os.makedirs(repo)
    git = ["git", "-C", repo, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"]
    subprocess.run([*git, "init", "-q", "-b", "main"], check=True)
    for i in range(50):
        with open(os.path.join(repo, f"file{i}.txt"), "w") as f:
            f.write(f"line {i}\n" * 20)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "first"], check=True)
    with open(os.path.join(repo, "file0.txt"), "a") as f:
        f.write("changed\n")
    with open(os.path.join(repo, "new.txt"), "w") as f:
        f.write("new\n")
    return repo


def round_of(hosts, path, requests):
    """One round: `requests` GETs on each host, taken in turns so that a load
    that comes and goes meets both alike; each host's median milliseconds and
    its CPU a request."""
    times = {name: [] for name in hosts}
    cpu_before = {name: host.cpu_seconds() for name, host in hosts.items()}
    for _ in range(requests):
        for name, host in hosts.items():
            started = time.perf_counter()
            host.get(path)
            times[name].append((time.perf_counter() - started) * 1000)
    return {name: (statistics.median(times[name]),
                   (host.cpu_seconds() - cpu_before[name]) * 1000 / requests) for name, host in hosts.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corvane")
    parser.add_argument("seed_projects")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=30)
    parser.add_argument("--data", help="the large host's data directory, kept between runs")
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="corvane-bench-git-")
    try:
        large_data = options.data or os.path.join(work, "data-large")
        if not os.path.exists(os.path.join(large_data, "workspace.db")):
            print(f"seeding {PROJECTS} projects of {CARDS} cards ...", flush=True)
            subprocess.run([options.seed_projects, large_data, str(PROJECTS), str(CARDS)], check=True, timeout=3600)
        repo = repository(work)
        path = "/v0/git?path=" + urllib.parse.quote(repo)
        fresh = Host(options.corvane, work, os.path.join(work, "data-fresh"), "fresh")
        large = Host(options.corvane, work, large_data, "large")
        try:
            hosts = {"fresh": fresh, "large": large}
            round_of(hosts, path, 3)  # the first word of a folder is not the figure
            medians = {"fresh": [], "large": []}
            cpu = {"fresh": [], "large": []}
            for _ in range(options.rounds):
                for name, (median, cpu_ms) in round_of(hosts, path, options.requests).items():
                    medians[name].append(median)
                    cpu[name].append(cpu_ms)
            fresh_ms = statistics.median(medians["fresh"])
            large_ms = statistics.median(medians["large"])
            print(f"GET /v0/git, medians of {options.rounds} rounds of {options.requests} requests")
            for name, host in (("fresh", fresh), ("large", large)):
                rounds = ", ".join(f"{m:.2f}" for m in medians[name])
                print(f"  {name:5s} host ({host.resident_mib():7.0f} MiB resident): "
                      f"{statistics.median(medians[name]):7.2f} ms   host CPU {statistics.median(cpu[name]):6.2f} ms "
                      f"a request   rounds {rounds}")
            cpu_ratio = statistics.median(cpu["large"]) / max(statistics.median(cpu["fresh"]), 1e-9)
            print(f"  large / fresh: x{large_ms / fresh_ms:.2f} (goal: at most x1.70); host CPU x{cpu_ratio:.2f}")
        finally:
            fresh.stop()
            large.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
