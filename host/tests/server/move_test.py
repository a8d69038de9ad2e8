#!/usr/bin/python3
"""Moving a project between hosts, on real processes: a seeded project of more
than 200 batches and a picture pushed from one `corvane serve` to another (the
cloud host of the first) and pulled back, each in pages of 200, with Python
websockets as the person's canvas and curl for the far host's routes; then a
small far host in this test that refuses, answers garbage, answers late and
never answers. Every wait is bounded; every host is stopped by the test."""
import asyncio
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from serve_test import CORVANE, WORK, Host, curl, free_port
from canvas_test import Client, note, run

SEED = sys.argv[2]
CARDS = 260
FAR_TOKEN = "tok-far-27"
PICTURE = b"a picture, seeded"
PAGE = 200


def seeded(home, cards=None):
    data = os.path.join(home, f"data-seeded-{free_port()}")
    extra = [str(cards)] if cards else []
    subprocess.run([SEED, data, os.path.join(home, "notes.md"), *extra], check=True, timeout=60)
    return data


def pages(host, project, token=None):
    """Every batch the host hands out for the project, and the size of each page."""
    headers = ["-H", f"authorization: Bearer {token}"] if token else []
    batches, sizes = [], []
    for _ in range(20):
        answer = curl(f"{host.base}/v0/projects/{project}/batches?after={len(batches)}&limit={PAGE}", *headers)
        assert answer.status == 200, (answer.status, answer.body[:300])
        page = json.loads(answer.body)
        batches += page["batches"]
        sizes.append(len(page["batches"]))
        if not page["more"]:
            return batches, sizes
    raise AssertionError("more than 20 pages")


def ops_of(batch):
    return [event["payload"]["op"] for event in batch["events"]]


async def moved(client, project, into):
    """Asks for the move, then a ping: the pong comes once the move has ended.
    The error sentences heard before it."""
    await client.send({"type": "move_project_to_host", "project": project, "into": into})
    await client.send({"type": "ping"})
    return [m["message"] for m in await client.until("pong") if m["type"] == "error"]


async def change(client, project, batch):
    """A change by the person: the refusal's sentence, or None when it applied."""
    await client.send({"type": "apply_ops", "project": project, "ops": [note(batch)], "batch": batch})
    while True:
        message = await client.recv()
        if message["type"] == "refused" and message["batch"] == batch:
            return message["message"]
        if message["type"] == "applied" and message.get("batch") == batch:
            return None


HERE = {"place": "machine", "machine": "mch_host", "name": "this computer"}


