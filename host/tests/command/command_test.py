#!/usr/bin/python3
"""Drives the real `corvane` program as a process: its help pages against the
golden texts beside this file, its exit statuses and failure sentences, the
registration subcommands over a temporary home, the blob sweep, and the hook
callback and the registration at start against a real `corvane serve` on a
free loopback port. Every wait is bounded; every host is stopped by the test."""
import asyncio
import atexit
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import host_process  # noqa: E402
from host_process import free_port  # noqa: E402

CORVANE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix="corvane-command-")
atexit.register(shutil.rmtree, WORK, True)


NOT_AN_ADDRESS = ("is not a host:port address: give an IPv4 address, [IPv6] or localhost, a colon and a port, "
                  "such as 127.0.0.1:4517 (port 0 takes a free one)")
PORT_BEYOND = "has a port out of range: a port is 0 to 65535 (0 takes a free one)"
EMPTY_DATA_DIR = "is empty: give the folder that holds the event log and blobs, or leave it out for ~/.corvane"


def environment(home, **extra):
    return host_process.environment(home, drop=("CORVANE_", "CODEX_", "CLAUDE_", "TAVIX_"),
                                    **{"PATH": "/usr/bin:/bin", **extra})


def commands_in(value):
    """Every "command" text anywhere in a JSON value, in document order."""
    if isinstance(value, dict):
        return [v for k, v in value.items() if k == "command" and isinstance(v, str)] + \
            [c for k, v in value.items() if k != "command" for c in commands_in(v)]
    if isinstance(value, list):
        return [c for v in value for c in commands_in(v)]
    return []


