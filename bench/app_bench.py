"""The desktop program's start and memory, beside its peers in the same run.

Run inside app/tests/process/run_display_tests.sh (an X server, a session bus
and a network namespace of their own), as ./dev.sh bench does:

    app_bench.py BUNDLE BARE_WEBVIEW [--rounds N] [--quiet SECONDS]

After one round that is not counted (the GL shader cache the programs share
is then filled, as on a machine that has run them), in each round,
interleaved, with a fresh home and data directory each:
- `corvane serve` of the bundle, exec to a healthy host (its /healthz answers);
- `corvane-app`, exec to a healthy host, then to its tray menu on the session
  bus, then, with the tray's "Open Corvane" pressed over the bus at once, to
  the first window drawn: the main window's page has set its title (its
  script sets it from what the host answered, so the page has run);
- the bare GTK window with one WebKit view (BARE_WEBVIEW) loading the same page
  from a `corvane serve` already up, exec to the same title.
In the last round, after some quiet: the idle PSS of `corvane-app` (the program
and every process it started, WebKit's among them) without a window and with
the main window, beside `corvane serve` idle and beside the bare window's
processes, alone and with the `corvane serve` that serves its page. Each PSS
comes with its anonymous part (what the processes made themselves): the rest,
the libraries' pages, falls as other programs on the machine map the same
libraries and grows with what of them the page cache holds."""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "process"))
import app_test  # noqa: E402  (the tests' tray reader and fixture web client)

FIXTURE_WEB = app_test.FIXTURE_WEB


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1):
            return True
    except OSError:
        return False


def poll(done, what, within=30, every=0.002):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if done():
            return time.monotonic()
        time.sleep(every)
    raise RuntimeError(f"{what} did not come within {within} s")


def logged(path, text):
    def found():
        with open(path) as f:
            return text in f.read()
    return found


class Scratch:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="corvane-app-bench-")
        # One GL shader cache for every home, as a machine has: without it
        # the software GL of a headless X server compiles its shaders with
        # LLVM at every GTK start, some 30 MiB and tens of milliseconds.
        self.shaders = os.path.join(self.root, "shaders")

    def home(self, name):
        """A fresh home with its XDG folders, and the environment to run in it."""
        home = os.path.join(self.root, name)
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(HOME=home, CORVANE_HOME_DIR=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local"),
                   CORVANE_WEB_DIR=FIXTURE_WEB, CORVANE_LOG="info,corvane_app=debug",
                   MESA_SHADER_CACHE_DIR=self.shaders)
        return home, env


def start(command, env, out=subprocess.DEVNULL, err=subprocess.DEVNULL):
    return subprocess.Popen(command, env=env, stdout=out, stderr=err, start_new_session=True)


