#!/usr/bin/python3
"""The tavix bridge in a real host process: the test host (`corvane serve`
with the tavix bridge of its environment as its one bridge) against a fake
tavix on a Unix socket written here, watched by canvas clients over Python
websockets. tavix's agents reach the canvas as sessions, their status changes
and closed panes follow through the event watch, a canvas starts a session in
tavix, and the watch subscribes again after tavix restarts. Every wait is
bounded; every host is stopped by the test."""
import json
import os
import socket
import socketserver
import sys
import tempfile
import threading
import time
import unittest

TEST_HOST = sys.argv[1]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "host", "tests",
                                "server"))
sys.argv[1:] = [TEST_HOST, TEST_HOST]  # what the host's test modules read
from canvas_test import Client, run  # noqa: E402
from serve_test import WORK, Host  # noqa: E402

WAIT = 10


class FakeTavix:
    """tavix's socket as the bridge speaks to it: one request line a connection,
    agents kept in memory, subscriptions held open for `publish`."""

    def __init__(self, path, protocol=20, agents=()):
        self.path, self.protocol = path, protocol
        self.agents = [dict(agent) for agent in agents]
        self.workspaces = {}  # workspace id -> directory
        self.requests = []  # (method, params) in order
        self.subscribers = []
        self.lock = threading.Condition()
        self.server = None
        self.start()

    def start(self):
        fake = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline()
                if not line:
                    return
                request = json.loads(line)
                method, params = request["method"], request.get("params", {})
                with fake.lock:
                    fake.requests.append((method, params))
                    fake.lock.notify_all()
                    answer = fake.answer(method, params)
                self.wfile.write((json.dumps({"id": request["id"], "result": answer}) + "\n").encode())
                self.wfile.flush()
                if method == "events.subscribe":
                    with fake.lock:
                        fake.subscribers.append(self.connection)
                        fake.lock.notify_all()
                    while self.rfile.read(1):
                        pass
                    with fake.lock:
                        if self.connection in fake.subscribers:
                            fake.subscribers.remove(self.connection)
                        fake.lock.notify_all()

        class Server(socketserver.ThreadingUnixStreamServer):
            daemon_threads = True

        self.server = Server(self.path, Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        """Ends as tavix does: the socket goes, and every subscription with it."""
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            for connection in self.subscribers:
                connection.shutdown(socket.SHUT_RDWR)
            self.subscribers.clear()
        os.unlink(self.path)

    def answer(self, method, params):
        if method == "ping":
            return {"type": "pong", "protocol": self.protocol, "version": "0.9.1-fake"}
        if method == "agent.list":
            return {"agents": self.agents}
        if method == "workspace.create":
            workspace = f"w{len(self.workspaces) + 10}"
            self.workspaces[workspace] = params["cwd"]
            return {"workspace": {"workspace_id": workspace}, "root_pane": {"pane_id": workspace + ":p1"},
                    "tab": {"tab_id": workspace + ":t1"}}
        if method == "agent.start":
            pane = params["pane_id"]
            agent = {"pane_id": pane, "agent": params["kind"],
                     "agent_session": {"kind": "id", "value": f"ses-{params['kind']}-{pane}"},
                     "cwd": self.workspaces.get(pane.split(":")[0]), "agent_status": "idle",
                     "terminal_title_stripped": params["name"]}
            self.agents.append(agent)
            return {"agent": agent}
        if method == "events.subscribe":
            return {"type": "subscription_started"}
        return {}

    def publish(self, event, **data):
        line = (json.dumps({"event": event, "data": data}) + "\n").encode()
        with self.lock:
            for connection in self.subscribers:
                connection.sendall(line)
            return len(self.subscribers)

    def asked(self, method):
        with self.lock:
            return [params for name, params in self.requests if name == method]

    def await_subscription(self, panes, after=0):
        """The first subscription after the `after`-th that watches exactly `panes`, once it is open."""
        def watched(params):
            return sorted(s["pane_id"] for s in params["subscriptions"] if "pane_id" in s)

        deadline = time.monotonic() + WAIT
        with self.lock:
            while time.monotonic() < deadline:
                made = [params for name, params in self.requests if name == "events.subscribe"][after:]
                if any(watched(params) == sorted(panes) for params in made) and self.subscribers:
                    return len([name for name, _ in self.requests if name == "events.subscribe"])
                self.lock.wait(deadline - time.monotonic())
        raise AssertionError(f"no subscription watching {panes}: {self.requests}")


async def update_of(client, session, holds=lambda info: True):
    """The first session_updated of `session` whose record `holds`, skipping every other message."""
    while True:
        message = await client.recv()
        if message["type"] == "session_updated" and message["session"]["id"] == session and holds(message["session"]):
            return message["session"]


PRESENT = {"pane_id": "w1:p1", "agent": "claude", "agent_session": {"kind": "id", "value": "ses-present"},
           "cwd": "/work/present", "agent_status": "working", "terminal_title_stripped": "  Reviewing  "}


class TavixSessionsOnACanvas(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tavix-", dir=WORK)
        self.socket = os.path.join(tempfile.mkdtemp(prefix="tavix-", dir="/tmp"), "tavix.sock")
        self.root = os.path.join(self.home, "canvases")
        self.folder = os.path.join(self.home, "project")
        os.makedirs(self.folder)

    def host(self, **env):
        return Host(TEST_HOST, self.home, serve=False,
                    env={"TAVIX_SOCKET_PATH": self.socket, "CORVANE_SPAWN_ROOT": self.root, **env})

    def test_sessions_states_closed_panes_starts_and_a_restart(self):
        tavix = FakeTavix(self.socket, agents=[PRESENT])
        host = self.host()
        try:
            # The host lists tavix's agents once its watch runs, and watches their panes.
            seen = tavix.await_subscription(["w1:p1"])

            async def scenario():
                client = await Client.open(host)
                welcome, _ = await client.hello()
                self.assertEqual(welcome["bridges"], [{"name": "tavix", "available": True, "terminal": True}])
                self.assertTrue(welcome["spawn_available"])
                [present] = [s for s in welcome["sessions"] if s["id"] == "ses-present"]
                self.assertEqual((present["runtime"], present["state"], present["title"], present["connected"]),
                                 ("claude-code", "working", "Reviewing", True))

                # A status change of a watched pane.
                self.assertEqual(tavix.publish("pane.agent_status_changed", pane_id="w1:p1", agent_status="done"), 1)
                updated = await update_of(client, "ses-present")
                self.assertEqual(updated["state"], "idle")

                # An agent tavix detected in a new pane is listed and watched.
                tavix.agents.append({"pane_id": "w2:p1", "agent": "codex", "agent_status": "working",
                                     "agent_session": {"kind": "id", "value": "ses-detected"}, "cwd": self.folder})
                tavix.publish("pane.agent_detected", pane_id="w2:p1")
                updated = await update_of(client, "ses-detected")
                self.assertEqual((updated["runtime"], updated["state"]), ("codex", "working"))
                nonlocal seen
                seen = tavix.await_subscription(["w1:p1", "w2:p1"], after=seen)

                # A watched pane closes: its session is no longer connected.
                tavix.agents[:] = [a for a in tavix.agents if a["pane_id"] != "w1:p1"]
                tavix.publish("pane.closed", pane_id="w1:p1")
                await update_of(client, "ses-present", lambda info: not info["connected"])
                seen = tavix.await_subscription(["w2:p1"], after=seen)

                # A canvas starts claude in tavix: a workspace for the project, its tab named for the canvas.
                await client.send({"type": "create_project", "name": "Launches", "folder": self.folder})
                project = (await client.until("project_opened"))[-1]["snapshot"]["project"]
                await client.send({"type": "apply_ops", "project": project, "ops": [
                    {"op": "create_object", "id": "obj_plan", "label": "Launch plan", "content": {"type": "canvas"},
                     "placement": {"id": "plc_plan"}},
                    {"op": "bind_agent", "id": "bnd_plan", "canvas": "obj_plan"}]})
                await client.until("applied")
                await client.send({"type": "spawn_session", "project": project, "canvas": "obj_plan",
                                   "runtime": "claude"})
                started = await update_of(client, "ses-claude-w10:p1")
                self.assertEqual(started["runtime"], "claude-code")
                [made] = tavix.asked("workspace.create")
                self.assertEqual((made["label"], made["cwd"], made["focus"]),
                                 ("Launches", os.path.join(self.root, "launch-plan"), False))
                self.assertEqual(made["env"], {"CORVANE_HOST_URL": host.base, "CORVANE_PROJECT": project})
                self.assertEqual(tavix.asked("tab.rename"), [{"tab_id": "w10:t1", "label": "Launch plan"}])
                self.assertEqual(tavix.asked("agent.start"), [{"name": "launch-plan", "kind": "claude",
                                                               "pane_id": "w10:p1", "timeout_ms": 60000}])
                seen = tavix.await_subscription(["w10:p1", "w2:p1"], after=seen)

                # tavix restarts: the watch subscribes again and events flow as before.
                tavix.stop()
                tavix.start()
                tavix.await_subscription(["w10:p1", "w2:p1"], after=seen)
                tavix.publish("pane.agent_status_changed", pane_id="w10:p1", agent_status="blocked")
                await update_of(client, "ses-claude-w10:p1", lambda info: info.get("state") == "blocked")
                await client.close()

            run(scenario)
        finally:
            host.stop()
            tavix.stop()

    def test_a_tavix_that_cannot_serve_is_told_to_the_canvas(self):
        cases = [
            ("tavix is not running", None,
             f"tavix is not running at {self.socket}, so nothing can be started: No such file or directory"),
            ("tavix is too old", 19,
             "the bridge answered unexpectedly: tavix speaks socket protocol 19; this build needs 20 or newer"),
        ]
        for case, protocol, refusal in cases:
            with self.subTest(case):
                tavix = FakeTavix(self.socket, protocol=protocol) if protocol else None
                host = self.host()
                try:
                    async def scenario():
                        client = await Client.open(host)
                        welcome, _ = await client.hello()
                        self.assertEqual(welcome["bridges"],
                                         [{"name": "tavix", "available": False, "terminal": True}])
                        self.assertFalse(welcome["spawn_available"])
                        await client.send({"type": "create_project", "name": "Quiet", "folder": self.folder})
                        project = (await client.until("project_opened"))[-1]["snapshot"]["project"]
                        await client.send({"type": "apply_ops", "project": project, "ops": [
                            {"op": "create_object", "id": "obj_c", "label": "", "content": {"type": "canvas"},
                             "placement": {"id": "plc_c"}},
                            {"op": "bind_agent", "id": "bnd_c", "canvas": "obj_c"}]})
                        await client.until("applied")
                        await client.send({"type": "spawn_session", "project": project, "canvas": "obj_c",
                                           "runtime": "codex"})
                        self.assertEqual((await client.until("error"))[-1]["message"], refusal)
                        await client.close()

                    run(scenario)
                finally:
                    host.stop()
                    if tavix:
                        tavix.stop()
                if tavix:
                    self.assertEqual(tavix.asked("workspace.create"), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
