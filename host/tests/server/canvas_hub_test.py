#!/usr/bin/python3
"""What a canvas asks of the hub, and the hub's background tasks, on real host
processes with Python websockets: projects created from a canvas in a plain
folder and in a git repository on the real `corvane serve`; sessions started
from a canvas through the test host's pretend bridges and fake runtime
adapters, with every refusal a client can meet; file cards and held
directories followed by the file watch of `corvane serve`; the blob sweep on
the test host's driven clock. Every wait is bounded; every host is stopped by
the test."""
import asyncio
import json
import os
import subprocess
import tempfile
import time
import unittest

from canvas_test import Client, run
from serve_test import CORVANE, TEST_HOST, WORK, Host, curl

WAIT = 10
TOKEN = "tok-spawn-7c1"


def post(host, path, body):
    return curl(host.base + path, "-H", "content-type: application/json", "--data-binary", json.dumps(body))


def session_started(host, session, origin, token=None, project=None):
    """What an agent's hook reports when its session starts in `origin`."""
    hello = {"protocol_version": "0", "session": session, "runtime": "claude"}
    if token:
        hello["token"] = token
    if project:
        hello["project"] = project
    answer = post(host, "/v0/agent/events",
                  {"hello": hello, "event": {"event": "session_started", "runtime": "claude", "origin": origin}})
    assert answer.status == 200, (answer.status, answer.body)


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


async def sessions_filed(client, wanted):
    """The projects of each session in `wanted`, from the session updates heard until all were."""
    filed = {}
    while not wanted <= filed.keys():
        message = await client.recv()
        if message["type"] == "session_updated" and message["session"]["id"] in wanted:
            filed[message["session"]["id"]] = message["session"].get("projects", [])
    return filed


async def error_of(client, message):
    await client.send(message)
    return (await client.until("error"))[-1]["message"]


def canvas_op(canvas, label):
    return {"op": "create_object", "id": canvas, "label": label, "content": {"type": "canvas"},
            "placement": {"id": "plc_" + canvas}}


def bind_op(binding, canvas, **more):
    return {"op": "bind_agent", "id": binding, "canvas": canvas, **more}


