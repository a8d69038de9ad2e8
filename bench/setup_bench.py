"""The desktop program's full setup run against the fakes, beside the sum of
its fixed waits in the same run.

Run inside app/tests/process/run_display_tests.sh (an X server, a session bus
with gnome-keyring unlocked, and a network namespace of their own), as
./dev.sh bench does:

    setup_bench.py BUNDLE [--rounds N]

Each round, on a fresh home, data directory and cloud: the bundle's
`corvane-app` running, a setup link handed to it by a second launch, and the
run through to its end: the attempt read and claimed on the cloud host's front,
the person signed in by the device flow (the router grants the code at its
first poll), the folder lent, the agent bound and started by a real
`corvane serve` playing the cloud host (the fake ACP agent on PATH), its
session live, the completion recorded and the canvas opened. Its wall time,
from the second launch with the link (which hands it over and ends) to the
run's end in the program's log, is printed
beside the fixed waits the run went through: the router's polling interval
before each poll of the device flow, and the setup's one-second pause before
it asks again (the start while this computer plugs in, the session until it
is live), counted from the router and the program's log."""
import argparse
import datetime
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app", "tests", "process"))
import app_test  # noqa: E402
import cloud_fixtures  # noqa: E402

BEARER = "bearer-issued"
ATTEMPT = "sat_" + "e" * 32


class Cleanups:
    """What a round started, stopped in the other order at its end."""

    def __init__(self):
        self.undo = []

    def addCleanup(self, function, *args):  # noqa: N802 (the test case's name for it)
        self.undo.append((function, args))

    def run(self):
        while self.undo:
            function, args = self.undo.pop()
            try:
                function(*args)
            except Exception as failed:  # a cleanup that fails leaves the rest to run
                print(f"cleanup failed: {failed}", file=sys.stderr)


def logged_at(line):
    stamp = line.split(" ", 1)[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def one_round():
    cleanups = Cleanups()
    try:
        router = cloud_fixtures.GrantingRouter(cleanups, BEARER)
        world = cloud_fixtures.SetupWorld(cleanups, router, BEARER, "git@host.example:team/site.git", "obj_board01",
                                          "bnd_agent001", None)
        world.cloud.attempts.add(ATTEMPT, world.claimed)
        app = world.app("bench")
        app.serving()
        handed = time.time()
        world.open_link(cloud_fixtures.setup_link(world.cloud.base, ATTEMPT))
        ended = app.logged(r".*the setup run ended outcome=Connected.*", within=120).group(0)
        wall = logged_at(ended) - handed
        pauses = app.count("the setup waits before it asks again")
        waits = router.polls * cloud_fixtures.GrantingRouter.INTERVAL + pauses * 1.0
        return wall, waits, router.polls, pauses
    finally:
        cleanups.run()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bundle")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    app_test.BUNDLE = os.path.abspath(args.bundle)
    rounds = [one_round() for _ in range(args.rounds)]
    for number, (wall, waits, polls, pauses) in enumerate(rounds, 1):
        print(f"round {number}: the setup run {wall:.2f} s, beside {waits:.2f} s of fixed waits "
              f"({polls} device-flow polls after {cloud_fixtures.GrantingRouter.INTERVAL} s each, "
              f"{pauses} pauses of 1 s)")
    walls = [r[0] for r in rounds]
    waits = [r[1] for r in rounds]
    print(f"the full setup run: {statistics.median(walls):.2f} s p50 ({min(walls):.2f}-{max(walls):.2f}), "
          f"beside {statistics.median(waits):.2f} s p50 of fixed waits ({min(waits):.2f}-{max(waits):.2f}); "
          f"the rest, the run's own work: {statistics.median(w - f for w, f in zip(walls, waits)):.2f} s p50")


if __name__ == "__main__":
    main()
