#!/usr/bin/python3
"""The `corvane` program as whole processes with a real host up: `corvane hook
UserPromptSubmit --runtime codex` (one callback, its payload on standard
input, answered through the host) and `corvane status`, each beside
`corvane --version` as the floor of starting the program at all and `true`
as the floor of starting any process, run interleaved in the same rounds.
The hook's peer runs in the same rounds: `curl` as a whole process POSTing
the requests the hook sends (its agent event and its claim of the person's
intents) to the same routes with the same bodies, each event under a batch
id of its own as the hook's are; the bodies are the hook's own, taken once
through a loopback relay in front of the host. Goals: the hook within 1.2
times the curl POST, within 10 ms of `corvane --version`, and under 20 ms
as a whole process. Beside the real time, each command's own CPU (user and
system) and the host's CPU while it ran, which a loaded machine changes far
less; then what the loader does to start the program (its libraries,
relocations and time, from the loader's own statistics). With `--beside
OTHER`, another build of the program (an earlier one, say) runs its
`--version`, hook and status in the same rounds against the same host, each
read beside this one's.

Usage: command_bench.py CORVANE [ROUNDS] [--beside OTHER]"""
import http.client
import http.server
import itertools
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "tests", "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

ARGS = sys.argv[1:]
OTHER = None
if "--beside" in ARGS:
    at = ARGS.index("--beside")
    OTHER = ARGS[at + 1]
    del ARGS[at:at + 2]
CORVANE = ARGS[0]
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 40
# The commands the other build runs beside this one's, by the names of this one's.
BESIDE = ("--version", "hook", "status")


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


def loader_figures(env, program=None):
    """What the loader does to start `corvane --version`."""
    program = program or CORVANE
    traced = subprocess.run([program, "--version"], env=dict(env, LD_TRACE_LOADED_OBJECTS="1"),
                            capture_output=True, text=True, check=True).stdout
    libraries = [line for line in traced.splitlines() if "=>" in line]
    stats = subprocess.run([program, "--version"], env=dict(env, LD_DEBUG="statistics"),
                           capture_output=True, text=True, check=True).stderr

    def figure(label):
        found = re.search(label + r":\s+([\d,]+)", stats)
        return int(found.group(1).replace(",", "")) if found else 0

    return (f"{len(libraries)} shared libraries, {figure('number of relative relocations'):,} relative and "
            f"{figure('final number of relocations'):,} symbol relocations, "
            f"{figure('total startup time in dynamic loader') / 1e6:.2f}M cycles in the loader")


CURL_GOAL = 1.2  # the hook beside curl POSTing the same requests


class Relay(http.server.ThreadingHTTPServer):
    """A loopback relay in front of the host that keeps each request it passes on."""

    daemon_threads = True

    def __init__(self, host_port):
        self.host_port = host_port
        self.kept = []
        super().__init__(("127.0.0.1", 0), RelayHandler)


class RelayHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        headers = {name: value for name, value in self.headers.items()
                   if name.lower() in ("content-type", "authorization", "accept")}
        host = http.client.HTTPConnection("127.0.0.1", self.server.host_port, timeout=15)
        try:
            host.request("POST", self.path, body=body, headers=headers)
            answer = host.getresponse()
            answered = answer.read()
            self.server.kept.append((self.path, headers, body, answer.status))
            self.send_response(answer.status)
            self.send_header("content-type", answer.getheader("content-type", "application/json"))
            self.send_header("content-length", str(len(answered)))
            self.end_headers()
            self.wfile.write(answered)
        finally:
            host.close()


