#!/usr/bin/python3
"""The `corvane` program as whole processes with a real host up: `corvane hook
UserPromptSubmit --runtime codex` (one callback, its payload on standard
input, answered through the host) and `corvane status`, each beside
`corvane --version` as the floor of starting the program at all, run
interleaved in the same rounds. Goal: the hook within 10 ms of the floor.
Beside the real time, each command's own CPU (user and system) and the
host's CPU while it ran, which a loaded machine changes far less.

Usage: command_bench.py CORVANE [ROUNDS]"""
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CORVANE = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_cpu(pid):
    """The host's CPU so far, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def own_cpu():
    """The CPU of the children waited for so far, in milliseconds."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000


def main():
    home = tempfile.mkdtemp(prefix="corvane-command-bench-")
    try:
        os.makedirs(os.path.join(home, ".codex"))
        data = os.path.join(home, "data")
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("CORVANE_", "CODEX_", "TAVIX_"))}
        env.update(HOME=home, CORVANE_HOME_DIR=home, CORVANE_LOG="warn", CORVANE_DATA_DIR=data,
                   CORVANE_HOST_URL=f"http://127.0.0.1:{port}")
        out = open(os.path.join(home, "out"), "w")
        host = subprocess.Popen([CORVANE, "serve", "--bind", f"127.0.0.1:{port}"], stdout=out,
                                stderr=subprocess.DEVNULL, env=env)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                with open(os.path.join(home, "out")) as f:
                    if f.read().endswith("/mcp\n"):
                        break
                time.sleep(0.05)
            else:
                raise SystemExit("the host did not start")
            payload = json.dumps({"session_id": "ses_bench", "cwd": home, "prompt": "go"})
            runs = {
                "--version": ([CORVANE, "--version"], None),
                "hook": ([CORVANE, "hook", "UserPromptSubmit", "--runtime", "codex"], payload),
                "status": ([CORVANE, "status"], None),
            }
            # The session is started once, so each callback is an ordinary one.
            subprocess.run([CORVANE, "hook", "SessionStart", "--runtime", "codex"], input=payload, text=True,
                           env=env, check=True, capture_output=True)
            times = {name: [] for name in runs}
            cpu = {name: [] for name in runs}
            served = {name: 0.0 for name in runs}
            for _ in range(ROUNDS):
                for name, (command, given) in runs.items():
                    host_before, own_before = host_cpu(host.pid), own_cpu()
                    start = time.perf_counter()
                    subprocess.run(command, input=given, text=True, env=env, check=True, capture_output=True)
                    times[name].append((time.perf_counter() - start) * 1000)
                    cpu[name].append(own_cpu() - own_before)
                    served[name] += host_cpu(host.pid) - host_before
        finally:
            host.send_signal(signal.SIGINT)
            host.wait(timeout=15)
            out.close()
        floor = statistics.median(times["--version"])
        cpu_floor = statistics.median(cpu["--version"])
        print(f"corvane as a whole process, {ROUNDS} interleaved rounds, host up (ms; real time median and p90, "
              "the process's CPU median, the host's CPU per run):")
        for name, values in times.items():
            values.sort()
            median = statistics.median(values)
            p90 = values[int(len(values) * 0.9) - 1]
            own = statistics.median(cpu[name])
            beside = ("the floor" if name == "--version"
                      else f"{median - floor:+.1f} ms beside the floor ({own - cpu_floor:+.1f} ms of CPU)")
            print(f"  {name:<10} {median:7.1f} {p90:7.1f} {own:7.1f} {served[name] / ROUNDS:7.2f}   {beside}")
        print("goal: the hook within 10 ms of the floor")
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
