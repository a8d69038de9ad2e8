#!/usr/bin/python3
"""The README's walkthrough, run as written against the real `corvane serve`.

Reads the ```console blocks of the README's "Using the host" section in order:
`$ ` lines are commands (run with bash, except the two that start the host and
open the canvas connection), `> ` lines are messages sent on that connection,
`< ` lines (with the lines that continue their JSON) are the messages that must
arrive on it next, and every other line is what the command before it prints.
The README's address 127.0.0.1:4517 becomes a free loopback port; the ids the
host mints (prj_, bch_ and eight characters) are bound on first sight and put
into later commands; times and sequence numbers may differ. A received message
whose README line ends in "…" is compared up to there. Every wait is bounded;
the host is stopped by the test.

    readme_test.py CORVANE README
"""
import asyncio
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

import host_process
from host_process import free_port

CORVANE = sys.argv[1]
README = sys.argv[2]
WAIT = 10
README_ADDRESS = "127.0.0.1:4517"
MINTED = re.compile(r"\b(?:prj|bch)_[a-z0-9]{8}\b")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
# Members whose value is the host's own count: any integer will do.
COUNTS = {"seq"}


def walkthrough(text):
    """The console blocks of the "Using the host" section, each a list of lines."""
    section = text.split("\n## Using the host\n", 1)[1].split("\n## ", 1)[0]
    return [block.split("\n") for block in re.findall(r"```console\n(.*?)\n```", section, re.S)]


def steps(blocks):
    """(kind, text, shown) for each command, sent message and awaited message, in order."""
    out = []
    for lines in blocks:
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith("$ "):
                command = line[2:]
                # A command goes on over a trailing backslash or an open quote.
                while (command.endswith("\\") or command.count("'") % 2) and i + 1 < len(lines):
                    i += 1
                    command += "\n" + lines[i]
                out.append(["command", command, []])
            elif line.startswith("> "):
                out.append(["send", line[2:], []])
            elif line.startswith("< "):
                message = line[2:]
                while not message.endswith("…") and not parses(message) and i + 1 < len(lines):
                    i += 1
                    message += "\n" + lines[i]
                out.append(["receive", message, []])
            else:
                out[-1][2].append(line)
            i += 1
    return out


def parses(text):
    try:
        json.loads(text)
        return True
    except ValueError:
        return False


class Ids:
    """The README's example ids, each bound to the id the host minted in its place."""

    def __init__(self):
        self.bound = {}

    def bind(self, shown, real):
        if self.bound.setdefault(shown, real) != real:
            raise AssertionError(f"{shown} stood for {self.bound[shown]}, now for {real}")
        others = [example for example, bound in self.bound.items() if bound == real and example != shown]
        if others:
            raise AssertionError(f"{shown} and {others[0]} stand for one id, {real}")

    def put_into(self, text):
        def real(match):
            if match.group(0) not in self.bound:
                raise AssertionError(f"{match.group(0)} is used before the host named it")
            return self.bound[match.group(0)]
        return MINTED.sub(real, text)

    def match_prefix(self, shown, actual):
        """Whether `actual` begins as `shown` (without its "…"), binding the ids in it."""
        parts = MINTED.split(shown)
        pattern = "(?:prj|bch)_[a-z0-9]{8}".join(re.escape(p) for p in parts)
        found = re.match(pattern.replace("(?:prj|bch)_[a-z0-9]{8}", "((?:prj|bch)_[a-z0-9]{8})"), actual)
        if not found:
            return False
        for example, real in zip(MINTED.findall(shown), found.groups()):
            self.bind(example, real)
        return True

    def compare(self, shown, actual, where="$"):
        """Raises unless `actual` is the README's `shown`, ids bound and times free."""
        if isinstance(shown, dict):
            if not isinstance(actual, dict) or set(shown) != set(actual):
                raise AssertionError(f"{where}: keys {sorted(shown)} shown, {sorted(actual) if isinstance(actual, dict) else actual!r} sent")
            for key in shown:
                if key in COUNTS:
                    if not isinstance(actual[key], int):
                        raise AssertionError(f"{where}.{key}: {actual[key]!r} is no count")
                    continue
                self.compare(shown[key], actual[key], f"{where}.{key}")
        elif isinstance(shown, list):
            if not isinstance(actual, list) or len(shown) != len(actual):
                raise AssertionError(f"{where}: {shown!r} shown, {actual!r} sent")
            for n, (a, b) in enumerate(zip(shown, actual)):
                self.compare(a, b, f"{where}[{n}]")
        elif isinstance(shown, str) and MINTED.fullmatch(shown):
            if not isinstance(actual, str) or not MINTED.fullmatch(actual) or actual[:4] != shown[:4]:
                raise AssertionError(f"{where}: {actual!r} is no id like {shown}")
            self.bind(shown, actual)
        elif isinstance(shown, str) and TIMESTAMP.match(shown):
            if not isinstance(actual, str) or not TIMESTAMP.match(actual):
                raise AssertionError(f"{where}: {actual!r} is no time")
        elif shown != actual or type(shown) != type(actual):
            raise AssertionError(f"{where}: {shown!r} shown, {actual!r} sent")


