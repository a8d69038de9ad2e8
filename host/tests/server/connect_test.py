#!/usr/bin/python3
"""The connection facts and the MCP bundle on the real `corvane serve`: curl
for the two open routes, `unzip` and `zipinfo` for the archive, two host
processes for a bundle that is the same byte for byte, and a program whose
path is not UTF-8. Every wait is bounded; every host is stopped by the test."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from serve_test import CORVANE, WORK, Host, curl

TOKEN = "tok-connect-27"
# The host URL every host here is given: the facts name it, not the bind.
HOST_URL = "http://corvane.test:7420/"
MANIFEST_ORDER = ["manifest_version", "name", "version", "description", "author", "server"]


def manifest_of(command):
    return {
        "manifest_version": "0.2",
        "name": "corvane",
        "version": "0.0.0",
        "description": "This workspace's canvases, files and agents, as tools.",
        "author": {"name": "corvane"},
        "server": {"type": "binary", "entry_point": command,
                   "mcp_config": {"command": command, "args": ["mcp"]}},
    }


def tool(*command):
    return subprocess.run(command, capture_output=True, timeout=30, check=True).stdout.decode("utf-8", "replace")


class ConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="connect-", dir=WORK)
        cls.hosts = [Host(CORVANE, cls.home, token=TOKEN, args=["--host-url", HOST_URL]) for _ in range(2)]
        cls.program = os.readlink(f"/proc/{cls.hosts[0].process.pid}/exe")

    @classmethod
    def tearDownClass(cls):
        for host in cls.hosts:
            host.stop()

    def test_the_facts_are_open_and_hold_no_token(self):
        for method in ([], ["-I"]):
            answer = curl(self.hosts[0].base + "/v0/connect", *method)
            self.assertEqual(answer.status, 200, method)
            self.assertEqual(answer.headers["content-type"], "application/json")
        answer = curl(self.hosts[0].base + "/v0/connect")
        # Compact, in this order; the host URL's trailing "/" is not doubled.
        self.assertEqual(answer.body.decode(), json.dumps({
            "name": "corvane", "url": "http://corvane.test:7420/mcp", "command": self.program, "args": ["mcp"]},
            separators=(",", ":")))
        self.assertNotIn(TOKEN.encode(), answer.body)
        # A token presented changes nothing.
        self.assertEqual(curl(self.hosts[0].base + "/v0/connect", "-H", f"authorization: Bearer {TOKEN}").body,
                         answer.body)

    def test_the_bundle_is_one_stored_manifest_the_same_every_time(self):
        bundles = []
        for host in self.hosts + self.hosts[:1]:
            answer = curl(host.base + "/v0/connect/bundle.mcpb")
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.headers["content-type"], "application/octet-stream")
            self.assertEqual(answer.headers["content-disposition"], 'attachment; filename="corvane.mcpb"')
            bundles.append(answer.body)
        # Built again for every request and by another process: the same bytes.
        self.assertEqual(bundles[0], bundles[1])
        self.assertEqual(bundles[0], bundles[2])
        self.assertNotIn(TOKEN.encode(), bundles[0])

        path = os.path.join(tempfile.mkdtemp(dir=WORK), "corvane.mcpb")
        with open(path, "wb") as f:
            f.write(bundles[0])
        listed = tool("unzip", "-l", path).splitlines()
        entries = [line.split() for line in listed[3:-2]]
        self.assertEqual(len(entries), 1, listed)
        self.assertEqual(entries[0][1:], ["1980-01-01", "00:00", "manifest.json"], listed)
        described = tool("zipinfo", "-v", path)
        for line in ("compression method:                             none (stored)",
                     "file last modified on (DOS date/time):          1980 Jan 1 00:00:00",
                     "Unix file attributes (100644 octal):            -rw-r--r--",
                     "file security status:                           not encrypted"):
            self.assertIn(line, described)
        text = tool("unzip", "-p", path, "manifest.json")
        self.assertEqual(text, json.dumps(manifest_of(self.program), indent=2))
        self.assertEqual(list(json.loads(text)), MANIFEST_ORDER)
        self.assertEqual(tool("unzip", "-tq", path).strip(), f"No errors detected in compressed data of {path}.")

    def test_a_program_path_that_is_not_utf8(self):
        # A link to the program under a name that is not UTF-8: the kernel
        # reports the running program by that name.
        folder = tempfile.mkdtemp(prefix="connect-", dir=os.path.dirname(os.path.abspath(CORVANE)))
        try:
            odd = os.path.join(os.fsencode(folder), b"corvane-\xff\xfe")
            try:
                os.link(CORVANE, odd)
            except OSError:
                shutil.copy(CORVANE, odd)
            host = Host(odd.decode("utf-8", "surrogateescape"), self.home, serve=True, args=["--host-url", HOST_URL])
            try:
                facts = json.loads(curl(host.base + "/v0/connect").body)
                bundle = curl(host.base + "/v0/connect/bundle.mcpb").body
            finally:
                host.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        replaced = folder + "/corvane-\ufffd\ufffd"
        self.assertEqual(facts["command"], replaced)
        path = os.path.join(tempfile.mkdtemp(dir=WORK), "odd.mcpb")
        with open(path, "wb") as f:
            f.write(bundle)
        self.assertEqual(json.loads(tool("unzip", "-p", path, "manifest.json")), manifest_of(replaced))


if __name__ == "__main__":
    unittest.main(argv=[os.sys.argv[0]], verbosity=2)
