"""What agents start when `corvane` is not beside the desktop program: the
desktop program with `mcp` or `hook`, which run the command line's entry and
never a second desktop program (no display, no bus, no host is needed here).

usage: command_test.py CORVANE_APP"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None


class AgentsEntries(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvane-app-command-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.home])
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("CORVANE_", "DISPLAY", "WAYLAND_", "DBUS_"))}
        self.env.update(HOME=self.home, CORVANE_HOME_DIR=self.home, CORVANE_DATA_DIR=os.path.join(self.home, "data"))

    def run_program(self, *args, stdin=""):
        return subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True, env=self.env, timeout=60)

    def test_mcp_serves_the_tools_on_standard_input(self):
        requests = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "test", "version": "0"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
        ]
        result = self.run_program("mcp", stdin="".join(json.dumps(r) + "\n" for r in requests))
        answers = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([a["id"] for a in answers], [1, 2], result.stderr)
        self.assertEqual(answers[0]["result"]["serverInfo"]["name"], "corvane")
        tools = [tool["name"] for tool in answers[1]["result"]["tools"]]
        self.assertTrue(tools and all(name.startswith("workspace_") for name in tools), tools)
        self.assertNotIn("the host is running", result.stderr)

    def test_hook_runs_the_command_lines_callback(self):
        result = self.run_program("hook", "Stop", "--runtime", "mcp")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "error: mcp does not provide runtime callbacks\n")

    def test_without_a_display_the_desktop_program_says_what_it_needs(self):
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "error: the app could not be built: corvane-app needs a graphical session, "
                                        "and neither DISPLAY nor WAYLAND_DISPLAY is set\n")
        self.env["DISPLAY"] = ":77"
        result = self.run_program()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "error: the app could not be built: corvane-app needs a graphical session, "
                                        "and the display DISPLAY=:77 could not be opened\n")

    def test_options_are_answered_before_anything_starts(self):
        # (arguments, exit status, what standard output begins with, what standard error holds)
        cases = [
            (["--help"], 0, "usage: corvane-app [LINK...]\n", None),
            (["-h"], 0, "usage: corvane-app [LINK...]\n", None),
            (["help"], 0, "usage: corvane-app [LINK...]\n", None),
            (["corvane://setup?attempt=sat_0", "--help"], 0, "usage: corvane-app [LINK...]\n", None),
            (["--version"], 0, "corvane-app 0.0.0\n", None),
            (["--bogus"], 2, "", "error: unknown option `--bogus`"),
            (["corvane://setup?attempt=sat_0", "-x"], 2, "", "error: unknown option `-x`"),
            (["--version", "--bogus"], 2, "", "error: unknown option `--bogus`"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                result = self.run_program(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                if err is None:
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertEqual(result.stdout, "")
                    self.assertIn(err, result.stderr)
                    self.assertIn("corvane-app --help", result.stderr)
                self.assertEqual(os.listdir(self.home), [], "nothing was written")
        self.assertIn("CORVANE_WEB_DIR", self.run_program("--help").stdout)
        self.assertEqual(self.run_program("--version").stdout, "corvane-app 0.0.0\n")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