class CreatingProjects(unittest.TestCase):
    """The real `corvane serve`: a person creates projects from the canvas."""

    def test_a_plain_folder_and_a_git_repository(self):
        home = tempfile.mkdtemp(prefix="create-", dir=WORK)
        plain, repo, elsewhere = (os.path.join(home, name) for name in ("plain", "repo", "elsewhere"))
        for folder in (os.path.join(plain, "sub"), os.path.join(repo, "app"), os.path.join(repo, "lib"), elsewhere):
            os.makedirs(folder)
        git("init", "-q", cwd=repo)
        host = Host(CORVANE, home)
        try:
            # Agents at work before their folders had a project.
            for session, origin in (("ses_plain", os.path.join(plain, "sub")),
                                    ("ses_lib", os.path.join(repo, "lib")),
                                    ("ses_away", elsewhere)):
                session_started(host, session, origin)

            async def scenario():
                a, b = await Client.open(host), await Client.open(host)
                for client in (a, b):
                    await client.hello()
                # A plain folder, its path and name with white space around them.
                await a.send({"type": "create_project", "name": " Plain ", "folder": f"  {plain}\n"})
                for client in (a, b):
                    opened = (await client.until("project_opened"))[-1]["snapshot"]
                    self.assertEqual((opened["project_record"]["name"], opened["project_record"]["path"]), ("Plain", plain))
                    self.assertIsNone(opened["project_record"].get("repo"))
                plain_project = opened["project"]
                # The session at work under the folder now belongs to it.
                self.assertEqual(await sessions_filed(b, {"ses_plain"}), {"ses_plain": [plain_project]})

                # A folder in a git repository: sessions anywhere in the repository belong to it.
                await a.send({"type": "create_project", "name": "Repo", "folder": os.path.join(repo, "app"),
                              "repo": repo})
                opened = (await b.until("project_opened"))[-1]["snapshot"]
                self.assertEqual((opened["project_record"]["path"], opened["project_record"]["repo"]),
                                 (os.path.join(repo, "app"), repo))
                repo_project = opened["project"]
                self.assertEqual(await sessions_filed(b, {"ses_lib"}), {"ses_lib": [repo_project]})

                # What is not a folder here is refused to the sender alone.
                a_file = os.path.join(plain, "notes.md")
                with open(a_file, "w") as f:
                    f.write("# notes\n")
                for folder, sentence in ((a_file, f"{a_file} is not a folder on this machine"),
                                         (os.path.join(home, "gone"), f"{home}/gone is not a folder on this machine"),
                                         ("  \n", " is not a folder on this machine")):
                    with self.subTest(folder=folder):
                        self.assertEqual(await error_of(a, {"type": "create_project", "name": "x", "folder": folder}),
                                         sentence)
                await b.quiet()
                # A later client is greeted with both, and the session elsewhere is in neither.
                c = await Client.open(host)
                welcome, _ = await c.hello()
                self.assertLessEqual({plain_project, repo_project}, set(welcome["projects"]))
                away = [s for s in welcome["sessions"] if s["id"] == "ses_away"][0]
                self.assertEqual(away.get("projects", []), [])
                for client in (a, b, c):
                    await client.close()
                return plain_project, repo_project

            made = asyncio.run(asyncio.wait_for(scenario(), 60))
        finally:
            self.assertEqual(host.stop(), 0)
        # The projects are in the event log: a new host over the same data serves them.
        again = Host(CORVANE, home, data_dir=host.data_dir)
        try:
            served = json.loads(curl(again.base + "/healthz").body)
            self.assertLessEqual(set(made), set(served["projects"]))
        finally:
            again.stop()


