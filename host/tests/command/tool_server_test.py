#!/usr/bin/python3
"""The runtimes' tool servers as processes: `corvane mcp --runtime codex` and
`--runtime claude` spoken to over their standard streams, beside `corvane hook`
callbacks, against a real `corvane serve` over a seeded data directory on a
free loopback port. Who a card was made by, as the host read view tells it,
shows which session a call spoke for. Every wait is bounded; every process is
stopped by the test."""
import atexit
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import host_process  # noqa: E402
from host_process import closed_port, free_port  # noqa: E402

CORVANE = sys.argv[1]
SEED = sys.argv[2]
TOKEN = "tok-tools-41"
WORK = tempfile.mkdtemp(prefix="corvane-tool-server-")
atexit.register(shutil.rmtree, WORK, True)
# Each runtime: its id on the command line and the runtime word its calls carry.
RUNTIMES = [("codex", "codex"), ("claude", "claude-code")]


def environment(home, **extra):
    wanted = {"PATH": "/usr/bin:/bin", "CORVANE_PROJECT": "prj_a", "CORVANE_TOKEN": TOKEN, **extra}
    return host_process.environment(home, log="warn", drop=("CORVANE_", "CODEX_", "CLAUDE_", "TAVIX_"), **wanted)


class Host(host_process.Host):
    """`corvane serve` with a token on a free loopback port over a freshly seeded data directory."""

    def __init__(self, home):
        port = free_port()
        data = os.path.join(home, f"data-{port}")
        subprocess.run([SEED, data, os.path.join(home, "notes.md")], check=True, timeout=30)
        env = environment(home, CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}", CORVANE_TOKEN=None)
        super().__init__(CORVANE, home, port=port, data_dir=data, token=TOKEN, env=env,
                         ready=host_process.announced_through("/mcp\n"))


class ToolServer:
    """One `corvane mcp --runtime R` process in `folder` (`corvane mcp` alone when R is None), initialised."""

    def __init__(self, runtime, data, host_url, folder, home, probe=False, **env):
        named = ["--runtime", runtime] if runtime else []
        self.process = subprocess.Popen(
            [CORVANE, "mcp", *named, "--data-dir", data, "--host-url", host_url],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
            env=environment(home, **env))
        self.next_id = 0
        self.buffer = b""
        if probe:
            # A client that probes first, as Claude Code does, is told the method is not served, and goes on.
            discover = {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                                  "io.modelcontextprotocol/clientCapabilities": {}}}
            assert self.request("server/discover", discover)["error"] == {"code": -32601,
                                                                        "message": "server/discover"}
        answer = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                             "clientInfo": {"name": "tests", "version": "1"}})
        assert answer["result"]["protocolVersion"] == "2025-06-18", answer
        self.notify("notifications/initialized")

    def notify(self, method):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}).encode() + b"\n")
        self.process.stdin.flush()

    def send(self, text):
        """Writes one line as it is."""
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def line(self, what):
        """The next line the server writes, read as JSON."""
        deadline = time.monotonic() + 30
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise AssertionError(f"no answer to {what} within 30 s")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"the server ended: {self.process.stderr.read().decode()}")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def request(self, method, params):
        self.next_id += 1
        self.send(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}))
        answer = self.line(method)
        assert answer["id"] == self.next_id, answer
        return answer

    def call(self, tool, arguments):
        """The one text of the tool's result; fails the test on an error."""
        answer = self.request("tools/call", {"name": tool, "arguments": arguments})
        assert "result" in answer, answer
        content = answer["result"]["content"]
        assert len(content) == 1 and content[0]["type"] == "text", answer
        return content[0]["text"]

    def made_by(self):
        """Makes a card and reads it back: who the host says made it."""
        shown = json.loads(self.call("workspace_show", {"kind": "text", "label": "who", "text": "asked", "canvas": "obj_canvas"}))
        read = json.loads(self.call("workspace_read", {"object_ids": [shown["object_id"]]}))
        return [o["created_by"] for o in read["objects"] if o["id"] == shown["object_id"]][0]

    def close(self):
        """Closes standard input; the server ends with success and writes nothing on standard error."""
        self.process.stdin.close()
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
            raise AssertionError("the server did not end within 10 s of its input's end")
        err = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        return code, err


class ToolServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="home-", dir=WORK)
        cls.host = Host(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def setUp(self):
        # A data directory of the agent side's own (index and outbox), and the
        # folder the runtime works in.
        self.data = tempfile.mkdtemp(prefix="agent-", dir=WORK)
        self.folder = tempfile.mkdtemp(prefix="work-", dir=WORK)

    def server(self, runtime, host_url=None, probe=False, **env):
        server = ToolServer(runtime, self.data, host_url or self.host.base, self.folder, self.home, probe, **env)
        self.addCleanup(lambda: server.process.poll() is None and server.process.kill())
        return server

    def hook(self, runtime, event, session, host_url=None):
        payload = json.dumps({"session_id": session, "cwd": self.folder, "source": "startup", "prompt": "hi"})
        result = subprocess.run([CORVANE, "hook", event, "--runtime", runtime, "--data-dir", self.data,
                                 "--host-url", host_url or self.host.base], input=payload, capture_output=True,
                                text=True, timeout=30, cwd=self.folder, env=environment(self.home))
        self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_a_call_speaks_for_the_named_session_else_the_one_recorded(self):
        for runtime, word in RUNTIMES:
            with self.subTest(runtime=runtime):
                self.setUp()
                self.hook(runtime, "SessionStart", f"ses_hooked_{runtime}")
                cases = [({}, f"ses_hooked_{runtime}"),
                         # CORVANE_SESSION wins over everything, the index included.
                         ({"CORVANE_SESSION": "ses_named", "CLAUDE_SESSION_ID": "ses_claude"}, "ses_named")]
                if runtime == "claude":
                    # Claude Code's own variable comes before the index, unless empty.
                    cases += [({"CLAUDE_SESSION_ID": "ses_claude"}, "ses_claude"),
                              ({"CLAUDE_SESSION_ID": ""}, f"ses_hooked_{runtime}")]
                else:
                    cases += [({"CLAUDE_SESSION_ID": "ses_claude"}, f"ses_hooked_{runtime}")]
                for env, session in cases:
                    server = self.server(runtime, **env)
                    self.assertEqual(server.made_by(), f"{word}:{session}", env)
                    self.assertEqual(server.close(), (0, ""))

    def test_a_session_recorded_after_the_start_speaks_from_the_next_call(self):
        for runtime, word in RUNTIMES:
            with self.subTest(runtime=runtime):
                self.setUp()
                # Nothing recorded for this folder: the server's own detached session.
                server = self.server(runtime)
                self.assertEqual(server.made_by(), f"{word}:ses_detached_{server.process.pid}")
                self.hook(runtime, "SessionStart", f"ses_late_{runtime}")
                self.assertEqual(server.made_by(), f"{word}:ses_late_{runtime}")
                self.assertEqual(server.close(), (0, ""))

    def test_events_kept_while_the_host_was_away_go_before_the_next_call(self):
        for runtime, word in RUNTIMES:
            with self.subTest(runtime=runtime):
                self.setUp()
                closed = f"http://127.0.0.1:{closed_port()}"
                self.hook(runtime, "SessionStart", f"ses_away_{runtime}", host_url=closed)
                outbox = os.path.join(self.data, "adapters", runtime, "outbox.db")
                self.assertTrue(os.path.exists(outbox))
                # A server whose host is away too: its calls fail as the host's
                # absence does, and nothing kept is lost.
                away = self.server(runtime, host_url=closed)
                answer = away.request("tools/call", {"name": "workspace_read", "arguments": {}})
                self.assertEqual(answer["error"]["code"], -32603, answer)
                self.assertEqual(away.close(), (0, ""))
                self.assertEqual(self.sessions_named(f"ses_away_{runtime}", within=0), [])
                # With the host back, the session's start reaches it before the call.
                server = self.server(runtime)
                self.assertEqual(server.made_by(), f"{word}:ses_away_{runtime}")
                self.assertEqual(self.sessions_named(f"ses_away_{runtime}"), [word])
                self.assertEqual(server.close(), (0, ""))

    def test_an_outbox_that_cannot_be_opened_does_not_fail_a_call(self):
        for runtime, word in RUNTIMES:
            with self.subTest(runtime=runtime):
                self.setUp()
                os.makedirs(os.path.join(self.data, "adapters", runtime))
                with open(os.path.join(self.data, "adapters", runtime, "outbox.db"), "wb") as f:
                    f.write(b"not a database, " * 512)
                server = self.server(runtime, CORVANE_SESSION="ses_unkept")
                self.assertEqual(server.made_by(), f"{word}:ses_unkept")
                self.assertEqual(server.close(), (0, ""))

    def test_the_tools_are_listed_and_nothing_else_is_served(self):
        for runtime, _ in RUNTIMES:
            with self.subTest(runtime=runtime):
                server = self.server(runtime, probe=True, CORVANE_SESSION="ses_listing")
                listed = server.request("tools/list", {})["result"]["tools"]
                self.assertEqual([t["name"] for t in listed],
                                 sorted(["workspace_show", "workspace_update", "workspace_ask", "workspace_arrange",
                                         "workspace_group", "workspace_read", "workspace_create_component",
                                         "workspace_update_component", "workspace_place_component"]))
                # Not a method of the bare tool set.
                self.assertEqual(server.request("prompts/list", {})["error"]["code"], -32601)
                self.assertEqual(server.request("ping", {})["result"], {})
                self.assertEqual(server.close(), (0, ""))

    def test_a_batch_is_answered_with_one_array_of_its_answers(self):
        tools = sorted(["workspace_show", "workspace_update", "workspace_ask", "workspace_arrange", "workspace_group",
                        "workspace_read", "workspace_create_component", "workspace_update_component",
                        "workspace_place_component"])
        refused = {"jsonrpc": "2.0", "id": None,
                   "error": {"code": -32600, "message": "a batch holds at most 10000 messages; this one holds more"}}
        # `corvane mcp` itself, and the runtimes' tool servers, which serve the same way.
        for runtime in [None] + [r for r, _ in RUNTIMES]:
            with self.subTest(runtime=runtime):
                server = self.server(runtime, CORVANE_SESSION="ses_batches")
                server.send(json.dumps([{"jsonrpc": "2.0", "id": "a", "method": "ping"},
                                        {"jsonrpc": "2.0", "method": "notifications/initialized"}, 7,
                                        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}]))
                answers = server.line("a batch")
                self.assertIsInstance(answers, list, answers)
                self.assertEqual(answers[:2], [{"jsonrpc": "2.0", "id": "a", "result": {}},
                                               {"jsonrpc": "2.0", "id": None,
                                                "error": {"code": -32600, "message": "a message is a JSON object"}}])
                self.assertEqual(answers[2]["id"], 2)
                self.assertEqual([t["name"] for t in answers[2]["result"]["tools"]], tools)
                self.assertEqual(len(answers), 3)
                # A batch of notifications asks for nothing: no line at all, the
                # next line is the ping's.
                server.send(json.dumps([{"jsonrpc": "2.0", "method": "notifications/initialized"}] * 2))
                self.assertEqual(server.request("ping", {})["result"], {})
                # An empty batch, and one of more than 10,000 messages, get one error, not in an array.
                server.send("[]")
                self.assertEqual(server.line("an empty batch"),
                                 {"jsonrpc": "2.0", "id": None,
                                  "error": {"code": -32600, "message": "a batch holds at least one message"}})
                server.send(json.dumps([{"jsonrpc": "2.0", "id": 1, "method": "ping"}] * 10_001))
                self.assertEqual(server.line("a long batch"), refused)
                self.assertEqual(server.request("ping", {})["result"], {})
                self.assertEqual(server.close(), (0, ""))

    def sessions_named(self, session, within=5):
        """The runtime words the host's session ledger holds for `session`, once it holds one (the host
        saves its ledger as it settles each request) or `within` seconds passed."""
        deadline = time.monotonic() + within
        while True:
            try:
                with open(os.path.join(self.host.data_dir, "sessions.json")) as f:
                    found = json.load(f).get("sessions", {}).get(session)
            except (OSError, ValueError):
                found = None
            if found or time.monotonic() > deadline:
                return [found["runtime"]] if found else []
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
