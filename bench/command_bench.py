#!/usr/bin/python3
"""The `corvane` program as whole processes with a real host up: `corvane hook
UserPromptSubmit --runtime codex` (one callback, its payload on standard
input, answered through the host) and `corvane status`, each beside
`corvane --version` as the floor of starting the program at all and `true`
as the floor of starting any process, run interleaved in the same rounds.
Goals: the hook within 10 ms of `corvane --version`, and under 20 ms as a
whole process. Beside the real time, each command's own CPU (user and
system) and the host's CPU while it ran, which a loaded machine changes far
less; then what the loader does to start the program (its libraries,
relocations and time, from the loader's own statistics).

Usage: command_bench.py CORVANE [ROUNDS]"""
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tests", "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

CORVANE = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 40


def host_cpu(pid):
    """The host's CPU so far, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def own_cpu():
    """The CPU of the children waited for so far, in milliseconds."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000


def load():
    return f"{os.getloadavg()[0]:.1f}"


def loader_figures(env):
    """What the loader does to start `corvane --version`."""
    traced = subprocess.run([CORVANE, "--version"], env=dict(env, LD_TRACE_LOADED_OBJECTS="1"),
                            capture_output=True, text=True, check=True).stdout
    libraries = [line for line in traced.splitlines() if "=>" in line]
    stats = subprocess.run([CORVANE, "--version"], env=dict(env, LD_DEBUG="statistics"),
                           capture_output=True, text=True, check=True).stderr

    def figure(label):
        found = re.search(label + r":\s+([\d,]+)", stats)
        return int(found.group(1).replace(",", "")) if found else 0

    return (f"{len(libraries)} shared libraries, {figure('number of relative relocations'):,} relative and "
            f"{figure('final number of relocations'):,} symbol relocations, "
            f"{figure('total startup time in dynamic loader') / 1e6:.2f}M cycles in the loader")


def main():
    home = tempfile.mkdtemp(prefix="corvane-command-bench-")
    try:
        os.makedirs(os.path.join(home, ".codex"))
        data = os.path.join(home, "data")
        port = free_port()
        env = host_process.environment(home, log="warn", drop=("CORVANE_", "CODEX_", "TAVIX_"), CORVANE_DATA_DIR=data,
                                       CORVANE_HOST_URL=f"http://127.0.0.1:{port}")
        host = host_process.Host(CORVANE, home, port=port, data_dir=data, env=env, name="host", stderr=False,
                                 ready=host_process.announced_through("/mcp\n"), within=30, stop_within=15,
                                 slow_stop_fails=False, failure=SystemExit)
        try:
            payload = json.dumps({"session_id": "ses_bench", "cwd": home, "prompt": "go"})
            runs = {
                "true": ([shutil.which("true")], None),
                "--version": ([CORVANE, "--version"], None),
                "hook": ([CORVANE, "hook", "UserPromptSubmit", "--runtime", "codex"], payload),
                "status": ([CORVANE, "status"], None),
            }
            # The session is started once, so each callback is an ordinary one.
            subprocess.run([CORVANE, "hook", "SessionStart", "--runtime", "codex"], input=payload, text=True,
                           env=env, check=True, capture_output=True)
            load_before = load()
            times = {name: [] for name in runs}
            cpu = {name: [] for name in runs}
            served = {name: 0.0 for name in runs}
            for _ in range(ROUNDS):
                for name, (command, given) in runs.items():
                    host_before, own_before = host_cpu(host.process.pid), own_cpu()
                    start = time.perf_counter()
                    subprocess.run(command, input=given, text=True, env=env, check=True, capture_output=True)
                    times[name].append((time.perf_counter() - start) * 1000)
                    cpu[name].append(own_cpu() - own_before)
                    served[name] += host_cpu(host.process.pid) - host_before
            load_after = load()
            started = loader_figures(env)
        finally:
            host.stop()
        floor = statistics.median(times["--version"])
        cpu_floor = statistics.median(cpu["--version"])
        print(f"corvane as a whole process, {ROUNDS} interleaved rounds, host up, load average {load_before} before "
              f"and {load_after} after on {os.cpu_count()} processors (ms; real time median and p90, the process's "
              "CPU median, the host's CPU per run):")
        for name, values in times.items():
            values.sort()
            median = statistics.median(values)
            p90 = values[int(len(values) * 0.9) - 1]
            own = statistics.median(cpu[name])
            beside = {"true": "the floor of any process", "--version": "the program's floor"}.get(
                name, f"{median - floor:+.1f} ms beside --version ({own - cpu_floor:+.1f} ms of CPU)")
            print(f"  {name:<10} {median:7.1f} {p90:7.1f} {own:7.1f} {served[name] / ROUNDS:7.2f}   {beside}")
        print(f"starting `corvane --version`: {started}")
        hook = statistics.median(times["hook"])
        within = hook - floor
        print(f"goal: the hook within 10 ms of --version: {within:+.1f} ms, {'met' if within <= 10 else 'NOT met'}")
        print(f"goal: the hook under 20 ms as a whole process: {hook:.1f} ms beside true's "
              f"{statistics.median(times['true']):.1f} ms, {'met' if hook < 20 else 'NOT met'}")
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
