#!/usr/bin/python3
"""The real `corvane serve` under the system's limits, set by `prlimit` in the
host's own start: a limit too low to serve ends the start with status 1 and a
sentence naming the limit; at a limit it starts under, connections held open
until no descriptor is free get a 503 that says so, while the host takes no
processor to itself, and once they let go the host answers again and stops
cleanly on SIGTERM; a request whose handler the system refuses memory, a
thread or a descriptor is answered 503 with the limit named. Every wait is bounded; every host is stopped by the test.

    limits_test.py CORVANE TEST_HOST
"""
import asyncio
import http.client
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import websockets

import host_process
from host_process import ended, environment, within

CORVANE = sys.argv[1]
TEST_HOST = sys.argv[2]
WORK = tempfile.mkdtemp(prefix="corvane-host-limits-")
# Passable by the other user a case runs the host as.
os.chmod(WORK, 0o711)
WAIT = 10


def held_connection(port):
    """A connection that has been answered /healthz and is kept open, holding
    one descriptor of the host's: the connection and the status, or None and
    the refusal's status and sentence."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    connection.request("GET", "/healthz")
    answer = connection.getresponse()
    body = answer.read().decode()
    if answer.status == 200 and not answer.will_close:
        return connection, (answer.status, body)
    connection.close()
    return None, (answer.status, body)


def hold_until_refused(test, port, held):
    """Holds connections until one is refused (each is answered first, so
    none is still on its way when the next comes); the refusal."""
    for _ in range(64):
        connection, answer = held_connection(port)
        if connection is None:
            return answer
        held.append(connection)
    test.fail("no connection was refused once the descriptors ran out")


def get(base, path, timeout=5):
    """The status and body of a GET, or None when the connection failed."""
    try:
        with urllib.request.urlopen(base + path, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError:
        return None


async def greeted(base):
    """The first message's type after a canvas hello on /ws, or the upgrade's
    refusal status."""
    try:
        async with websockets.connect(base.replace("http://", "ws://") + "/ws", open_timeout=WAIT,
                                      max_size=None) as ws:
            await ws.send(json.dumps({"type": "hello", "protocol_version": "0"}))
            return json.loads(await asyncio.wait_for(ws.recv(), WAIT))["type"]
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


def cpu_seconds(pid):
    """The processor time the process has taken so far, user and system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(home, limit, user=None):
    """`corvane serve` started under `limit` (prlimit's option), as `user`
    when given; the finished process, its status and its output."""
    data = os.path.join(home, "data")
    command = ["prlimit", limit, "--", CORVANE, "serve", "--bind", "127.0.0.1:0", "--data-dir", data]
    if user:
        shutil.chown(home, user)
        command = ["setpriv", f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}", "--clear-groups",
                   *command]
    return subprocess.run(command, env=environment(home), capture_output=True, text=True, timeout=WAIT * 3)


class StartLimits(unittest.TestCase):
    def test_a_limit_too_low_to_serve_ends_the_start_with_its_sentence(self):
        # The process limit binds only a user other than root: `nobody`, with
        # only the host's own threads counted against it.
        as_root = os.geteuid() == 0
        cases = [
            ("--nofile=16", None, "the descriptor limit (ulimit -n, now 16) is too low to serve"),
            ("--nofile=24", None, "the descriptor limit (ulimit -n, now 24) is too low to serve"),
            ("--as=102400000", None, "the memory limit (ulimit -v, now 100000 KiB)"),
        ]
        if as_root:
            cases.append(("--nproc=1", "nobody", "a thread could not be started: the process limit (ulimit -u, now 1)"))
        for limit, user, sentence in cases:
            with self.subTest(limit=limit):
                home = tempfile.mkdtemp(dir=WORK)
                os.chmod(home, 0o755)
                ran = start(home, limit, user)
                self.assertEqual(ran.returncode, 1, ran.stderr)
                said = ran.stderr.strip().splitlines()
                self.assertTrue(said and said[-1].startswith("error: "), ran.stderr)
                self.assertIn(sentence, said[-1])
                self.assertIn("too low to serve", said[-1])
                self.assertNotIn("terminate called", ran.stderr)
                self.assertNotIn("serving on", ran.stdout, "nothing is announced")

    def test_a_limit_it_can_serve_under_starts_it(self):
        home = tempfile.mkdtemp(dir=WORK)
        host = host_process.Host(CORVANE, home, port=0, prefix=["prlimit", "--nofile=32", "--"],
                                 ready=host_process.healthy())
        try:
            # Connections one after another, handed to every event loop in
            # turn, then a canvas connection, which makes the first project
            # and is greeted.
            for _ in range(16):
                self.assertEqual((get(host.base, "/healthz") or (None,))[0], 200, host.stderr())
            self.assertEqual(asyncio.run(greeted(host.base)), "welcome")
            self.assertEqual(host.stop(), 0)
        finally:
            ended(host)