def hook_requests(command, payload, env, host_port):
    """The requests one `corvane hook` sends, taken through a relay: (path, headers, body, the host's status)
    in order."""
    relay = Relay(host_port)
    serving = threading.Thread(target=relay.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    try:
        subprocess.run(command, input=payload, text=True, check=True, capture_output=True, timeout=30,
                       env=dict(env, CORVANE_HOST_URL=f"http://127.0.0.1:{relay.server_address[1]}"))
    finally:
        relay.shutdown()
        relay.server_close()
    if not relay.kept:
        raise SystemExit("the hook sent the host nothing through the relay")
    return relay.kept


class CurlPeer:
    """`curl` POSTing the hook's requests in one process, one connection, each
    event under a fresh batch id; `next_command` writes the bodies of the next
    run and gives its command line."""

    def __init__(self, curl, requests, port, folder):
        self.curl, self.requests, self.port, self.folder = curl, requests, port, folder
        self.count = itertools.count()

    def next_command(self):
        k = next(self.count)
        command = [self.curl]
        for i, (path, headers, body, _) in enumerate(self.requests):
            text = json.loads(body)
            if isinstance(text, dict) and isinstance(text.get("batch"), str):
                kept = text["batch"]
                stamp = f"{k:04x}"
                text["batch"] = kept[:len(kept) - len(stamp)] + stamp if len(stamp) < len(kept) - 4 else kept + stamp
            file = os.path.join(self.folder, f"body-{i}.json")
            with open(file, "w") as f:
                json.dump(text, f)
            if i:
                command.append("--next")
            command += ["-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--data-binary", f"@{file}"]
            for name, value in headers.items():
                command += ["-H", f"{name}: {value}"]
            command.append(f"http://127.0.0.1:{self.port}{path}")
        return command


    def check(self, output):
        """curl must be answered as the hook was (an event sent twice, for one, would be answered otherwise)."""
        codes = [int(code) for code in output.split()]
        expected = [status for _, _, _, status in self.requests]
        if codes != expected:
            raise SystemExit(f"curl was answered {codes} where the hook was answered {expected}")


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
            if OTHER:
                for name in BESIDE:
                    command, given = runs[name]
                    runs["other " + name] = ([OTHER] + command[1:], given)
            # The session is started once, so each callback is an ordinary one.
            subprocess.run([CORVANE, "hook", "SessionStart", "--runtime", "codex"], input=payload, text=True,
                           env=env, check=True, capture_output=True)
            sent = hook_requests(runs["hook"][0], payload, env, port)
            curl = shutil.which("curl")
            peer = CurlPeer(curl, sent, port, home) if curl else None
            if peer:
                runs["curl POST"] = (None, None)
            print("the hook's requests, sent again by curl:",
                  ", ".join(f"{path} ({len(body)} bytes, answered {status})" for path, _, body, status in sent)
                  if peer else "no curl here")
            load_before = load()
            times = {name: [] for name in runs}
            cpu = {name: [] for name in runs}
            served = {name: 0.0 for name in runs}
            for _ in range(ROUNDS):
                for name, (command, given) in runs.items():
                    if command is None:
                        command = peer.next_command()
                    host_before, own_before = host_cpu(host.process.pid), own_cpu()
                    start = time.perf_counter()
                    done = subprocess.run(command, input=given, text=True, env=env, check=True, capture_output=True)
                    times[name].append((time.perf_counter() - start) * 1000)
                    if name == "curl POST":
                        peer.check(done.stdout)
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
            print(f"  {name:<15} {median:7.1f} {p90:7.1f} {own:7.1f} {served[name] / ROUNDS:7.2f}   {beside}")
        print(f"starting `corvane --version`: {started}")
        if OTHER:
            print(f"starting the other build's `--version`: {loader_figures(env, OTHER)}")
            print("this build beside the other, in the same rounds (real time, CPU): " + ", ".join(
                f"{name} x{statistics.median(times[name]) / statistics.median(times['other ' + name]):.2f} "
                f"({statistics.median(times[name]):.1f} beside {statistics.median(times['other ' + name]):.1f} ms), "
                f"x{statistics.median(cpu[name]) / statistics.median(cpu['other ' + name]):.2f}" for name in BESIDE))
        hook = statistics.median(times["hook"])
        if "curl POST" in times:
            bare = statistics.median(times["curl POST"])
            print(f"goal: the hook within {CURL_GOAL} times curl POSTing its requests: {hook:.1f} ms beside "
                  f"{bare:.1f} ms, x{hook / bare:.2f}, {'met' if hook <= CURL_GOAL * bare else 'NOT met'} "
                  f"(CPU {statistics.median(cpu['hook']):.1f} beside {statistics.median(cpu['curl POST']):.1f} ms)")
        within = hook - floor
        print(f"goal: the hook within 10 ms of --version: {within:+.1f} ms, {'met' if within <= 10 else 'NOT met'}")
        print(f"goal: the hook under 20 ms as a whole process: {hook:.1f} ms beside true's "
              f"{statistics.median(times['true']):.1f} ms, {'met' if hook < 20 else 'NOT met'}")
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