class MoveBetweenHostsTest(unittest.TestCase):
    def test_a_project_goes_to_the_cloud_host_and_comes_back(self):
        home = tempfile.mkdtemp(prefix="move-", dir=WORK)
        cloud = Host(CORVANE, home, token=FAR_TOKEN)
        here = Host(CORVANE, home, data_dir=seeded(home, CARDS),
                    env={"CORVANE_CLOUD_URL": cloud.base + "/", "CORVANE_CLOUD_TOKEN": FAR_TOKEN})
        try:
            before, sizes = pages(here, "prj_a")
            self.assertEqual(len(before), CARDS + 2)
            self.assertEqual(sizes, [PAGE, len(before) - PAGE])
            # A page asked out of turn, behind or ahead of the last, is the
            # same slice of the history.
            for after, limit in [(7, 5), (0, 3), (PAGE, PAGE), (len(before) - 1, 9), (len(before) + 4, 2), (5, 0)]:
                answer = curl(f"{here.base}/v0/projects/prj_a/batches?after={after}&limit={limit}")
                self.assertEqual(json.loads(answer.body), {"batches": before[after:after + limit],
                                                           "more": after + limit < len(before), "after": after},
                                 (after, limit))

            async def push():
                client = await Client.open(here)
                await client.hello()
                self.assertEqual(await moved(client, "prj_a", {"place": "cloud"}), [])
                refusal = await change(client, "prj_a", "bch_after_push")
                await client.close()
                return refusal

            self.assertEqual(run(push), "prj_a is not on this host any more; it is in the cloud")

            # The cloud host holds the whole history, then the arrival.
            there, sizes = pages(cloud, "prj_a", FAR_TOKEN)
            self.assertEqual(sizes, [PAGE, len(before) + 1 - PAGE])
            self.assertEqual(there[:-1], before)
            arrival = ops_of(there[-1])
            self.assertEqual([op["op"] for op in arrival], ["move_project_into_host"])
            self.assertEqual(arrival[0]["from"]["place"]["place"], "machine")
            self.assertEqual(arrival[0]["from"]["place"]["machine"], "mch_host")
            # ... and the picture, under its hash.
            picture = curl(f"{cloud.base}/v0/blobs/{hashlib.sha256(PICTURE).hexdigest()}?token={FAR_TOKEN}")
            self.assertEqual((picture.status, picture.body), (200, PICTURE))
            self.assertIn("prj_a", json.loads(curl(cloud.base + "/healthz").body)["projects"])

            async def pull():
                client = await Client.open(here)
                await client.hello()
                errors = await moved(client, "prj_a", HERE)
                refusal = await change(client, "prj_a", "bch_after_pull")
                await client.close()
                return errors, refusal

            self.assertEqual(run(pull), ([], None))
            # The cloud host let it go and keeps it from other places.
            gone, _ = pages(cloud, "prj_a", FAR_TOKEN)
            self.assertEqual(gone[:-1], there)
            self.assertEqual(ops_of(gone[-1]), [{"op": "move_project_out_of_host", "project": "prj_a", "into": HERE}])
            departs = [({"into": HERE}, 200, {"ok": True}),
                       ({"into": {"place": "cloud"}}, 400,
                        {"error": "prj_a is not on this host any more; it is on this computer"})]
            for body, status, answer in departs:
                got = curl(f"{cloud.base}/v0/projects/prj_a/depart", "-X", "POST", "-d", json.dumps(body),
                           "-H", "content-type: application/json", "-H", f"authorization: Bearer {FAR_TOKEN}")
                self.assertEqual((got.status, json.loads(got.body)), (status, answer), body)
            # Here: everything the cloud host had, then the arrival recorded.
            back, _ = pages(here, "prj_a")
            ids = [batch["batch"] for batch in back]
            for batch in gone:
                self.assertIn(batch["batch"], ids)
            last = [ops_of(batch) for batch in back[-2:]]
            self.assertEqual(last[0], [{"op": "move_project_into_host", "project": "prj_a",
                                        "from": {"log": "log_far", "place": {"place": "cloud"}}}])
            self.assertEqual(last[1][0]["id"], "obj_bch_after_pull")
        finally:
            here.stop()
            cloud.stop()

    def test_the_far_host_routes_ask_for_the_token(self):
        home = tempfile.mkdtemp(prefix="move-", dir=WORK)
        cloud = Host(CORVANE, home, token=FAR_TOKEN)
        try:
            arrival = json.dumps({"from": {"log": "log_x", "place": {"place": "cloud"}}, "batches": []})
            asked = [("/v0/projects/prj_x/batches?after=0&limit=200", []),
                     ("/v0/projects/prj_x/arrive", ["-d", arrival, "-H", "content-type: application/json"]),
                     ("/v0/projects/prj_x/depart", ["-d", '{"into":{"place":"cloud"}}',
                                                    "-H", "content-type: application/json"])]
            for path, args in asked:
                for token in ([], ["-H", "authorization: Bearer wrong"]):
                    got = curl(cloud.base + path, *args, *token)
                    self.assertEqual((got.status, json.loads(got.body)), (401, {"error": "invalid or missing token"}),
                                     path)
            bearer = ["-H", f"authorization: Bearer {FAR_TOKEN}"]
            answers = [("/v0/projects/prj_x/batches?after=0&limit=200", [], 400,
                        {"error": "this host does not serve project prj_x"}),
                       ("/v0/projects/prj_x/depart", asked[2][1], 400,
                        {"error": "this host does not serve project prj_x"}),
                       ("/v0/projects/prj_x/arrive", ["-d", arrival, "-H", "content-type: text/plain"], 415, None),
                       ("/v0/projects/prj_x/arrive", ["-d", "{}", "-H", "content-type: application/json"], 422, None),
                       # An arrival makes the project here, even an empty one.
                       ("/v0/projects/prj_x/arrive", asked[1][1], 200, {"applied": [], "delivered": []}),
                       ("/v0/projects/prj_x/batches?after=0&limit=200", [], 200,
                        {"batches": [], "more": False, "after": 0})]
            for path, args, status, answer in answers:
                got = curl(cloud.base + path, *args, *bearer)
                self.assertEqual(got.status, status, (path, got.body))
                if answer is not None:
                    self.assertEqual(json.loads(got.body), answer, path)
        finally:
            cloud.stop()