class Spawning(unittest.TestCase):
    """The test host with pretend bridges: first (claude, codex, stuck), second
    (claude; its starts are refused) and down (gemini; unreachable)."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="spawn-", dir=WORK)
        cls.root = os.path.join(cls.home, "canvases")
        cls.folder = os.path.join(cls.home, "project")
        os.makedirs(cls.folder)
        cls.host = Host(TEST_HOST, cls.home, args=["--pretend-bridges"], env={"CORVANE_SPAWN_ROOT": cls.root})

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def starts(self, bridge):
        return json.loads(curl(f"{self.host.base}/test/bridges/{bridge}/starts").body)

    def test_the_greeting_tells_the_bridges(self):
        async def scenario():
            client = await Client.open(self.host)
            welcome, _ = await client.hello()
            self.assertTrue(welcome["spawn_available"])
            self.assertEqual(welcome["bridge"], "first")
            self.assertEqual([(b["name"], b["available"]) for b in welcome["bridges"]],
                             [("first", True), ("second", True), ("down", False)])
            self.assertEqual([r["id"] for r in welcome["runtimes"]], ["claude", "codex", "gemini", "stuck"])
            await client.close()
        run(scenario)

    def test_each_greeting_asks_the_bridges_what_they_can_start(self):
        def codex_bridges():
            async def scenario():
                client = await Client.open(self.host)
                welcome, _ = await client.hello()
                await client.close()
                return [r["bridges"] for r in welcome["runtimes"] if r["id"] == "codex"]
            return run(scenario)

        learnt = "/test/bridges/down/runtimes?"
        self.assertEqual(codex_bridges(), [["first"]])
        try:
            self.assertEqual(curl(self.host.base + learnt + "learn=codex", "-X", "POST").status, 200)
            self.assertEqual(codex_bridges(), [["first", "down"]])
        finally:
            curl(self.host.base + learnt + "forget=codex", "-X", "POST")
        self.assertEqual(codex_bridges(), [["first"]])

    def test_starts_and_refusals(self):
        async def scenario():
            a, b = await Client.open(self.host), await Client.open(self.host)
            for client in (a, b):
                await client.hello()
            await a.send({"type": "create_project", "name": "Launches", "folder": self.folder})
            project = (await a.until("project_opened"))[-1]["snapshot"]["project"]
            await a.send({"type": "apply_ops", "project": project, "ops": [
                canvas_op("obj_plan", "Launch plan: Q3!"), bind_op("bnd_plan", "obj_plan"),
                canvas_op("obj_pair", "Pair"), bind_op("bnd_p1", "obj_pair"), bind_op("bnd_p2", "obj_pair"),
                canvas_op("obj_bare", "Bare")]})
            await a.until("applied")

            def spawn(canvas, **more):
                return {"type": "spawn_session", "project": project, "canvas": canvas, **more}

            cases = [
                ("no runtime named, four startable", spawn("obj_plan"),
                 "choose which runtime to start: claude, codex, gemini, stuck"),
                ("a runtime no bridge has", spawn("obj_plan", runtime="cobol"),
                 "choose which runtime to start: claude, codex, gemini, stuck"),
                ("a bridge that cannot start it", spawn("obj_plan", runtime="codex", bridge="second"),
                 "second cannot start codex; first can"),
                ("an unreachable bridge", spawn("obj_plan", runtime="gemini"),
                 "down is not running at pretend:down, so nothing can be started: its socket is closed"),
                ("a bridge that refuses the start", spawn("obj_plan", runtime="claude", bridge="second"),
                 "the agent is busy: every pane of second is busy"),
                ("a runtime that cannot be registered", spawn("obj_plan", runtime="stuck"),
                 "stuck could not be registered on this machine, so nothing was started: "
                 "the configuration is read-only"),
                ("a canvas without a binding", spawn("obj_bare", runtime="claude"),
                 "obj_bare has no agent binding; bind it before spawning"),
                ("a project not served", dict(spawn("obj_plan", runtime="claude"), project="prj_nowhere"),
                 "obj_plan has no agent binding; bind it before spawning"),
                ("two bindings, none named", spawn("obj_pair", runtime="claude"),
                 "obj_pair carries 2 agent bindings; name which one to start"),
                ("a binding of another canvas", spawn("obj_plan", runtime="claude", binding="bnd_p1"),
                 "binding bnd_p1 is not a live binding of obj_plan"),
            ]
            for case, message, sentence in cases:
                with self.subTest(case):
                    self.assertEqual(await error_of(a, message), sentence)
            # Refused starts leave no directory behind, and only the sender heard of them.
            self.assertFalse(os.path.exists(self.root) and os.listdir(self.root))
            heard = [m["type"] for m in await b.until("applied")] + [m["type"] for m in await b.until("history_state")]
            self.assertNotIn("error", heard)
            await b.quiet()
            refused = self.starts("second")
            self.assertEqual([r["runtime"] for r in refused], ["claude"])

            # A start: the machine named is not used; every client hears of the new session.
            await a.send(spawn("obj_plan", runtime="claude", machine="mch_elsewhere"))
            self.assertEqual(list(await sessions_filed(b, {"ses_first_1"})), ["ses_first_1"])
            directory = os.path.join(self.root, "launch-plan-q3")
            self.assertTrue(os.path.isdir(directory))
            [request] = self.starts("first")
            self.assertEqual({k: request[k] for k in ("runtime", "project", "directory", "label", "name",
                                                       "workspace_label", "workspace", "handle")},
                             {"runtime": "claude", "project": project, "directory": directory,
                              "label": "Launch plan: Q3!", "name": "launch-plan-q3", "workspace_label": "Launches",
                              "workspace": None, "handle": None})
            self.assertEqual(request["env"], {"CORVANE_HOST_URL": self.host.base, "CORVANE_PROJECT": project})
            with open(os.path.join(self.host.data_dir, "spawns.json")) as f:
                ledger = json.load(f)
            self.assertEqual(ledger["directories"][directory],
                             {"canvas": "obj_plan", "binding": "bnd_plan", "project": project, "handle": "h-first-1",
                              "bridge": "first", "session": "ses_first_1"})
            self.assertEqual((ledger["runtimes"], ledger["bridges"], ledger["workspaces"]),
                             ({project: "claude"}, {project: "first"}, {project: "ws-first"}))

            # The agent reports in from its directory with what it was given: the binding takes the session.
            session_started(self.host, "ses_first_1", directory, project=request["env"]["CORVANE_PROJECT"])
            attached = [m for m in await b.until("applied") if m["type"] == "applied"][-1]
            self.assertIn("bnd_plan", json.dumps(attached["delta"]))
            self.assertEqual(await error_of(a, spawn("obj_plan", runtime="claude")),
                             "obj_plan already has a session; detach it before spawning another")

            # Without a runtime named, the one last started for the project, through the bridge last used.
            await a.send(spawn("obj_pair", binding="bnd_p2"))
            self.assertEqual(list(await sessions_filed(b, {"ses_first_2"})), ["ses_first_2"])
            second = self.starts("first")[-1]
            self.assertEqual((second["runtime"], second["directory"], second["workspace"]),
                             ("claude", os.path.join(self.root, "pair"), "ws-first"))
            for client in (a, b):
                await client.close()

        run(scenario)


class SpawningWithAToken(unittest.TestCase):
    def test_the_token_goes_to_the_agent_and_nowhere_else(self):
        home = tempfile.mkdtemp(prefix="spawn-token-", dir=WORK)
        root = os.path.join(home, "canvases")
        folder = os.path.join(home, "project")
        os.makedirs(folder)
        host = Host(TEST_HOST, home, token=TOKEN, args=["--pretend-bridges"], env={"CORVANE_SPAWN_ROOT": root})
        try:
            async def scenario():
                client = await Client.open(host)
                await client.hello(token=TOKEN)
                await client.send({"type": "create_project", "name": "Guarded", "folder": folder})
                project = (await client.until("project_opened"))[-1]["snapshot"]["project"]
                await client.send({"type": "apply_ops", "project": project, "ops": [
                    canvas_op("obj_c", ""), bind_op("bnd_c", "obj_c")]})
                await client.until("applied")
                # Where the directory cannot be cut, nothing starts.
                with open(root, "w") as f:
                    f.write("a file where the canvases' directories would go")
                refusal = await error_of(client, {"type": "spawn_session", "project": project, "canvas": "obj_c",
                                                  "runtime": "codex"})
                self.assertIn(root, refusal)
                self.assertEqual(json.loads(curl(host.base + "/test/bridges/first/starts").body), [])
                os.remove(root)
                await client.send({"type": "spawn_session", "project": project, "canvas": "obj_c", "runtime": "codex"})
                self.assertEqual(list(await sessions_filed(client, {"ses_first_1"})), ["ses_first_1"])
                [request] = json.loads(curl(host.base + "/test/bridges/first/starts").body)
                # An empty label names the directory "canvas".
                self.assertEqual(request["directory"], os.path.join(root, "canvas"))
                self.assertEqual(request["env"], {"CORVANE_HOST_URL": host.base, "CORVANE_PROJECT": project,
                                                  "CORVANE_TOKEN": TOKEN})
                await client.close()
            run(scenario)
        finally:
            host.stop()
        self.assertNotIn(TOKEN, host.stderr())


class BackgroundTasks(unittest.TestCase):
    def test_file_cards_and_held_directories_follow_the_disk(self):
        """The file watch of the real `corvane serve`."""
        home = tempfile.mkdtemp(prefix="watch-", dir=WORK)
        folder = os.path.join(home, "project")
        os.makedirs(folder)
        notes = os.path.join(folder, "notes.md")
        with open(notes, "w") as f:
            f.write("# notes\n")
        host = Host(CORVANE, home)
        try:
            async def until_heard(client, kind, change):
                """Changes the disk, again each second while `kind` is not heard (at most 10 times)."""
                for attempt in range(10):
                    change(attempt)
                    try:
                        while True:
                            message = json.loads(await asyncio.wait_for(client.ws.recv(), 1))
                            if message["type"] == kind:
                                return message
                    except asyncio.TimeoutError:
                        continue
                raise AssertionError(f"no {kind} within 10 changes")

            def rewrite(attempt):
                with open(notes, "w") as f:
                    f.write(f"# notes, edit {attempt}\n")

            def add_file(attempt):
                with open(os.path.join(folder, f"new-{attempt}.txt"), "w") as f:
                    f.write("new\n")

            async def scenario():
                client = await Client.open(host)
                await client.hello()
                await client.send({"type": "create_project", "name": "Watched", "folder": folder})
                project = (await client.until("project_opened"))[-1]["snapshot"]["project"]
                await client.send({"type": "apply_ops", "project": project, "ops": [
                    {"op": "create_object", "id": "obj_notes", "label": "notes.md",
                     "content": {"type": "file", "path": notes, "anchor": None, "hash": ""}}]})
                await client.until("applied")
                served = curl(host.base + "/v0/files/obj_notes")
                self.assertEqual(served.status, 200, served.body)
                changed = await until_heard(client, "file_changed", rewrite)
                self.assertEqual(changed["object"], "obj_notes")
                self.assertEqual(json.loads(curl(host.base + "/v0/files/obj_notes").body)["hash"], changed["hash"])

                await client.send({"type": "watch_directories", "paths": [folder]})
                changed = await until_heard(client, "directory_changed", add_file)
                self.assertEqual(changed["path"], folder)
                await client.close()
            run(scenario)
        finally:
            self.assertEqual(host.stop(), 0)

    def test_the_blob_sweep_runs_at_start_and_after_each_pause(self):
        """The test host on its driven clock: blobs no event names, older than an hour, go."""
        home = tempfile.mkdtemp(prefix="sweep-", dir=WORK)

        def plant(data, name):
            blob = os.path.join(data, "blobs", name[:2], name)
            os.makedirs(os.path.dirname(blob), exist_ok=True)
            with open(blob, "w") as f:
                f.write(name)
            two_hours_ago = time.time() - 7200
            os.utime(blob, (two_hours_ago, two_hours_ago))
            return blob

        probe = Host(TEST_HOST, home, args=["--driven-clock"])
        data = probe.data_dir
        probe.stop()
        first = plant(data, "aa" * 32)
        host = Host(TEST_HOST, home, args=["--driven-clock"], data_dir=data)
        try:
            def sleepers():
                return int(curl(host.base + "/test/clock/sleepers").body)

            def until(condition):
                deadline = time.monotonic() + WAIT
                while not condition():
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)

            # The sweep at start, then its pause.
            until(lambda: not os.path.exists(first) and sleepers() >= 1)
            # The welcome's blobs are named by its events: an old one stays.
            async def greet():
                client = await Client.open(host)
                await client.hello()
                await client.close()
            run(greet)
            named = next(os.path.join(d, f) for d, _, files in os.walk(os.path.join(data, "blobs")) for f in files)
            two_hours_ago = time.time() - 7200
            os.utime(named, (two_hours_ago, two_hours_ago))
            second = plant(data, "bb" * 32)
            self.assertEqual(curl(host.base + "/test/clock/advance?seconds=3599", "-X", "POST").status, 200)
            self.assertTrue(os.path.exists(second), "the pause has not ended")
            self.assertEqual(curl(host.base + "/test/clock/advance?seconds=1", "-X", "POST").status, 200)
            until(lambda: not os.path.exists(second))
            self.assertTrue(os.path.exists(named))
        finally:
            self.assertEqual(host.stop(), 0)
        self.assertEqual(host.stderr().count("swept blobs no record names blobs=1"), 2, host.stderr())


if __name__ == "__main__":
    unittest.main(argv=[os.sys.argv[0], "-v", *os.sys.argv[3:]])
