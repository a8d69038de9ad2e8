"""A host run as a process for the process tests and the benchmarks: `corvane
serve`, or a test host built on the same server, on a port of its own
(loopback, unless a test runs it inside a network namespace) with a data
directory of its own. Starting waits a bounded time until the host is ready;
stopping sends SIGINT, as Ctrl-C would, waits a bounded time, then kills.

Nothing here reads the command line or makes files of its own: each caller
says where the host lives."""
import os
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.request


def free_port():
    """A loopback port nobody listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gone(pid):
    """Whether the process has ended (a zombie nobody waits for counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # The process may end between the open and the read: the read then
        # fails with ESRCH.
        return True


def loader_of(program):
    """The dynamic loader a 64-bit ELF program names for itself (its PT_INTERP)."""
    with open(program, "rb") as f:
        header = f.read(64)
        table, = struct.unpack_from("<Q", header, 0x20)
        size, count = struct.unpack_from("<HH", header, 0x36)
        for index in range(count):
            f.seek(table + index * size)
            kind, _, offset, _, _, length = struct.unpack("<IIQQQQ", f.read(40))
            if kind == 3:  # PT_INTERP
                f.seek(offset)
                return f.read(length).rstrip(b"\0").decode()
    raise AssertionError(f"{program} names no loader")


_HELD = []


def closed_port():
    """A loopback port that refuses every connection for the rest of this
    process: held bound without listening, so no other process, a test run
    beside this one included, can take it meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD.append(s)
    return s.getsockname()[1]


def environment(home, log="info", drop=("CORVANE_",), **extra):
    """The caller's environment without the variables starting with one of `drop`,
    with `home` as the home of the host and of the person, `log` as the log
    filter (None: the program's default), and `extra` over it (a value of None
    leaves the variable out)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(tuple(drop))}
    env.update(HOME=home, CORVANE_HOME_DIR=home)
    if log is not None:
        env["CORVANE_LOG"] = log
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


# What "ready" means, one test each: called with the host until it answers true.

def announced(lines=5):
    """The host printed its announcement: at least `lines` lines."""
    return lambda host: host.stdout().count("\n") >= lines


def announced_through(ending):
    """The host's announcement ends with `ending` (its last line)."""
    return lambda host: host.stdout().endswith(ending)


def listening(host):
    """The host accepts connections on its port."""
    try:
        with socket.create_connection(("127.0.0.1", host.port), timeout=1):
            return True
    except OSError:
        return False


def healthy(token=None, timeout=2):
    """The host answers /healthz (with the token, when given) within `timeout` seconds."""
    def answers(host):
        headers = {"authorization": f"Bearer {token}"} if token else {}
        try:
            with urllib.request.urlopen(urllib.request.Request(host.base + "/healthz", headers=headers),
                                        timeout=timeout):
                return True
        except OSError:
            return False
    return answers


def within(seconds, check, pause=0.05):
    """Whether `check()` holds within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(pause)
    return check()


def memory_kib(pid, which):
    """A line of the process's status in KiB: "VmRSS", "VmHWM", "VmSize"."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(which + ":"))


def ended(host):
    """Ends a host a failed test left running."""
    if host.process.poll() is None:
        host.process.kill()
        host.process.wait(timeout=10)


def stop(process, within=10):
    """Stops the process as Ctrl-C would, and kills it when it has not ended
    within `within` seconds; whether it ended in time."""
    if process.poll() is not None:
        return True
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=within)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
        return False


class Host:
    """A host process, stopped by its owner.

    `program` runs as `program serve` when `serve`, else as it is (a test host),
    after `prefix` (a command it runs inside, such as a network namespace's),
    bound to `bind` (an address or name) and `port`. `port` 0 lets the host
    choose: the port it announces is taken once it is printed. Its standard
    output and error go to `out_path` and `err_path` in `home`, named after
    `name` (by default the port asked for), or nowhere when `stdout` or
    `stderr` is false. `env` is the whole environment (by default
    `environment(home)`). Starting fails with `failure` when the host ends or
    is not ready within `within` seconds; `ready` is polled every `poll`
    seconds, and `ready_after` is then the time it took. A stop waits
    `stop_within` seconds."""

    def __init__(self, program, home, *, serve=True, prefix=(), bind="127.0.0.1", port=None, data_dir=None,
                 token=None, args=(), env=None, ready=announced(), within=20, poll=0.05, stop_within=10,
                 slow_stop_fails=True, name=None, stdout=True, stderr=True, failure=AssertionError):
        self.home = home
        self.port = free_port() if port is None else port
        self.base = f"http://{bind}:{self.port}"
        name = name or str(self.port)
        self.data_dir = data_dir or os.path.join(home, f"data-{name}")
        self.out_path = os.path.join(home, f"out-{name}") if stdout else os.devnull
        self.err_path = os.path.join(home, f"err-{name}") if stderr else os.devnull
        self.stop_within, self.slow_stop_fails = stop_within, slow_stop_fails
        self.failure = failure
        command = [*prefix, program] + (["serve"] if serve else [])
        command += ["--bind", f"{bind}:{self.port}", "--data-dir", self.data_dir]
        if token:
            command += ["--token", token]
        command += list(args)
        self.started = time.monotonic()
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err,
                                            env=environment(home) if env is None else env)
        deadline = self.started + within
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise failure(f"host ended early: {self.stderr()}")
            if port == 0:
                self.take_announced_port()
            if self.port != 0 and ready(self):
                self.ready_after = time.monotonic() - self.started
                return
            time.sleep(poll)
        self.stop(fail=False)
        raise failure(f"host was not ready within {within} s: {self.stderr()}")

    def take_announced_port(self):
        taken = re.search(r"serving on 127\.0\.0\.1:(\d+)", self.stdout())
        if taken:
            self.port = int(taken.group(1))
            self.base = f"http://127.0.0.1:{self.port}"

    # Bytes that are not UTF-8 are read as U+FFFD: a host that prints them
    # then fails its test instead of the readiness check, which left it running.
    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def kill(self):
        """Ends the host at once, as a crash would: nothing is written on the way out."""
        self.process.kill()
        self.process.wait(timeout=10)

    def stop(self, within=None, fail=None):
        """Stops the host as Ctrl-C would and returns its exit status. A host
        still running after `within` seconds (by default `stop_within`) is
        killed, and then the stop fails when `fail` (by default
        `slow_stop_fails`)."""
        within = self.stop_within if within is None else within
        if not stop(self.process, within) and (self.slow_stop_fails if fail is None else fail):
            raise self.failure(f"host did not stop within {within} s")
        return self.process.returncode