def tree_digest(root):
    """Every file under `root` with its bytes' digest, to see that nothing changed."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


class Command(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="home-", dir=WORK)
        self.data = os.path.join(self.home, "data")

    def corvane(self, *args, env=None, stdin=None):
        return subprocess.run([CORVANE, *args], capture_output=True, text=True, timeout=30, input=stdin,
                              env=environment(self.home, **(env or {})))

    def test_help_pages_are_the_golden_texts(self):
        pages = [([], "corvane"), (["serve"], "serve"), (["plug"], "plug"), (["sweep"], "sweep"),
                 (["connect"], "connect"), (["disconnect"], "disconnect"), (["status"], "status"),
                 (["mcp"], "mcp"), (["hook"], "hook")]
        for args, golden in pages:
            with self.subTest(page=golden):
                result = self.corvane(*args, "--help")
                with open(os.path.join(HERE, "help", golden + ".txt")) as f:
                    self.assertEqual(result.stdout, f.read())
                self.assertEqual((result.returncode, result.stderr), (0, ""))
        bare = self.corvane()
        self.assertEqual(bare.returncode, 2)
        with open(os.path.join(HERE, "help", "corvane.txt")) as f:
            self.assertEqual((bare.stdout, bare.stderr), ("", f.read()))
        for version in (["--version"], ["-V"]):
            result = self.corvane(*version)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "corvane 0.0.0\n", ""))
        # The serve page keeps its own texts as they are, and then names the
        # global options, the variables and the defaults.
        page = self.corvane("serve", "--help").stdout
        own = ("Run the workspace daemon\nUsage: corvane serve [OPTIONS]\n\nOptions:\n"
               "  -h,--help                   Print this help message and exit\n"
               "  --bind BIND                 Address to listen on\n"
               "  --web-dir WEB_DIR           Directory of built client assets to serve alongside the API\n\n")
        self.assertTrue(page.startswith(own), page)
        after = page[len(own):]
        for text in ("--data-dir DATA_DIR         Directory holding the event log and blobs\n",
                     "--token TOKEN               Bearer token clients and adapters must present. Omit for a local "
                     "install\n",
                     "--host-url HOST_URL         URL adapters and clients use to reach the daemon\n",
                     "CORVANE_BIND      127.0.0.1:4517", "CORVANE_DATA_DIR  ~/.corvane", "CORVANE_HOST_URL",
                     "CORVANE_WEB_DIR", "CORVANE_TOKEN", "CORVANE_LOG", "CORVANE_HOME_DIR"):
            self.assertIn(text, after)

    def test_an_unknown_subcommand_is_named_with_the_nearest(self):
        cases = [(["serv"], "serv", "serve"), (["--data-dir", "x", "conect", "claude"], "conect", "connect"),
                 (["--token=t", "statsu"], "statsu", "status"), (["hooks", "Stop"], "hooks", "hook"),
                 (["swep", "--dry-run"], "swep", "sweep"), (["Serve"], "Serve", "serve")]
        for args, word, nearest in cases:
            with self.subTest(args=args):
                result = self.corvane(*args)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertEqual(result.stderr, f"`{word}` is not a subcommand of corvane; the nearest is "
                                                f"`{nearest}`\nRun with --help for more information.\n")
        # A known subcommand's own usage errors are the parser's.
        result = self.corvane("serve", "--bind")
        self.assertEqual(result.returncode, 2)
        self.assertNotIn("is not a subcommand", result.stderr)

    def test_usage_errors_end_with_two_and_touch_nothing(self):
        for args in (["serve", "--no-such-option"], ["connect"], ["hook"], ["no-such-command"],
                     ["status", "claude", "codex"], ["serve", "--bind"], ["sweep", "--runtime", "codex"]):
            with self.subTest(args=args):
                result = self.corvane(*args, "--data-dir", self.data)
                self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)
                self.assertNotEqual(result.stderr, "")
        self.assertFalse(os.path.exists(self.data))

    @unittest.skipUnless(os.geteuid() == 0, "a PID namespace of the test's own needs root here")
    def test_no_name_and_no_arguments_make_it_a_guard(self):
        """Started under the name its guards once ran under, with the arguments they took, the program is
        only itself: in a PID namespace of the test's own, a bystander lives on."""
        script = ('sleep 30 & bystander=$!; (exec -a "corvane guard" "$CORVANE" 0 -1 1 x </dev/null >/dev/null 2>&1); '
                  'echo "status $?"; kill -0 $bystander && echo "the bystander lives"; kill $bystander')
        result = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "bash", "-c", script],
                                capture_output=True, text=True, timeout=30,
                                env=environment(self.home, CORVANE=os.path.abspath(CORVANE)))
        self.assertEqual(result.stdout, "status 2\nthe bystander lives\n", result.stderr)

    def test_failures_are_one_line_and_exit_one(self):
        known = "claude, codex, mcp"
        cases = [
            (["connect", "gemini"], {}, f"unknown runtime `gemini`; known runtimes: {known}"),
            (["connect", "Codex"], {}, f"unknown runtime `Codex`; known runtimes: {known}"),
            (["disconnect", " codex"], {}, f"unknown runtime ` codex`; known runtimes: {known}"),
            (["status", "gemini"], {}, f"unknown runtime `gemini`; known runtimes: {known}"),
            (["mcp", "--runtime", "gemini"], {}, f"unknown runtime `gemini`; known runtimes: {known}"),
            (["hook", "SessionStart"], {}, f"a callback is some runtime's; name it with --runtime ({known})"),
            (["hook", "Stop", "--runtime", "mcp"], {}, "mcp does not provide runtime callbacks"),
            # The plain MCP server, whose input ends before any initialize.
            (["mcp"], {}, "tool server failed to start: the connection closed before initialization"),
            # The runtimes' tool servers, the same.
            (["mcp", "--runtime", "codex"], {}, "tool server failed to start: the connection closed before initialization"),
            (["mcp", "--runtime", "claude"], {}, "tool server failed to start: the connection closed before initialization"),
            (["status"], {"CORVANE_BIND": "nonsense"}, f"CORVANE_BIND `nonsense` {NOT_AN_ADDRESS}"),
            (["connect", "codex"], {"CORVANE_BIND": "nonsense"}, f"CORVANE_BIND `nonsense` {NOT_AN_ADDRESS}"),
            (["status"], {"CORVANE_BIND": "127.0.0.1:65536"}, f"CORVANE_BIND `127.0.0.1:65536` {PORT_BEYOND}"),
            (["--data-dir", "", "status"], {}, f"--data-dir {EMPTY_DATA_DIR}"),
            (["connect", "claude", "--data-dir", ""], {}, f"--data-dir {EMPTY_DATA_DIR}"),
            (["hook", "Stop", "--runtime", "claude"], {"CORVANE_DATA_DIR": ""}, f"CORVANE_DATA_DIR {EMPTY_DATA_DIR}"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args):
                result = self.corvane(*args, env=env, stdin="")
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, f"error: {message}\n")
        # A logging filter that does not parse leaves logging at info; the command runs.
        result = self.corvane("status", "codex", env={"CORVANE_LOG": "=,,nonsense=loud"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("codex — not connected\n"))
        self.assertIn("logging at info unreadable==,nonsense=loud", result.stderr)

    def test_connect_status_and_disconnect_over_a_home(self):
        os.makedirs(os.path.join(self.home, ".codex"))
        os.makedirs(os.path.join(self.home, ".claude"))
        for runtime in ("codex", "claude"):
            with self.subTest(runtime=runtime):
                before = tree_digest(self.home)
                looked = self.corvane("connect", runtime, "--status", "--data-dir", self.data)
                self.assertEqual(looked.returncode, 0, looked.stderr)
                self.assertTrue(looked.stdout.startswith(f"{runtime} — not connected\n  "), looked.stdout)
                self.assertEqual(tree_digest(self.home), before)

                connected = self.corvane("connect", runtime, "--data-dir", self.data)
                self.assertEqual(connected.returncode, 0, connected.stderr)
                self.assertTrue(connected.stdout.startswith(f"{runtime} — connected\n  "), connected.stdout)
                self.assertNotEqual(tree_digest(self.home), before)

                # The global option after the subcommand has the same effect as before it.
                after = self.corvane("status", runtime, "--data-dir", self.data)
                first = self.corvane("--data-dir", self.data, "status", runtime)
                self.assertEqual(after.stdout, first.stdout)
                self.assertTrue(after.stdout.startswith(f"{runtime} — connected\n"), after.stdout)
                self.assertIn("tavix — bridge\n", after.stdout)

                removed = self.corvane("disconnect", runtime, "--data-dir", self.data)
                self.assertEqual(removed.returncode, 0, removed.stderr)
                lines = removed.stdout.splitlines()
                self.assertEqual(lines[0], f"{runtime} — not connected")
                self.assertRegex(lines[1], r"^  \t?removed: hook SessionStart, ")
                again = self.corvane("disconnect", runtime, "--data-dir", self.data)
                self.assertEqual(again.stdout.splitlines()[1], "  nothing of ours was registered")

    def test_claude_code_is_registered_where_it_reads(self):
        """With CLAUDE_CONFIG_DIR set, the files Claude Code reads in that folder; status and disconnect go
        where the record says, whatever the variable says later; the folders connect made go again."""
        config = os.path.join(self.home, "claude-config")
        os.makedirs(os.path.join(self.home, ".claude"))
        home_before = tree_digest(os.path.join(self.home, ".claude"))
        connected = self.corvane("connect", "claude", "--data-dir", self.data, env={"CLAUDE_CONFIG_DIR": config})
        self.assertEqual(connected.returncode, 0, connected.stderr)
        self.assertTrue(connected.stdout.startswith("claude — connected\n"), connected.stdout)
        self.assertIn(f"registered: hook SessionStart in {config}/settings.json\n", connected.stdout)
        self.assertIn(f"registered: MCP server `corvane` in {config}/.claude.json\n", connected.stdout)
        self.assertIn(f"registered: skill corvane:build-component in {config}/skills/corvane\n", connected.stdout)
        self.assertEqual(tree_digest(os.path.join(self.home, ".claude")), home_before)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".claude.json")))
        with open(os.path.join(self.data, "adapters", "claude", "registration.json")) as f:
            record = json.load(f)
        self.assertEqual((record["settings_path"], record["mcp_path"], record["skills_dir"]),
                         (f"{config}/settings.json", f"{config}/.claude.json", f"{config}/skills"))

        # The variable gone: status says where ours stands, and that it is not where Claude Code reads.
        status = self.corvane("status", "claude", "--data-dir", self.data)
        self.assertTrue(status.stdout.startswith("claude — not connected\n"), status.stdout)
        self.assertIn(f"registered: hook Stop in {config}/settings.json\n", status.stdout)
        self.assertIn(f"  moved:      Claude Code now reads {self.home}/.claude; connecting again takes the "
                      "integration there\n", status.stdout)
        removed = self.corvane("disconnect", "claude", "--data-dir", self.data)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertRegex(removed.stdout.splitlines()[1], r"^  removed: hook SessionStart, .*skill corvane:build-component$")
        self.assertFalse(os.path.exists(config), "the folder connect made goes with what it held")

    def test_claude_registration_failures_name_what_they_concern(self):
        settings = os.path.join(self.home, ".claude", "settings.json")
        os.makedirs(settings)
        failed = self.corvane("connect", "claude", "--data-dir", self.data)
        self.assertEqual((failed.returncode, failed.stdout), (1, ""))
        self.assertEqual(failed.stderr, f"error: {settings}: Is a directory\n")
        os.rmdir(settings)
        # A skill folder that is a link is never written through.
        elsewhere = os.path.join(self.home, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.join(self.home, ".claude", "skills"))
        bundle = os.path.join(self.home, ".claude", "skills", "corvane")
        os.symlink(elsewhere, bundle)
        refused = self.corvane("connect", "claude", "--data-dir", self.data)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, f"error: {bundle} exists and is not ours; refusing to touch it\n")
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertFalse(os.path.exists(settings))

    def test_plug_registers_before_it_looks_at_the_folder(self):
        os.makedirs(os.path.join(self.home, ".codex"))
        missing = os.path.join(self.home, "no-such-folder")
        result = self.corvane("plug", "http://127.0.0.1:9/", "--folder", missing, "--data-dir", self.data)
        self.assertEqual((result.returncode, result.stdout), (1, "registered Codex on this machine\n"))
        self.assertTrue(result.stderr.startswith(f"error: {missing}: "), result.stderr)
        # A link that is not a host's is said as such; the registration is in place by now.
        result = self.corvane("plug", "ftp://somewhere", "--data-dir", self.data)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr,
                         "error: ftp://somewhere is not a host's link — paste the line `corvane serve` printed\n")

    def test_status_of_every_runtime_then_the_bridges(self):
        result = self.corvane("status", "--data-dir", self.data)
        self.assertEqual(result.returncode, 0, result.stderr)
        headings = [line for line in result.stdout.splitlines() if not line.startswith("  ")]
        self.assertEqual(headings, ["claude — not connected", "codex — not connected", "mcp — not connected",
                                    "tavix — bridge", "acp — bridge"])
        # No ACP agent on this PATH: how each runtime would start, and claude's engine unread.
        acp = result.stdout.split("acp — bridge\n", 1)[1].splitlines()
        self.assertEqual(acp, [
            "  starts an agent as a subprocess speaking ACP, with no terminal; nothing to reach until a start",
            "  claude: no line here to read an engine from",
            "  claude: `claude-agent-acp` is not on PATH; install it to start claude here without a terminal",
            "  codex: `codex-acp` is not on PATH; install it to start codex here without a terminal",
            "  mcp: no ACP line for it; it cannot be started this way"])

    def test_the_program_starts_without_libcurl(self):
        """libcurl, and the many libraries it needs, are loaded only by the
        host's own clients when they first need them: a hook callback and the
        program's start never load them."""
        env = {"LD_DEBUG": "libs", "CORVANE_DATA_DIR": self.data, "CORVANE_HOST_URL": f"http://127.0.0.1:{free_port()}"}
        for args, stdin in ((["--version"], None), (["hook", "UserPromptSubmit", "--runtime", "codex"], "{}")):
            with self.subTest(args=args):
                result = self.corvane(*args, env=env, stdin=stdin)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                started = [line for line in result.stderr.splitlines() if "calling init:" in line]
                self.assertTrue([line for line in started if "/libc.so" in line], result.stderr[-2000:])
                self.assertEqual([line for line in started if "libcurl" in line], [])

    def test_sweep(self):
        blobs = os.path.join(self.data, "blobs")
        nothing = self.corvane("sweep", "--dry-run", "--data-dir", self.data)
        self.assertEqual((nothing.returncode, nothing.stdout),
                         (0, "no blob is unnamed and past the grace — nothing to sweep\n"))
        old = "a" * 64
        young = "b" * 64
        for name, age in ((old, 7200), (young, 600)):
            # Blobs lie in a folder named by their first two characters.
            os.makedirs(os.path.join(blobs, name[:2]))
            path = os.path.join(blobs, name[:2], name)
            with open(path, "wb") as f:
                f.write(b"0123456789")
            stamp = time.time() - age
            os.utime(path, (stamp, stamp))
        looked = self.corvane("sweep", "--dry-run", "--data-dir", self.data)
        self.assertEqual(looked.stdout, f"{old}  10 bytes\n1 blobs, 10 bytes would be swept; nothing was removed\n")
        self.assertTrue(os.path.exists(os.path.join(blobs, old[:2], old)))
        swept = self.corvane("--data-dir", self.data, "sweep")
        self.assertEqual((swept.returncode, swept.stdout), (0, f"{old}  10 bytes\nswept 1 blobs, 10 bytes\n"))
        self.assertFalse(os.path.exists(os.path.join(blobs, old[:2], old)))
        self.assertTrue(os.path.exists(os.path.join(blobs, young[:2], young)))
        # A data directory that cannot hold blobs stops the sweep with its path.
        blocker = os.path.join(self.home, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        failed = self.corvane("sweep", "--data-dir", blocker)
        self.assertEqual((failed.returncode, failed.stdout), (1, ""))
        self.assertTrue(failed.stderr.startswith(f"error: could not sweep {blocker}: "), failed.stderr)


class WithHost(unittest.TestCase):
    """A real `corvane serve` over a home where Codex and Claude Code live."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="host-", dir=WORK)
        self.data = os.path.join(self.home, "data")
        os.makedirs(os.path.join(self.home, ".codex"))
        os.makedirs(os.path.join(self.home, ".claude"))
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"

    def serve(self, prefix=(), **env):
        host = host_process.Host(CORVANE, self.home, prefix=prefix, port=self.port, data_dir=self.data,
                                 env=environment(self.home, **env), name="host",
                                 ready=host_process.announced_through("/mcp\n"), stop_within=15)
        self.addCleanup(self.stop, host)
        return host, host.stdout().splitlines()

    def stop(self, host):
        self.assertEqual(host.stop(), 0)

    def test_serve_registers_the_runtimes_that_live_here_once(self):
        host, lines = self.serve()
        self.assertEqual(lines[:2], ["registered Claude Code on this machine", "registered Codex on this machine"])
        self.assertRegex(lines[2], r" · serving on 127\.0\.0\.1:\d+ · packages from ")
        self.stop(host)
        _, again = self.serve()
        self.assertRegex(again[0], r" · serving on ")

    def test_started_through_the_loader_it_names_itself_and_not_the_loader(self):
        """Run as `ld-linux… corvane serve`, where the system names the loader as the running program: the hooks
        and tool servers registered in the runtimes' files, and the connection facts, name the program."""
        loader = host_process.loader_of(CORVANE)
        program = os.path.realpath(CORVANE)
        config = os.path.join(self.home, "claude-config")
        os.makedirs(config)
        host, lines = self.serve(prefix=(loader,), CLAUDE_CONFIG_DIR=config)
        self.assertEqual(lines[:2], ["registered Claude Code on this machine", "registered Codex on this machine"])
        self.assertEqual(os.path.realpath(f"/proc/{host.process.pid}/exe"), os.path.realpath(loader))

        with open(os.path.join(config, "settings.json")) as f:
            hooks = commands_in(json.load(f))
        self.assertEqual(sorted(hooks), sorted(f"'{program}' hook {event} --runtime claude"
                                               for event in ("SessionStart", "UserPromptSubmit", "Stop", "SessionEnd")))
        with open(os.path.join(config, ".claude.json")) as f:
            self.assertEqual(json.load(f)["mcpServers"]["corvane"]["command"], program)
        with open(os.path.join(self.home, ".codex", "config.toml")) as f:
            codex = f.read()
        self.assertIn(f'command = "{program}"', codex)
        self.assertNotIn(os.path.basename(loader), codex)

        with urllib.request.urlopen(self.base + "/v0/connect", timeout=10) as answer:
            self.assertEqual(json.load(answer)["command"], program)

    def test_a_hook_tells_the_host_of_the_session(self):
        self.serve()
        payload = json.dumps({"session_id": "ses_hooked", "cwd": self.home, "source": "startup"})
        for runtime in ("codex", "claude"):
            result = subprocess.run([CORVANE, "hook", "SessionStart", "--runtime", runtime, "--data-dir", self.data,
                                     "--host-url", self.base], input=payload.replace("hooked", "hooked_" + runtime),
                                    capture_output=True, text=True, timeout=30, env=environment(self.home))
            self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

        async def sessions():
            async with websockets.connect(f"ws://127.0.0.1:{self.port}/ws", open_timeout=10) as ws:
                await ws.send(json.dumps({"type": "hello", "protocol_version": "0"}))
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if message["type"] == "welcome":
                        return {s["id"]: s["runtime"] for s in message["sessions"]}
            return {}

        self.assertEqual(asyncio.run(sessions()), {"ses_hooked_codex": "codex", "ses_hooked_claude": "claude-code"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