class ReadmeWalkthrough(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvane-readme-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        # The defaults the README speaks of, under a home of the test's own; only the port moves.
        self.env.update(HOME=self.home, CORVANE_HOME_DIR=self.home, CORVANE_BIND=self.address)
        self.host = None

    def tearDown(self):
        if self.host:
            host_process.stop(self.host)

    def local(self, text):
        return text.replace(README_ADDRESS, self.address)

    def start_host(self, shown):
        out_path = os.path.join(self.home, "out")
        with open(out_path, "w") as out, open(os.path.join(self.home, "err"), "w") as err:
            self.host = subprocess.Popen([CORVANE, "serve"], stdout=out, stderr=err, env=self.env)
        deadline = time.monotonic() + 20
        printed = ""
        while printed.count("\n") < len(shown) and time.monotonic() < deadline:
            self.assertIsNone(self.host.poll(), "the host ended early")
            time.sleep(0.05)
            with open(out_path) as f:
                printed = f.read()
        lines = printed.splitlines()
        # The first line starts with this computer's name.
        name = socket.gethostname()
        self.assertEqual(lines[0], self.local(shown[0]).replace(shown[0].split(" · ")[0], name, 1))
        self.assertEqual(lines[1:], [self.local(line) for line in shown[1:]])

    def test_the_walkthrough_as_written(self):
        with open(README, encoding="utf-8") as f:
            walk = steps(walkthrough(f.read()))
        kinds = [kind for kind, _, _ in walk]
        self.assertIn("send", kinds)
        self.assertIn("receive", kinds)
        ids = Ids()

        async def scenario():
            ws = None
            for kind, text, shown in walk:
                try:
                    if kind == "command" and text == "./dev.sh serve":
                        self.start_host(shown)
                    elif kind == "command" and text.startswith("python3 -m websockets "):
                        url = self.local(text.split()[-1])
                        ws = await asyncio.wait_for(websockets.connect(url, max_size=None), WAIT)
                        self.assertEqual(shown, [f"Connected to {text.split()[-1]}."])
                    elif kind == "command":
                        result = await asyncio.to_thread(
                            subprocess.run, ["bash", "-c", ids.put_into(self.local(text))], capture_output=True,
                            text=True, timeout=30, env=self.env, cwd=self.home)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        printed = result.stdout.rstrip("\n")
                        expected = self.local("\n".join(shown))
                        if MINTED.search(expected):
                            ids.compare(json.loads(expected), json.loads(printed))
                        else:
                            self.assertEqual(printed, expected)
                    elif kind == "send":
                        self.assertIsNotNone(ws, "a message is sent before the connection is opened")
                        await ws.send(ids.put_into(text))
                    else:
                        actual = await asyncio.wait_for(ws.recv(), WAIT)
                        if text.endswith("…"):
                            self.assertTrue(ids.match_prefix(text[:-1], actual), actual[:300])
                        else:
                            ids.compare(json.loads(text), json.loads(actual))
                except AssertionError as failure:
                    raise AssertionError(f"at `{text[:100]}`: {failure}") from None
            # Nothing arrives that the README leaves out.
            with self.assertRaises(asyncio.TimeoutError):
                extra = await asyncio.wait_for(ws.recv(), 0.5)
                print("not in the README:", extra[:300])
            await ws.close()

        asyncio.run(asyncio.wait_for(scenario(), 120))
        # The data went where the README says.
        self.assertTrue(os.path.exists(os.path.join(self.home, ".corvane", "workspace.db")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