class FarHost(http.server.BaseHTTPRequestHandler):
    """Answers as `mode` says; records every request it is sent."""
    protocol_version = "HTTP/1.1"
    mode = "refuse"
    seen = []
    bodies = []
    release = threading.Event()

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        FarHost.bodies.append(self.rfile.read(int(self.headers.get("content-length", "0"))))
        self.handle_any()

    def handle_any(self):
        FarHost.seen.append((self.command, self.path, self.headers.get("authorization")))
        if self.mode == "refuse":
            self.answer(409, json.dumps({"error": "the project is busy"}))
        elif self.mode == "html":
            self.answer(502, "<html>bad gateway</html>", "text/html")
        elif self.mode == "garbled":
            self.answer(200, "{} x")
        elif self.mode == "never":
            # Holds the request until the test lets go, then hangs up unanswered.
            FarHost.release.wait(30)
            self.close_connection = True
        elif self.mode == "hold_arrival":
            # Takes every run; the one with the arrival waits for the test.
            if b"move_project_into_host" in FarHost.bodies[-1]:
                FarHost.release.wait(30)
            self.answer(200, json.dumps({"applied": [], "delivered": []}))
        elif self.mode == "late":
            time.sleep(1)
            if self.path.endswith("/arrive"):
                self.answer(200, json.dumps({"applied": [], "delivered": []}))
            else:
                self.answer(201, "{}")


class FarHostFailuresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="move-far-", dir=WORK)
        cls.far = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FarHost)
        cls.far.daemon_threads = True
        threading.Thread(target=cls.far.serve_forever, daemon=True).start()
        cls.host = Host(CORVANE, cls.home, data_dir=seeded(cls.home),
                        env={"CORVANE_CLOUD_URL": f"http://127.0.0.1:{cls.far.server_port}",
                             "CORVANE_CLOUD_TOKEN": FAR_TOKEN})

    @classmethod
    def tearDownClass(cls):
        FarHost.release.set()
        cls.host.stop()
        cls.far.shutdown()

    def setUp(self):
        FarHost.seen = []

    def test_refusals_and_garbage_end_the_move_with_one_sentence(self):
        cases = [("refuse", {"place": "cloud"}, "the far host refused it (409): the project is busy"),
                 ("html", {"place": "cloud"}, "the far host refused it (502): <html>bad gateway</html>"),
                 ("garbled", {"place": "cloud"}, "the far host's answer could not be read: "),
                 ("refuse", HERE, "the far host refused it (409): the project is busy")]

        async def scenario():
            client = await Client.open(self.host)
            await client.hello()
            heard = []
            for mode, into, _ in cases:
                FarHost.mode = mode
                FarHost.seen = []
                project = "prj_b" if into == {"place": "cloud"} else "prj_elsewhere"
                heard.append((await moved(client, project, into), list(FarHost.seen)))
            # Nothing moved: the project still takes changes.
            refusal = await change(client, "prj_b", "bch_still_here")
            await client.close()
            return heard, refusal

        heard, refusal = run(scenario)
        self.assertIsNone(refusal)
        for (mode, into, sentence), (errors, seen) in zip(cases, heard):
            self.assertEqual(len(errors), 1, mode)
            self.assertTrue(errors[0].startswith(sentence), (mode, errors))
            # The first failing call ends the move; the token went with it.
            self.assertEqual(len(seen), 1, (mode, seen))
            self.assertEqual(seen[0][2], f"Bearer {FAR_TOKEN}")
        self.assertEqual(heard[0][1][0][:2], ("POST", "/v0/projects/prj_b/arrive"))
        self.assertEqual(heard[3][1][0][:2], ("POST", "/v0/projects/prj_elsewhere/depart"))
        # A refused departure opened no store here.
        self.assertNotIn("prj_elsewhere", json.loads(curl(self.host.base + "/healthz").body)["projects"])

    def test_a_far_host_that_never_answers_holds_up_only_its_mover(self):
        FarHost.mode = "never"
        FarHost.release.clear()

        async def scenario():
            mover, other = await Client.open(self.host), await Client.open(self.host)
            await mover.hello()
            await other.hello()
            await mover.send({"type": "move_project_to_host", "project": "prj_b", "into": {"place": "cloud"}})
            await mover.send({"type": "ping"})
            for _ in range(100):
                if FarHost.seen:
                    break
                await asyncio.sleep(0.05)
            # The host goes on serving everyone else meanwhile.
            started = time.monotonic()
            self.assertEqual(await other.ask({"type": "ping"}), {"type": "pong"})
            self.assertEqual(curl(self.host.base + "/healthz").status, 200)
            self.assertLess(time.monotonic() - started, 5)
            FarHost.release.set()
            errors = [m["message"] for m in await mover.until("pong") if m["type"] == "error"]
            await mover.close()
            await other.close()
            return errors

        self.assertEqual(run(scenario), ["the far host could not be reached"])
        self.assertEqual(len(FarHost.seen), 1)

    def test_a_host_stops_at_once_in_the_middle_of_a_move(self):
        FarHost.mode = "never"
        FarHost.release.clear()
        # A host of its own: it is stopped while its move waits.
        host = Host(CORVANE, self.home, data_dir=seeded(self.home),
                    env={"CORVANE_CLOUD_URL": f"http://127.0.0.1:{self.far.server_port}"})
        try:
            async def scenario():
                mover = await Client.open(host, close_timeout=0.1)
                await mover.hello()
                await mover.send({"type": "move_project_to_host", "project": "prj_b", "into": {"place": "cloud"}})
                for _ in range(100):
                    if FarHost.seen:
                        break
                    await asyncio.sleep(0.05)
                return list(FarHost.seen)

            self.assertEqual(len(run(scenario)), 1)
            started = time.monotonic()
            self.assertEqual(host.stop(within=10), 0)
            self.assertLess(time.monotonic() - started, 5)
        finally:
            FarHost.release.set()
            host.stop()

    def test_a_batch_applied_while_the_project_leaves_goes_with_it(self):
        FarHost.mode = "hold_arrival"
        FarHost.release.clear()
        FarHost.bodies = []
        # A host of its own: its project really leaves.
        host = Host(CORVANE, self.home, data_dir=seeded(self.home),
                    env={"CORVANE_CLOUD_URL": f"http://127.0.0.1:{self.far.server_port}"})
        try:
            async def scenario():
                mover, other = await Client.open(host), await Client.open(host)
                await mover.hello()
                await other.hello()
                await mover.send({"type": "move_project_to_host", "project": "prj_b", "into": {"place": "cloud"}})
                await mover.send({"type": "ping"})
                for _ in range(200):
                    if any(b"move_project_into_host" in body for body in FarHost.bodies):
                        break
                    await asyncio.sleep(0.05)
                # Every page of history is out; the project is still here.
                late = await change(other, "prj_b", "bch_late")
                FarHost.release.set()
                errors = [m["message"] for m in await mover.until("pong") if m["type"] == "error"]
                after = await change(other, "prj_b", "bch_after")
                await mover.close()
                await other.close()
                return late, errors, after

            late, errors, after = run(scenario)
            self.assertEqual((late, errors), (None, []))
            self.assertEqual(after, "prj_b is not on this host any more; it is in the cloud")
            # The far host has every batch applied before the departure.
            runs = [json.loads(body) for body in FarHost.bodies]
            taken = [batch["batch"] for one in runs for batch in one["batches"]]
            self.assertIn("bch_late", taken)
            self.assertNotIn("bch_after", taken)
            here, _ = pages(host, "prj_b")
            departed = [batch["batch"] for batch in here
                        if any(e["payload"].get("op", {}).get("op") == "move_project_out_of_host"
                               for e in batch["events"])]
            self.assertEqual(len(departed), 1)
            for batch in here:
                if batch["batch"] not in departed:
                    self.assertIn(batch["batch"], taken)
        finally:
            FarHost.release.set()
            host.stop()

    def test_a_late_far_host_within_the_limits_takes_the_project(self):
        FarHost.mode = "late"

        async def scenario():
            client = await Client.open(self.host)
            await client.hello()
            errors = await moved(client, "prj_a", {"place": "cloud"})
            refusal = await change(client, "prj_a", "bch_after_late")
            await client.close()
            return errors, refusal

        self.assertEqual(run(scenario), ([], "prj_a is not on this host any more; it is in the cloud"))
        # One page of history, then the arrival.
        self.assertEqual([s[:2] for s in FarHost.seen], [("POST", "/v0/projects/prj_a/arrive")] * 2)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
