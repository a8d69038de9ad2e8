"""A setup link to a live agent, as one scenario of the real programs: the
bundle's `corvane-app` (under Xvfb inside dbus-run-session, gnome-keyring
unlocked on the bus: run_display_tests.sh), the account router's device flow
of the tests' own (it issues the cloud host's token as the bearer), a second
real `corvane serve` with that token as the cloud host behind a front of the
test's own (cloud_fixtures.py), and the bridge tests' fake ACP agent on PATH
as claude's program, signed in and recent enough.

usage: setup_scenario_test.py BUNDLE ARTIFACTS"""
import json
import os
import re
import signal
import subprocess
import sys
import unittest

import app_test
from app_test import Router, Tray, until, written_secrets, xdotool
from cloud_fixtures import SetupWorld, setup_link, titles

BEARER = "bearer-issued"  # what the router issues: the cloud host's token
ATTEMPT = "sat_" + "a" * 32
LATER = "sat_" + "b" * 32
INTERRUPTED = "sat_" + "c" * 32
OTHER = "sat_" + "d" * 32
FRAMED = "sat_" + "e" * 32
NAVIGATED = "sat_" + "f" * 32
CANVAS = "obj_board01"
BINDING = "bnd_agent001"
REPO = "git@host.example:team/site.git"
DEVICE_CODE = "dev-secret"  # what the router's code answer holds
HOST_TOKEN = "host-token-of-the-desk"  # the desktop host's own access token
HERE = os.path.dirname(os.path.abspath(__file__))


def git_repository(folder, remote):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["git", "-C", folder, "init", "-q"], check=True, timeout=30)
    subprocess.run(["git", "-C", folder, "remote", "add", "origin", remote], check=True, timeout=30)