def end(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
    # Whatever it left in its session (WebKit's processes of a view ended by a signal).
    for pid in in_session(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def in_session(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[3]) == sid:
                    found.append(int(entry))
        except OSError:
            continue
    return found


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, frontier = [], [pid]
    while frontier:
        for child in children.get(frontier.pop(), []):
            found.append(child)
            frontier.append(child)
    return found


def memory_kib(pid):
    """The PSS, and its anonymous part, of `pid` and every process below it."""
    total = {"pss": 0, "anon": 0}
    for each in [pid] + descendants(pid):
        try:
            with open(f"/proc/{each}/smaps_rollup") as f:
                rollup = f.read()
        except OSError:
            continue
        fields = dict(re.findall(r"^(\w+):\s+(\d+) kB", rollup, re.M))
        total["pss"] += int(fields.get("Pss", 0))
        total["anon"] += int(fields.get("Pss_Anon", 0))
    return total


def serve_round(bundle, scratch, quiet, measure):
    home, env = scratch.home("serve")
    began = time.monotonic()
    serve = start([os.path.join(bundle, "corvane"), "serve", "--bind", "127.0.0.1:4601"], env)
    try:
        to_healthy = poll(lambda: healthy(4601), "corvane serve's host") - began
        memory = None
        if measure:
            time.sleep(quiet)
            memory = memory_kib(serve.pid)
        return to_healthy, memory
    finally:
        end(serve, signal.SIGINT)


def app_round(bundle, scratch, quiet, measure):
    home, env = scratch.home("app")
    err = os.path.join(home, "err")
    tray = app_test.Tray()
    drawn = logged(err, "the page's title changed window=main title=fixture")
    with open(err, "w") as log:
        began = time.monotonic()
        app = start([os.path.join(bundle, "corvane-app")], env, err=log)
    try:
        at_healthy = poll(lambda: healthy(4517), "corvane-app's host")
        at_tray = poll(tray.reachable, "the tray menu on the bus")
        tray.press("Open Corvane")
        pressed = time.monotonic()
        at_window = poll(drawn, "the main window's page")
        times = {"healthy": at_healthy - began, "tray": at_tray - began, "window": at_window - began,
                 "press to window": at_window - pressed}
        memory = {}
        if measure:
            # Started again on the same home: idle without a window, then with it.
            end(app)
            with open(err, "w") as log:
                app = start([os.path.join(bundle, "corvane-app")], env, err=log)
            poll(lambda: healthy(4517), "corvane-app's host")
            poll(tray.reachable, "the tray menu on the bus")
            time.sleep(quiet)
            memory["without a window"] = memory_kib(app.pid)
            tray.press("Open Corvane")
            poll(drawn, "the main window's page")
            time.sleep(quiet)
            memory["with the main window"] = memory_kib(app.pid)
        return times, memory
    finally:
        end(app)


def bare_round(bundle, bare, scratch, quiet, measure):
    home, env = scratch.home("bare")
    serve = start([os.path.join(bundle, "corvane"), "serve", "--bind", "127.0.0.1:4600"], env)
    view = None
    try:
        poll(lambda: healthy(4600), "the bare window's host")
        out = os.path.join(home, "view.out")
        with open(out, "w") as said:
            began = time.monotonic()
            view = start([bare, "http://127.0.0.1:4600/"], env, out=said)
        to_window = poll(logged(out, "title fixture"), "the bare window's page") - began
        memory = None
        if measure:
            time.sleep(quiet)
            memory = {"view": memory_kib(view.pid), "host": memory_kib(serve.pid)}
        return to_window, memory
    finally:
        if view is not None:
            end(view)
        end(serve, signal.SIGINT)


def ms(values):
    return (f"{statistics.median(values) * 1000:.0f} ms "
            f"(min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f})")


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def pss(memory):
    return f"{mib(memory['pss'])} (anonymous {mib(memory['anon'])})"


def plus(a, b):
    return {k: a[k] + b[k] for k in a}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bundle")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quiet", type=float, default=5.0, help="seconds of quiet before each PSS reading")
    args = parser.parse_args()
    bundle, bare = os.path.abspath(args.bundle), os.path.abspath(args.bare)
    scratch = Scratch()
    try:
        serve_healthy, app_times, bare_window = [], [], []
        serve_memory = app_memory = bare_memory = None
        # A round first that counts for nothing, so that every counted one
        # meets the caches a machine that has run these programs has.
        serve_round(bundle, scratch, args.quiet, False)
        app_round(bundle, scratch, args.quiet, False)
        bare_round(bundle, bare, scratch, args.quiet, False)
        for round_ in range(args.rounds):
            measure = round_ == args.rounds - 1
            to_healthy, memory = serve_round(bundle, scratch, args.quiet, measure)
            serve_healthy.append(to_healthy)
            serve_memory = memory or serve_memory
            times, memory = app_round(bundle, scratch, args.quiet, measure)
            app_times.append(times)
            app_memory = memory or app_memory
            to_window, memory = bare_round(bundle, bare, scratch, args.quiet, measure)
            bare_window.append(to_window)
            bare_memory = memory or bare_memory

        def app(what):
            return ms([t[what] for t in app_times])
        load = " / ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"desktop program (app_bench.py), {args.rounds} rounds, load {load}:")
        print(f"  exec to a healthy host:     corvane-app {app('healthy')}  beside corvane serve {ms(serve_healthy)}")
        print(f"  exec to the tray menu:      corvane-app {app('tray')}")
        print(f"  exec to the first window:   corvane-app {app('window')}, of it \"Open Corvane\" to the page "
              f"{app('press to window')}  beside the bare WebKit window {ms(bare_window)}")
        print(f"  idle PSS without a window:  corvane-app {pss(app_memory['without a window'])}  "
              f"beside corvane serve {pss(serve_memory)}")
        print(f"  idle PSS with the window:   corvane-app {pss(app_memory['with the main window'])}  "
              f"beside the bare WebKit window {pss(bare_memory['view'])}, "
              f"with the corvane serve of its page {pss(plus(bare_memory['view'], bare_memory['host']))}")
    finally:
        shutil.rmtree(scratch.root, ignore_errors=True)


if __name__ == "__main__":
    main()