class ServingAtTheLimit(unittest.TestCase):
    def test_connections_past_the_limit_are_refused_until_descriptors_are_free(self):
        home = tempfile.mkdtemp(dir=WORK)
        env = environment(home, CORVANE_HTTP_TIMEOUTS="idle=120,header=120,body=120,send=120")
        host = host_process.Host(CORVANE, home, port=0, prefix=["prlimit", "--nofile=48", "--"], env=env,
                                 ready=host_process.healthy())
        held = []
        try:
            self.assertEqual(asyncio.run(greeted(host.base)), "welcome")
            # Connections held open, each a descriptor of the host's, until
            # one finds none free.
            refused = hold_until_refused(self, host.port, held)
            self.assertEqual(refused[0], 503, refused)
            self.assertIn("no descriptor was free (the descriptor limit, ulimit -n, is 48)", refused[1])
            # The canvas connection is refused alike, and the host neither ended
            # nor spins on the connections it cannot take.
            self.assertEqual(asyncio.run(greeted(host.base)), 503)
            before = cpu_seconds(host.process.pid)
            for _ in range(5):
                self.assertEqual(get(host.base, "/healthz")[0], 503)
            time.sleep(0.5)
            self.assertLess(cpu_seconds(host.process.pid) - before, 0.25, "the host spun at the limit")
            self.assertIsNone(host.process.poll(), host.stderr())
            # One error line for the run of refusals, not one a connection.
            self.assertEqual(host.stderr().count("accept error"), 1, host.stderr())

            for connection in held:
                connection.close()
            held.clear()
            self.assertTrue(within(WAIT, lambda: (get(host.base, "/healthz") or (0,))[0] == 200),
                            "the host did not answer again once the holders let go")
            self.assertEqual(asyncio.run(greeted(host.base)), "welcome")

            # A stop while connections are held at the limit ends it cleanly.
            hold_until_refused(self, host.port, held)
            host.process.send_signal(signal.SIGTERM)
            self.assertEqual(host.process.wait(timeout=WAIT), 0, host.stderr())
            self.assertNotIn("terminate called", host.stderr())
        finally:
            for connection in held:
                connection.close()
            ended(host)

    def test_a_handler_refused_what_it_needs_is_answered_503_with_the_limit(self):
        home = tempfile.mkdtemp(dir=WORK)
        host = host_process.Host(TEST_HOST, home, serve=False, port=0, ready=host_process.healthy())
        try:
            cases = [
                ("memory", 503, "the host cannot answer this request now: no memory was free (the memory limit, "
                                "ulimit -v, is "),
                ("thread", 503, "the host cannot answer this request now: no thread could be started (the process "
                                "limit, ulimit -u, is "),
                ("descriptor", 503, "the host cannot answer this request now: no descriptor was free (the descriptor "
                                    "limit, ulimit -n, is "),
                ("other", 500, "the host could not answer this request"),
            ]
            for what, status, sentence in cases:
                with self.subTest(what=what):
                    answer = get(host.base, f"/test/refused/{what}")
                    self.assertEqual(answer and answer[0], status, answer)
                    self.assertTrue(answer[1].startswith(sentence), answer[1])
            # The host serves on after each.
            self.assertEqual(get(host.base, "/healthz")[0], 200)
            self.assertEqual(host.stop(), 0)
        finally:
            ended(host)


if __name__ == "__main__":
    try:
        unittest.main(argv=sys.argv[:1], verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