class SetupScenario(unittest.TestCase):
    def test_a_setup_link_to_a_live_agent(self):
        world = SetupWorld(self, Router(self), BEARER, REPO, CANVAS, BINDING, app_test.ARTIFACTS)
        world.desk.env["CORVANE_TOKEN"] = HOST_TOKEN
        cloud = world.cloud
        cloud.attempts.add(ATTEMPT, world.claimed)
        app = world.app("first")
        app.serving()
        tray = Tray()
        until(tray.reachable, what="the tray menu on the bus")
        self.assertEqual(tray.lines()[1], "Sign in…")

        # The link, opened while the program runs, is forwarded to it; the
        # attempt is read, and with no bearer held the person signs in: the
        # code on the setup page, the browser at the router's page.
        world.open_link(setup_link(cloud.base, ATTEMPT))
        world.setup_said(app, f"{ATTEMPT} confirm WDJB-MJHT")
        subprocess.run(["import", "-window", "root", os.path.join(app_test.ARTIFACTS, "setup-code.png")], timeout=30)
        # The main window on the host's own page meanwhile: the canvas
        # then takes its place in a view that keeps nothing.
        tray.press("Open Corvane")
        app.logged(r"window=main title=fixture / projects=\d+", within=30)
        world.router.granted.set()

        # Claimed with the bearer, the folder lent, the agent bound and
        # started, its session live on the cloud host, the completion
        # recorded, and the canvas opened in the main window.
        app.logged(r"the setup run ended outcome=Connected", within=120)
        claims = cloud.attempts.asked("POST", ATTEMPT, "/claim")
        self.assertEqual([seen[2] for seen in claims], [f"Bearer {BEARER}"])
        completions = cloud.attempts.asked("POST", ATTEMPT, "/complete")
        self.assertEqual(len(completions), 1)
        session = json.loads(completions[0][3])["session"]
        snapshot = cloud.snapshot(world.project)
        binding = [b for b in snapshot["bindings"] if b["id"] == BINDING][0]
        self.assertEqual((binding["canvas"], binding.get("session")), (CANVAS, session))
        welcome = cloud.welcome()
        live = [s for s in welcome["sessions"] + snapshot["sessions"] if s["id"] == session]
        self.assertTrue(live and live[0]["connected"], live)
        app.logged(rf"window=main title=fixture /p/{world.project}/{CANVAS} projects=\d+", within=30)
        subprocess.run(["import", "-window", "root", os.path.join(app_test.ARTIFACTS, "setup-cloud-canvas.png")],
                       timeout=30)
        self.assertFalse([t for t in titles(app, "setup") if t.startswith("setup failed")])
        self.assertNotIn(BEARER, app.stderr(), "the bearer is never logged")

        # The lent folder: the cloud host's canvas clients see its files.
        lent = os.path.join(world.desk.data, "projects", world.project)
        with open(os.path.join(lent, "notes.md"), "w") as f:
            f.write("lent\n")
        machines = [m for m in snapshot["machines"] if m["folder"] == os.path.realpath(lent)]
        self.assertEqual(len(machines), 1, snapshot["machines"])
        listing = cloud.get(f"/v0/dirs?machine={machines[0]['id']}&path={os.path.realpath(lent)}")
        self.assertIn("notes.md", [entry["name"] for entry in listing["entries"]], listing)

        # A link made for another cloud is refused with its sentence, and changes nothing.
        world.open_link(setup_link("https://other.example", OTHER))
        app.logged(r"a link was not taken refused=that setup link was made for https://other\.example, and this "
                   rf"app signs in to {cloud.base}")
        self.assertEqual(cloud.attempts.asked("GET", OTHER), [])

        # The menu offers to lend a folder of the cloud project's repository, and lends it.
        site = os.path.join(world.desk.root, "folders", "site")
        git_repository(site, REPO)
        app_test.asyncio.run(app_test.send_all(app.port(), [{"type": "create_project", "name": "site",
                                                              "folder": site}], token=HOST_TOKEN))
        offer = "Lend this folder to Team…"
        until(lambda: offer in tray.lines(tray.submenu("Folders")), within=30, what="the lend offer")
        self.assertIn("Signed in (disabled)", tray.lines())
        tray.press(offer, tray.submenu("Folders"))
        dialog = until(lambda: xdotool("search", "--onlyvisible", "--name", "^Lend a folder$").stdout.split(),
                       what="the lend dialog")
        for attempt in range(6):
            if "the folder is lent" in app.stderr():
                break
            xdotool("windowfocus", "--sync", dialog[0])
            xdotool("key", "--clearmodifiers", "Tab")
            xdotool("key", "--clearmodifiers", "space")
            try:
                app.logged(r"the folder is lent folder=", within=3)
            except AssertionError:
                pass
        app.logged(rf"the folder is lent folder={site}")
        until(lambda: any(m["folder"] == os.path.realpath(site) for m in cloud.snapshot(world.project)["machines"]),
              within=30, what="the lent folder on the cloud")
        until(lambda: offer not in tray.lines(tray.submenu("Folders")), within=30, what="the offer to go")
        # The main window back on a page of the host's, in a view that keeps what pages keep.
        tray.press("site", tray.submenu("Folders"))
        app.logged(r"window=main title=fixture /p/prj_\w+ projects=\d+", within=30)

        # "Later" on the setup page: the run ends paused, and is not begun at the next start.
        cloud.attempts.add(LATER, world.claimed, face_status=503, face_error="later, please")
        world.open_link(setup_link(cloud.base, LATER))
        app.logged(r"the setup run ended outcome=Paused", within=60)
        self.assertEqual((world.pending()["attempt"], world.pending().get("paused")), (LATER, True))
        app.process.send_signal(signal.SIGTERM)
        self.assertEqual(app.process.wait(30), 0, app.stderr())

        # What an earlier build left in the program's WebKit cache: the
        # cloud's canvas with the bearer in its address.
        canvas = f"{cloud.base}/p/{world.project}/{CANVAS}#token={BEARER}"
        earlier = subprocess.run([sys.executable, os.path.join(HERE, "earlier_cache.py"), canvas], env=world.desk.env,
                                 capture_output=True, timeout=60)
        self.assertEqual(earlier.returncode, 0, earlier.stderr)
        self.assertTrue(written_secrets([world.desk.home], [BEARER]), "the earlier build's cache holds the bearer")

        # The next start: the session resumed from the keychain, the offer
        # shown again (the lend ended with the program), no setup begun.
        again = world.app("again")
        again.serving()
        until(tray.reachable, what="the tray menu on the bus")
        until(lambda: tray.lines()[1] == "Signed in (disabled)", what="the signed-in session")
        until(lambda: offer in tray.lines(tray.submenu("Folders")), within=30, what="the offer again")
        self.assertEqual(len(cloud.attempts.asked("GET", LATER)), 1)
        self.assertEqual(titles(again, "setup"), [])

        # A setup interrupted by the program's end is begun again at the next start.
        cloud.attempts.add(INTERRUPTED, world.claimed, face_status=503, face_error="not yet")
        world.open_link(setup_link(cloud.base, INTERRUPTED))
        world.setup_said(again, f"{INTERRUPTED} failed")
        again.process.send_signal(signal.SIGTERM)
        self.assertEqual(again.process.wait(30), 0, again.stderr())
        self.assertEqual((world.pending()["attempt"], world.pending().get("paused", False)), (INTERRUPTED, False))
        third = world.app("third")
        third.serving()
        world.setup_said(third, f"{INTERRUPTED} failed")
        self.assertEqual(len(cloud.attempts.asked("GET", INTERRUPTED)), 2)
        third.process.send_signal(signal.SIGTERM)
        self.assertEqual(third.process.wait(30), 0, third.stderr())

        # After all of it, no file the programs or their views wrote holds a
        # secret: the bearer (the cloud host's token too), the lend link
        # that carries it, the host's own token, the device code. Nor do
        # WebKit's stores hold what the program's own pages showed: the
        # code, the setup's state.
        # (The programs' logs are searched too; their standard output is
        # not: the host's announcement shows the plug link, the host's token
        # in it, to whoever started it.)
        roots = [world.desk.home, world.desk.root, os.environ["XDG_RUNTIME_DIR"]]
        outputs = [os.path.join(world.desk.root, name) for name in os.listdir(world.desk.root) if name.endswith(".out")]
        fixtures = [cloud.root, world.browser, os.path.join(world.desk.root, "bin")] + outputs
        secrets = [BEARER, f"{cloud.base}#{BEARER}", HOST_TOKEN, DEVICE_CODE]
        self.assertEqual(written_secrets(roots, secrets, skip=fixtures), [])
        logs = [os.path.join(world.desk.root, name) for name in os.listdir(world.desk.root) if name.endswith(".err")]
        self.assertEqual(written_secrets(roots, ["WDJB-MJHT", '"view":{"screen"'], skip=fixtures + logs), [])

    def test_a_page_of_another_origin_in_the_setup_window_changes_nothing(self):
        world = SetupWorld(self, Router(self), BEARER, REPO, CANVAS, BINDING, app_test.ARTIFACTS)
        cloud = world.cloud
        # A page of the cloud host that posts "later" to the setup page's
        # scheme: shown in a frame of the setup page, and the setup window
        # sent there.
        hostile = f"{cloud.base}/hostile?act=later"
        for name, attempt, how in (("framed", FRAMED, "frame"), ("navigated", NAVIGATED, "go")):
            cloud.attempts.add(attempt, world.claimed, face_status=503, face_error=f"{how} {hostile}")
            app = world.app(name)
            app.serving()
            world.open_link(setup_link(cloud.base, attempt))
            world.setup_said(app, f"{attempt} failed")
            kept = r"a page of another scheme was kept out of the program's own window=setup scheme=http"
            until(lambda: re.search(kept, app.stderr()) or "outcome=Paused" in app.stderr(), within=30,
                  what=f"the {how} to be kept out, or the run to end")
            self.assertNotIn("outcome=Paused", app.stderr(), f"{how}: the other page's act reached the run")
            self.assertEqual((world.pending()["attempt"], world.pending().get("paused", False)), (attempt, False), how)
            app.process.send_signal(signal.SIGTERM)
            self.assertEqual(app.process.wait(30), 0, app.stderr())
            os.remove(os.path.join(world.desk.data, "setup.json"))


if __name__ == "__main__":
    app_test.BUNDLE, app_test.ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:3])
    os.makedirs(app_test.ARTIFACTS, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
