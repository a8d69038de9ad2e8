#!/usr/bin/python3
"""Drives the real `corvane serve` over a seeded data directory with curl: the
agent API (events, commands, operations with every refusal, questions and the
answer long poll, reads, blobs, intents) and the file, folder, git, blob and
history routes, each route's success and refusals as a table. Python's own
HTTP client runs the concurrent long pollers. Every wait is bounded; every
host is stopped by the test."""
import asyncio
import atexit
import concurrent.futures
import gzip
import hashlib
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

import host_process
from host_process import environment, free_port

CORVANE = sys.argv[1]
SEED = sys.argv[2]
TOKEN = "tok-5e1a"
WORK = tempfile.mkdtemp(prefix="corvane-hub-routes-")
atexit.register(shutil.rmtree, WORK, True)
CAP = 33554432


class Host(host_process.Host):
    """`corvane serve` on a free loopback port over a freshly seeded data directory."""

    def __init__(self, home, token=None):
        port = free_port()
        data = os.path.join(home, f"data-{port}")
        self.file = os.path.join(home, "notes.md")
        subprocess.run([SEED, data, self.file], check=True, timeout=30)
        # A registry nobody listens on: every bare import fails to resolve.
        env = environment(home, log="warn", CORVANE_MODULE_REGISTRY=f"http://127.0.0.1:{free_port()}")
        super().__init__(CORVANE, home, port=port, data_dir=data, token=token, env=env)


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


def curl(url, *args):
    """One request: the status, the headers (lower-case names) and the body."""
    work = tempfile.mkdtemp(dir=WORK)
    head, body = os.path.join(work, "head"), os.path.join(work, "body")
    result = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-D", head, "-o", body,
                             "-w", "%{http_code}", *args, url], capture_output=True, text=True, timeout=40)
    headers = {}
    with open(head, "rb") as f:
        blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b.startswith("HTTP/")]
    for line in blocks[-1].split("\r\n")[1:] if blocks else []:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    with open(body, "rb") as f:
        data = f.read()
    shutil.rmtree(work, True)
    return Answer(int(result.stdout or 0), headers, data)


def hello(session="ses_1", project="prj_a", token=TOKEN, **more):
    h = {"protocol_version": "0", "session": session, "runtime": "claude"}
    if project:
        h["project"] = project
    if token:
        h["token"] = token
    h.update(more)
    return h


def post(host, path, body, *args):
    text = body if isinstance(body, str) else json.dumps(body)
    return curl(host.base + path, "-H", "content-type: application/json", "--data-binary", text, *args)


def refusal(sentence):
    return {"error": sentence}


ANSWERED_AT = "2026-03-01T10:00:00.000Z"
AGENT = '{"actor":{"actor":"agent","session":"s1","runtime":"claude"},"created_at":"2026-03-01T10:00:00.000Z","origin":null}'


def ops_json(*ops):
    return [json.loads(op) if isinstance(op, str) else op for op in ops]


# Every operation an agent may not send, one per rule, and the sentence it meets.
FORBIDDEN = [
    ('{"op":"move_component_template_global","id":"obj_tpl","label":"Counter","template":{"name":"counter",'
     '"versions":[{"source":"export default 1"}]},"provenance":' + AGENT + ',"version":2}',
     "move_component_template_global is the human's act, made on the surface; agents never move a component "
     "template between a project and the global scope"),
    ('{"op":"move_component_template_into_project","id":"obj_tpl","project":"prj_a"}',
     "move_component_template_into_project is the human's act, made on the surface; agents never move a "
     "component template between a project and the global scope"),
    ('{"op":"set_project_mark","mark":null}',
     "set_project_mark is the human's own name for their own material; agents never set a project's name or "
     "mark, or a canvas's emoji"),
    ('{"op":"set_canvas_emoji","canvas":"obj_canvas","emoji":"x"}',
     "set_canvas_emoji is the human's own name for their own material; agents never set a project's name or "
     "mark, or a canvas's emoji"),
    ('{"op":"move_seat","placement":"plc_a"}',
     "move_seat is the human's own order for their own canvases; agents never move a seat"),
    ('{"op":"move_project","project":"prj_a"}',
     "move_project is the human's own order for their own projects; agents never move a project"),
    ('{"op":"lock_placement","id":"plc_p","locked":true}',
     "lock_placement is the human's own word about their own material; agents never lock or unlock a placement"),
    ('{"op":"dismiss_suggestion","repo":"github.com/a/b"}',
     "dismiss_suggestion is the human's own word on their own home; agents never dismiss a suggestion"),
    ('{"op":"plug_machine","machine":"mch_m","name":"Studio","folder":"/src/app"}',
     "plug_machine is the person's own act at their own machine; agents never plug a machine into a project"),
    ('{"op":"move_canvas_out_of_project","canvas":"obj_canvas","project":"prj_a","into":"prj_b"}',
     "move_canvas_out_of_project is the human's own filing of their own canvases; agents never move a canvas "
     "between projects"),
    ('{"op":"move_project_out_of_host","project":"prj_a","into":{"place":"machine","machine":"mch_m",'
     '"name":"Studio"}}',
     "move_project_out_of_host is the person's own act on their own project; agents never move a project "
     "between hosts"),
    ('{"op":"move_project_into_host","project":"prj_a","from":{"log":"log_abc","place":{"place":"cloud"}}}',
     "move_project_into_host is the person's own act on their own project; agents never move a project "
     "between hosts"),
    ('{"op":"create_object","id":"obj_f2","label":"F","content":{"type":"folder"}}',
     "create_object of kind folder is the human's own arrangement of their own canvases; agents never make, "
     "name, fill or end a folder"),
    ('{"op":"update_object","id":"obj_folder","content":{"type":"folder"}}',
     "update_object with folder content is the human's own arrangement of their own canvases; agents never "
     "make, name, fill or end a folder"),
]

FOLDER = "{} is the human's own arrangement of their own canvases; agents never make, name, fill or end a folder"


class WithNotes(unittest.TestCase):
    """A host of the class's own, over a home holding notes.md."""
    PREFIX = "notes-"

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix=cls.PREFIX, dir=WORK)
        with open(os.path.join(cls.home, "notes.md"), "w") as f:
            f.write("# Notes\n")
        cls.host = Host(cls.home, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()


class AgentRoutes(WithNotes):
    PREFIX = "agent-"

    def check(self, answer, status, body=None, case=""):
        self.assertEqual(answer.status, status, f"{case}: {answer.body!r}")
        if body is not None:
            self.assertEqual(answer.json(), body, case)

    def test_admission(self):
        h = self.host
        no_token = hello(token=None)
        event = lambda hl: {"hello": hl, "event": {"event": "turn_started"}}
        cases = [
            ("token in the handshake", [], event(hello()), 200, {"ok": True}),
            ("no token", [], event(no_token), 401, refusal("invalid or missing token")),
            ("wrong token", [], event(hello(token="nope")), 401, refusal("invalid or missing token")),
            ("scheme in lower case", ["-H", f"authorization: bearer {TOKEN}"], event(no_token), 401,
             refusal("invalid or missing token")),
            ("bearer header", ["-H", f"authorization: Bearer {TOKEN}"], event(no_token), 200, {"ok": True}),
            ("handshake token beats a wrong header", ["-H", "authorization: Bearer nope"], event(hello()), 200,
             {"ok": True}),
            ("another protocol version", [], event(hello(protocol_version="7")), 200, {"ok": True}),
        ]
        for case, args, body, status, expected in cases:
            self.check(post(h, "/v0/agent/events", body, *args), status, expected, case)
        # The server's own body answers, in plain text, before the token check.
        self.assertEqual(curl(h.base + "/v0/agent/events", "-H", "content-type: text/plain", "--data-binary",
                              "{}").status, 415)
        self.assertEqual(post(h, "/v0/agent/events", "{not json").status, 400)
        self.assertEqual(post(h, "/v0/agent/events", {"hello": no_token}).status, 422)
        # A body of the wrong shape: the sentence, then where in the body it went wrong.
        fits = "the body does not fit this route: "
        card = {"op": "create_object", "id": "obj_c", "label": "c", "content": {"type": "text", "text": "c"}}
        cases = [
            ("/v0/agent/events", {"hello": no_token}, "missing field `event`\n"),
            ("/v0/agent/events", {"hello": {**no_token, "session": 7}, "event": {"event": "turn_started"}},
             "invalid type: integer `7`, expected a string (at /hello/session)\n"),
            ("/v0/agent/events", {"hello": no_token, "event": {"event": "turn_begun"}},
             "unknown variant `turn_begun`, expected one of `session_started`, `session_ended`, `turn_started`, "
             "`turn_ended` (at /event/event)\n"),
            ("/v0/agent/ops", {"hello": no_token, "ops": [card, {**card, "label": ["c"]}]},
             "invalid type: sequence, expected a string (at /ops/1/label)\n"),
            ("/v0/agent/ops", {"hello": no_token, "ops": [card, {"op": "create_object", "id": "obj_d"}]},
             "missing field `label` (at /ops/1)\n"),
            ("/v0/agent/ops", {"hello": no_token, "ops": [{**card, "content": {"type": "text", "text": 1}}]},
             "invalid type: integer `1`, expected a string (at /ops/0/content/text)\n"),
        ]
        for path, body, sentence in cases:
            with self.subTest(path=path, sentence=sentence):
                answer = post(h, path, body)
                self.assertEqual((answer.status, answer.body.decode()), (422, fits + sentence))
        big = os.path.join(self.home, "big.json")
        with open(big, "w") as f:
            f.write('{"pad":"' + "x" * 2097152 + '"}')
        self.assertEqual(curl(h.base + "/v0/agent/ops", "-H", "content-type: application/json",
                              "--data-binary", "@" + big).status, 413)

    def test_events_and_commands(self):
        h = self.host
        cases = [
            ("session started", {"hello": hello(session="ses_ev"), "event": {"event": "session_started", "runtime": "claude",
                                                                                 "origin": self.home}}, 200,
             {"ok": True}),
            ("the same batch again", {"hello": hello(session="ses_ev"), "event": {"event": "turn_ended"},
                                      "batch": "bat_ev1"}, 200, {"ok": True}),
            ("the same batch once more", {"hello": hello(session="ses_ev"), "event": {"event": "turn_ended"},
                                          "batch": "bat_ev1"}, 200, {"ok": True}),
            # The host core files the event by the session's bindings instead.
            ("an unserved project", {"hello": hello(project="prj_zz"), "event": {"event": "turn_started"}}, 200,
             {"ok": True}),
        ]
        for case, body, status, expected in cases:
            self.check(post(h, "/v0/agent/events", body), status, expected, case)
        commands = {"hello": hello(session="ses_cmd"), "commands": [{"name": "review", "description": "Review", "scope": "user"}]}
        self.check(post(h, "/v0/agent/commands", commands), 200, {"ok": True})
        self.check(post(h, "/v0/agent/commands", dict(commands, hello=hello(token=None))), 401,
                   refusal("invalid or missing token"))

    def test_forbidden_operations(self):
        for op, sentence in FORBIDDEN:
            answer = post(self.host, "/v0/agent/ops", {"hello": hello(), "ops": ops_json(op)})
            self.check(answer, 403, refusal(sentence), op)
        # Rules are tried in order over the whole batch, not operation by operation.
        cases = [
            ([FORBIDDEN[4][0], '{"op":"set_project_name","name":"x"}'],
             "set_project_name is the human's own name for their own material; agents never set a project's "
             "name or mark, or a canvas's emoji"),
            (['{"op":"unplug_machine","machine":"mch_m"}', FORBIDDEN[8][0]],
             "unplug_machine is the person's own act at their own machine; agents never plug a machine into a "
             "project"),
        ]
        for ops, sentence in cases:
            self.check(post(self.host, "/v0/agent/ops", {"hello": hello(), "ops": ops_json(*ops)}), 403,
                       refusal(sentence), ops[0])

    def test_project_folder_and_question_rules(self):
        h = self.host
        place = lambda obj, container: {"op": "place_object", "id": "plc_new", "object": obj, "container": container}
        card = {"op": "create_object", "id": "obj_in_folder", "label": "x", "content": {"type": "text", "text": "x"},
                "placement": {"id": "plc_in_folder", "container": "obj_folder"}}
        answer = {"op": "answer_question", "id": "obj_asked",
                  "answer": {"option": "x", "object": None, "text": None, "answered_at": ANSWERED_AT}}
        cases = [
            ("unknown project, before any folder test", hello(project="prj_zz"), [place("obj_folder", "obj_canvas")],
             400, refusal("this host does not serve project prj_zz")),
            ("several projects, none named", hello(project=None), [], 400,
             refusal("this host serves several projects and this request names none; send the project on the "
                     "adapter handshake")),
            ("card into a folder", hello(), [card], 403, refusal(FOLDER.format("a placement naming a folder as its container"))),
            ("update naming a folder", hello(), [{"op": "update_object", "id": "obj_folder",
                                                  "content": {"type": "text", "text": "x"}}], 403,
             refusal(FOLDER.format("update_object naming folder obj_folder"))),
            ("placement into a folder", hello(), [place("obj_text", "obj_folder")], 403,
             refusal(FOLDER.format("a placement naming a folder as its container"))),
            ("placement seating a folder", hello(), [place("obj_folder", "obj_canvas")], 403,
             refusal(FOLDER.format("a placement seating folder obj_folder"))),
            ("ending a folder's appearance", hello(), [{"op": "end_canvas_appearance", "id": "obj_folder"}], 403,
             refusal(FOLDER.format("end_canvas_appearance naming folder obj_folder"))),
            ("a person's question", hello(), [answer], 403,
             refusal("obj_asked is a question another session asked; only the session that asked a question "
                     "closes it, with what the human said to it")),
            ("an answer naming no question passes to the store", hello(), [dict(answer, id="obj_text")], 400, None),
            ("store error", hello(), [{"op": "delete_object", "id": "obj_nothing"}], 400, None),
            ("empty batch", hello(), [], 200, {"ok": True}),
        ]
        for case, hl, ops, status, expected in cases:
            self.check(post(h, "/v0/agent/ops", {"hello": hl, "ops": ops}), status, expected, case)

        # Only the session that asked closes its question.
        ask = {"hello": hello(session="ses_asker"), "ask": {"prompt": "Go?", "options": ["yes"],
                                                              "allow_free_text": False}, "object": "obj_mine"}
        self.check(post(h, "/v0/agent/ask", ask), 200, {"object": "obj_mine"})
        mine = dict(answer, id="obj_mine", answer={"option": "yes", "object": None, "text": None,
                                                   "answered_at": ANSWERED_AT})
        self.check(post(h, "/v0/agent/ops", {"hello": hello(session="ses_other"), "ops": [mine]}), 403,
                   refusal("obj_mine is a question another session asked; only the session that asked a question "
                           "closes it, with what the human said to it"))
        self.check(post(h, "/v0/agent/ops", {"hello": hello(session="ses_asker"), "ops": [mine]}), 200, {"ok": True})

    def test_mini_app_that_does_not_resolve(self):
        h = self.host
        doc = '<script type="module">import confetti from "canvas-confetti";</script>'
        blob = post(h, "/v0/agent/blobs", {"hello": hello(), "media_type": "text/html",
                                           "source": {"source": "text", "text": doc}})
        self.check(blob, 200)
        app = {"op": "create_object", "id": "obj_app", "label": "App",
               "content": {"type": "miniapp", "blob": blob.json(), "version": 1, "history": []}}
        answer = post(h, "/v0/agent/ops", {"hello": hello(), "ops": [app]})
        self.assertEqual(answer.status, 422, answer.body)
        self.assertTrue(answer.json()["error"].startswith("could not resolve `canvas-confetti`: "), answer.body)
        read = post(h, "/v0/agent/read", {"hello": hello(), "detail": []}).json()
        self.assertNotIn("obj_app", [o["id"] for o in read["objects"]])

    def test_batches_sent_at_once_land_each_or_fail_alone(self):
        """Eight agents post at once, so their batches queue behind one another and share commits; the batch of
        each agent's that names a placement nobody made is refused alone, and every other one lands."""
        h = self.host
        results, lock = [], threading.Lock()

        def agent(n):
            connection = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
            try:
                for i in range(10):
                    if i == 5:
                        op = {"op": "move_placement", "id": f"plc_nobody{n}",
                              "geometry": {"x": 0, "y": 0, "width": 10, "height": 10}}
                    else:
                        op = {"op": "create_object", "id": f"obj_burst{n}x{i}", "label": "burst",
                              "content": {"type": "text", "text": "x"}}
                    body = json.dumps({"hello": hello(session=f"ses_burst{n}"), "ops": [op]})
                    connection.request("POST", "/v0/agent/ops", body, {"content-type": "application/json"})
                    response = connection.getresponse()
                    response.read()
                    with lock:
                        results.append((n, i, response.status))
            finally:
                connection.close()

        threads = [threading.Thread(target=agent, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(sorted(results), [(n, i, 422 if i == 5 else 200) for n in range(8) for i in range(10)])
        read = post(h, "/v0/agent/read", {"hello": hello(), "detail": []})
        self.check(read, 200)
        ids = {o["id"] for o in read.json()["objects"]}
        landed = {f"obj_burst{n}x{i}" for n in range(8) for i in range(10) if i != 5}
        self.assertEqual(landed - ids, set())

    def test_ask_read_and_intents(self):
        h = self.host
        ask = {"hello": hello(session="ses_read"), "ask": {"prompt": "Which colour?", "options": ["red"],
                                                             "allow_free_text": True}, "object": "obj_colour"}
        cases = [
            ("ask", ask, 200, {"object": "obj_colour"}),
            ("the same id again", ask, 400, None),
            ("several projects, none named", dict(ask, hello=hello(project=None), object="obj_q9"), 400,
             refusal("this host serves several projects and this request names none; send the project on the "
                     "adapter handshake")),
            ("no token", dict(ask, hello=hello(token=None)), 401, refusal("invalid or missing token")),
        ]
        for case, body, status, expected in cases:
            self.check(post(h, "/v0/agent/ask", body), status, expected, case)
        read = post(h, "/v0/agent/read", {"hello": hello(), "detail": ["obj_text"]})
        self.check(read, 200)
        objects = {o["id"]: o for o in read.json()["objects"]}
        self.assertEqual(objects["obj_colour"]["label"], "Which colour?")
        self.assertTrue(objects["obj_colour"]["awaiting_input"])
        self.assertIn("content", objects["obj_text"])
        self.check(post(h, "/v0/agent/read", {"hello": hello(project="prj_zz"), "detail": []}), 400,
                   refusal("this host does not serve project prj_zz"))
        self.check(post(h, "/v0/agent/read", {"hello": hello(project=None), "detail": []}), 400)

        self.check(post(h, "/v0/agent/intents/claim", {"hello": hello()}), 200, None)
        self.check(post(h, "/v0/agent/intents/claim", {"hello": hello(project=None)}), 400)
        self.check(post(h, "/v0/agent/intents/claim", {"hello": hello(token=None)}), 401)
        self.check(post(h, "/v0/agent/intents/ack", {"hello": hello(), "claim": "clm_none"}), 200, {"delivered": 0})
        self.check(post(h, "/v0/agent/intents/ack", {"hello": hello(project="prj_zz"), "claim": "clm_none"}), 400,
                   refusal("this host does not serve project prj_zz"))
        self.check(post(h, "/v0/agent/intents/claim", {"hello": hello(project="prj_zz")}), 400,
                   refusal("this host does not serve project prj_zz"))
        self.check(post(h, "/v0/agent/intents/ack", {"hello": hello(project=None), "claim": "clm_none"}), 400)
        self.check(post(h, "/v0/agent/intents/ack", {"hello": hello(token=None), "claim": "clm_none"}), 401)

    def test_blobs_from_text_and_path(self):
        h = self.host
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        large = os.path.join(self.home, "large.bin")
        with open(large, "wb") as f:
            f.truncate(CAP + 1)
        missing = os.path.join(self.home, "missing.txt")
        text = lambda t: {"hello": hello(), "media_type": "text/plain", "source": {"source": "text", "text": t}}
        path = lambda p: {"hello": hello(), "media_type": "text/markdown", "source": {"source": "path", "path": p}}
        notes = "da0a4c2e5d41bf42f7ba4ac4a9b4dbbd62fc9b1f7d9a45d7d4f7d1d0d1c4d1aa"
        first = post(h, "/v0/agent/blobs", text("hello"))
        self.check(first, 200, {"hash": "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
                                "media_type": "text/plain", "size": 5})
        self.check(post(h, "/v0/agent/blobs", text("hello")), 200, first.json(), "the same bytes again")
        from_path = post(h, "/v0/agent/blobs", path(h.file))
        self.check(from_path, 200)
        self.assertEqual(from_path.json()["size"], len("# Notes\n"))
        for case, body, status, start in [
            ("missing", path(missing), 400, missing + ": "),
            ("a FIFO does not hang", path(fifo), 400, fifo + ": not a regular file"),
            ("a device", path("/dev/zero"), 400, "/dev/zero: not a regular file"),
            ("a directory", path(self.home), 400, self.home + ": not a regular file"),
            ("over the cap", path(large), 413, "the file is larger than the 32 MB this host takes in one upload"),
            ("no token", dict(text("x"), hello=hello(token=None)), 401, "invalid or missing token"),
        ]:
            answer = post(h, "/v0/agent/blobs", body)
            self.assertEqual(answer.status, status, case)
            self.assertTrue(answer.json()["error"].startswith(start), f"{case}: {answer.body!r}")
        got = curl(h.base + "/v0/blobs/" + from_path.json()["hash"], "-H", f"authorization: Bearer {TOKEN}")
        self.assertEqual(got.body, b"# Notes\n")


class LongPoll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="poll-", dir=WORK)
        cls.host = Host(cls.home, token=TOKEN)
        ask = {"hello": hello(session="ses_poll"), "ask": {"prompt": "Ready?", "options": ["yes", "no"],
                                                             "allow_free_text": True}, "object": "obj_open"}
        assert post(cls.host, "/v0/agent/ask", ask).status == 200

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def poll(self, object_id, query):
        return curl(f"{self.host.base}/v0/agent/ask/{object_id}/answer?token={TOKEN}{query}")

    def test_refusals_and_a_single_look(self):
        unanswered = {"object": "obj_open", "answered": False, "option": None, "chose": None, "text": None}
        cases = [
            ("no timeout looks once", "obj_open", "", 200, unanswered),
            ("a text card", "obj_text", "&timeout_ms=600000", 404, refusal("obj_text is not a question object")),
            ("nothing", "obj_none", "&timeout_ms=600000", 404, refusal("obj_none is not a question object")),
            ("another project", "obj_open", "&project=prj_b&timeout_ms=600000", 404,
             refusal("obj_open is not a question object")),
            ("an unserved project", "obj_open", "&project=prj_zz", 404, refusal("obj_open is not a question object")),
            ("its own project", "obj_open", "&project=prj_a", 200, unanswered),
        ]
        for case, object_id, query, status, expected in cases:
            started = time.monotonic()
            answer = self.poll(object_id, query)
            self.assertEqual(answer.status, status, case)
            self.assertEqual(answer.json(), expected, case)
            self.assertLess(time.monotonic() - started, 5, case)
        for case, url in [
            ("timeout not a number", f"/v0/agent/ask/obj_open/answer?timeout_ms=soon&token={TOKEN}"),
            ("negative timeout", f"/v0/agent/ask/obj_open/answer?timeout_ms=-1&token={TOKEN}"),
            ("timeout twice", f"/v0/agent/ask/obj_open/answer?timeout_ms=1&timeout_ms=2&token={TOKEN}"),
            ("bad query without a token", "/v0/agent/ask/obj_open/answer?timeout_ms=soon"),
        ]:
            answer = curl(self.host.base + url)
            self.assertEqual(answer.status, 400, case)
            self.assertTrue(answer.headers["content-type"].startswith("text/plain"), case)
        self.assertEqual(curl(self.host.base + "/v0/agent/ask/obj_open/answer").json(),
                         refusal("invalid or missing token"))

    def test_timed_out(self):
        started = time.monotonic()
        answer = self.poll("obj_open", "&timeout_ms=400&session=ses_poll")
        elapsed = time.monotonic() - started
        self.assertEqual(answer.status, 200)
        self.assertFalse(answer.json()["answered"])
        self.assertGreaterEqual(elapsed, 0.4)
        self.assertLess(elapsed, 5)

    def test_answered_while_waiting(self):
        ask = {"hello": hello(session="ses_wait"), "ask": {"prompt": "Now?", "options": ["yes"],
                                                             "allow_free_text": True}, "object": "obj_wait"}
        self.assertEqual(post(self.host, "/v0/agent/ask", ask).status, 200)
        result = {}

        def wait():
            result["answer"] = self.poll("obj_wait", "&timeout_ms=20000&session=ses_wait")
            result["at"] = time.monotonic()

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.5)
        op = {"op": "answer_question", "id": "obj_wait",
              "answer": {"option": "yes", "object": None, "text": "go", "answered_at": ANSWERED_AT}}
        answered_at = time.monotonic()
        self.assertEqual(post(self.host, "/v0/agent/ops", {"hello": hello(session="ses_wait"), "ops": [op]}).status,
                         200)
        waiter.join(timeout=30)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(result["answer"].json(),
                         {"object": "obj_wait", "answered": True, "option": "yes", "chose": None, "text": "go"})
        # Woken by the answer: seen well before the 20 s wait ends.
        self.assertLess(result["at"] - answered_at, 3)

    def test_a_poll_whose_client_went_ends(self):
        # A session of its own that reports no turns: its state is what its requests in flight say.
        said = {"hello": hello(session="ses_gone"),
                "event": {"event": "session_started", "runtime": "claude", "capabilities": []}}
        self.assertEqual(post(self.host, "/v0/agent/events", said).status, 200)

        async def state():
            async with websockets.connect(f"ws://127.0.0.1:{self.host.port}/ws") as ws:
                await ws.send(json.dumps({"type": "hello", "protocol_version": "0", "token": TOKEN}))
                while True:
                    message = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    if message["type"] == "welcome":
                        return next(s.get("state") for s in message["sessions"] if s["id"] == "ses_gone")

        def within(seconds, wanted):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if asyncio.run(state()) == wanted:
                    return True
                time.sleep(0.1)
            return False

        # A poll that would wait ten minutes counts as the session's ask while its client is there ...
        poll = socket.create_connection(("127.0.0.1", self.host.port), timeout=10)
        poll.sendall(f"GET /v0/agent/ask/obj_open/answer?timeout_ms=600000&session=ses_gone&token={TOKEN} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1:{self.host.port}\r\n\r\n".encode())
        try:
            self.assertTrue(within(10, "blocked"))
            time.sleep(0.5)
            self.assertEqual(asyncio.run(state()), "blocked", "the poll ended while its client waited")
        finally:
            poll.close()
        # ... and ends once the client has gone, instead of at its deadline.
        self.assertTrue(within(10, "idle"), "the poll outlived its client")

    def test_pollers_do_not_starve_operations(self):
        pollers, results = 100, []
        lock = threading.Lock()

        def wait():
            connection = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30)
            try:
                connection.request("GET", f"/v0/agent/ask/obj_open/answer?timeout_ms=6000&session=ses_p&token={TOKEN}")
                response = connection.getresponse()
                with lock:
                    results.append((response.status, json.loads(response.read())["answered"]))
            finally:
                connection.close()

        threads = [threading.Thread(target=wait) for _ in range(pollers)]
        for thread in threads:
            thread.start()
        time.sleep(1)
        slowest = 0
        for i in range(20):
            started = time.monotonic()
            op = {"op": "create_object", "id": f"obj_busy{i}", "label": "busy",
                  "content": {"type": "text", "text": "x"}}
            self.assertEqual(post(self.host, "/v0/agent/ops", {"hello": hello(session="ses_ops"), "ops": [op]}).status,
                             200)
            slowest = max(slowest, time.monotonic() - started)
        self.assertLess(slowest, 2, "an operation waited behind the pollers")
        for thread in threads:
            thread.join(timeout=30)
        self.assertEqual(results, [(200, False)] * pollers)


class FileRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="files-", dir=WORK)
        with open(os.path.join(cls.home, "notes.md"), "w") as f:
            f.write("# Notes\n")
        cls.many = os.path.join(cls.home, "many")
        os.makedirs(cls.many)
        for i in range(250):
            open(os.path.join(cls.many, f"file{i:03}.txt"), "w").close()
        cls.repo = os.path.join(cls.home, "repo")
        os.makedirs(cls.repo)
        git = ["git", "-C", cls.repo, "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q", "-b", "main", cls.repo], check=True, timeout=30)
        with open(os.path.join(cls.repo, "a.txt"), "w") as f:
            f.write("a\n")
        subprocess.run(git + ["add", "a.txt"], check=True, timeout=30)
        subprocess.run(git + ["commit", "-q", "-m", "one"], check=True, timeout=30)
        cls.host = Host(cls.home, token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def get(self, path, *args):
        return curl(self.host.base + path, "-H", f"authorization: Bearer {TOKEN}", *args)

    def test_table(self):
        home, notes = self.home, os.path.join(self.home, "notes.md")
        gone = os.path.join(home, "gone")
        not_a_machine = refusal("mch_zz is not a machine of a project this host serves, or its plug is not open")
        cases = [
            ("view", f"/v0/files/view?path={notes}", 200, lambda b: b["status"] == "ok" and b["text"] == "# Notes\n"),
            ("view of nothing", f"/v0/files/view?path={gone}", 200, lambda b: b["status"] == "not_found"),
            ("view on this machine by name", f"/v0/files/view?path={notes}&machine=mch_host", 200,
             lambda b: b["status"] == "ok"),
            ("view without path", "/v0/files/view", 400, None),
            ("view on no machine", f"/v0/files/view?path={notes}&machine=mch_zz", 404, not_a_machine),
            ("find", f"/v0/files/find?folder={self.many}&q=file007", 200,
             lambda b: b["folder"] == self.many and b["paths"][0].endswith("file007.txt")),
            ("find without limit", f"/v0/files/find?folder={self.many}", 200, lambda b: len(b["paths"]) == 20),
            ("find limit 0", f"/v0/files/find?folder={self.many}&limit=0", 200, lambda b: len(b["paths"]) == 1),
            ("find limit 1000", f"/v0/files/find?folder={self.many}&limit=1000", 200,
             lambda b: len(b["paths"]) == 200),
            ("find limit not a number", f"/v0/files/find?folder={self.many}&limit=x", 400, None),
            ("find without folder", "/v0/files/find?q=a", 400, None),
            ("find on no machine", f"/v0/files/find?folder={self.many}&machine=mch_zz", 404, not_a_machine),
            ("file card", "/v0/files/obj_file", 200, lambda b: b["text"] == "# Notes\n"),
            ("a text card", "/v0/files/obj_text", 404, refusal("obj_text is not a file object")),
            ("nothing", "/v0/files/obj_none", 404, refusal("obj_none is not a file object")),
            ("dirs", f"/v0/dirs?path={home}", 200,
             lambda b: b["path"] == home and {"name": "notes.md", "directory": False, "media": "markdown"} in b["entries"]),
            ("dirs of home", "/v0/dirs", 200, lambda b: b["path"] == home),
            ("dirs of a file", f"/v0/dirs?path={notes}", 400, refusal(f"{notes} is a file, not a folder")),
            ("dirs of nothing", f"/v0/dirs?path={gone}", 404, refusal(f"{gone} does not exist")),
            ("dirs on no machine", "/v0/dirs?machine=mch_zz", 404, not_a_machine),
            ("git of a repository", f"/v0/git?path={self.repo}", 200, lambda b: b["branch"] == "main"),
            ("git outside one", f"/v0/git?path={self.many}", 200, lambda b: b is None),
            ("git without path", "/v0/git", 400, None),
            ("git on no machine", f"/v0/git?path={self.repo}&machine=mch_zz", 404, not_a_machine),
            ("parameter twice", f"/v0/git?path={self.repo}&path={self.repo}", 400, None),
        ]
        for case, path, status, expected in cases:
            answer = self.get(path)
            self.assertEqual(answer.status, status, f"{case}: {answer.body!r}")
            if callable(expected):
                self.assertTrue(expected(answer.json()), f"{case}: {answer.body!r}")
            elif expected is not None:
                self.assertEqual(answer.json(), expected, case)
        for path in ["/v0/files/view?path=/", "/v0/files/find?folder=/", "/v0/files/obj_file", "/v0/dirs",
                     "/v0/git?path=/", "/v0/blobs/00", "/v0/history/prj_a"]:
            self.assertEqual(curl(self.host.base + path).json(), refusal("invalid or missing token"), path)
            self.assertEqual(curl(self.host.base + path + ("&" if "?" in path else "?") + "token=" + TOKEN).status,
                             200 if "blobs" not in path else 404, path)

    def test_a_large_view_arrives_whole_and_exact(self):
        # More than one piece of the answer's writing, with what must be
        # escaped and characters of several bytes across the pieces' ends.
        line = 'quote " back \\ tab \t bell \x07 é 漢字 🦊 line\n'
        text = line * (3 * 65536 // len(line.encode()) + 7)
        path = os.path.join(self.home, "large.md")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        for route in (f"/v0/files/view?path={path}",):
            answer = self.get(route)
            self.assertEqual(answer.status, 200, route)
            body = answer.json()
            self.assertEqual(body["text"], text, route)
            self.assertEqual(body["hash"], hashlib.sha256(text.encode()).hexdigest(), route)
            self.assertEqual((body["status"], body["media_type"]), ("ok", "markdown"), route)

    def test_served_views_are_kept_as_blobs(self):
        blobs = os.path.join(self.home, f"data-{self.host.port}", "blobs")
        name = lambda text: hashlib.sha256(text.encode()).hexdigest()
        stored = lambda text: os.path.join(blobs, name(text)[:2], name(text))

        def kept(text):
            answer = self.get("/v0/blobs/" + name(text))
            return answer.status, answer.body.decode()

        by_path = os.path.join(self.home, "kept.md")
        with open(by_path, "w") as f:
            f.write("# Kept by its path\n")
        self.assertEqual(kept("# Kept by its path\n")[0], 404)
        self.assertEqual(self.get(f"/v0/files/view?path={by_path}").json()["text"], "# Kept by its path\n")
        self.assertEqual(kept("# Kept by its path\n"), (200, "# Kept by its path\n"), "a view by path")

        card = "# Notes\n"  # the seeded file card's file
        if os.path.exists(stored(card)):
            os.remove(stored(card))
        self.assertEqual(kept(card)[0], 404)
        self.assertEqual(self.get("/v0/files/obj_file").json()["text"], card)
        self.assertEqual(kept(card), (200, card), "a card's view")

        # A view with no text, or of no file, keeps nothing.
        empty = os.path.join(self.home, "empty.md")
        open(empty, "w").close()
        self.assertEqual(self.get(f"/v0/files/view?path={empty}").json()["status"], "ok")
        self.assertEqual(self.get(f"/v0/files/view?path={empty}.gone").json()["status"], "not_found")
        self.assertFalse(os.path.exists(stored("")), "an empty view")

    def test_blob_upload_and_download(self):
        h = self.host
        png = os.path.join(self.home, "dot.png")
        with open(png, "wb") as f:
            f.write(b"\x89PNG not really")
        exact = os.path.join(self.home, "exact.bin")
        with open(exact, "wb") as f:
            f.write(b"\0" * CAP)
        over = os.path.join(self.home, "over.bin")
        with open(over, "wb") as f:
            f.write(b"\0" * (CAP + 1))
        up = lambda body, *args: curl(h.base + "/v0/blobs", "-H", f"authorization: Bearer {TOKEN}",
                                      "--data-binary", "@" + body, *args)
        media = refusal("the request's Content-Type must be the file's media type, like image/png or application/pdf")
        too_big = refusal("the file is larger than the 32 MB this host takes in one upload")
        first = up(png, "-H", "content-type: image/png")
        self.assertEqual(first.status, 200, first.body)
        self.assertEqual(first.json()["media_type"], "image/png")
        self.assertEqual(first.json()["size"], 15)
        cases = [
            ("the same bytes under another type", [png, "-H", "content-type: application/octet-stream"], 200,
             dict(first.json(), media_type="application/octet-stream")),
            ("type with a parameter", [png, "-H", "content-type: text/plain; charset=utf-8"], 400, media),
            ("no type", [png, "-H", "content-type:"], 400, media),
            ("two slashes", [png, "-H", "content-type: a/b/c"], 400, media),
            ("exactly the cap", [exact, "-H", "content-type: application/octet-stream"], 200, None),
            ("over the cap", [over, "-H", "content-type: application/octet-stream"], 413, too_big),
        ]
        for case, args, status, expected in cases:
            answer = up(*args)
            self.assertEqual(answer.status, status, f"{case}: {answer.body[:200]!r}")
            if expected is not None:
                self.assertEqual(answer.json(), expected, case)
        self.assertEqual(curl(h.base + "/v0/blobs", "-H", "content-type: image/png", "--data-binary",
                              "@" + png).json(), refusal("invalid or missing token"))

        # A declared length over the cap is refused before a byte of the body is sent.
        with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
            s.sendall((f"POST /v0/blobs?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n"
                       f"Content-Type: image/png\r\nContent-Length: {CAP + 1}\r\n\r\n").encode())
            reply = s.recv(4096).decode("latin-1")
        self.assertTrue(reply.startswith("HTTP/1.1 413"), reply)
        self.assertIn(json.dumps(too_big, separators=(",", ":")), reply)

        digest = first.json()["hash"]
        get = lambda path: curl(h.base + path, "-H", f"authorization: Bearer {TOKEN}")
        plain = get(f"/v0/blobs/{digest}")
        self.assertEqual((plain.status, plain.body), (200, b"\x89PNG not really"))
        self.assertEqual(plain.headers["content-type"], "application/octet-stream")
        self.assertEqual(plain.headers["cache-control"], "public, max-age=31536000, immutable")
        self.assertEqual(plain.headers["x-content-type-options"], "nosniff")
        self.assertNotIn("content-security-policy", plain.headers)
        named = get(f"/v0/blobs/{digest}?media_type=image/png")
        self.assertEqual(named.headers["content-type"], "image/png")
        self.assertNotIn("content-security-policy", named.headers)
        for active in ["text/html", "image/svg+xml", "application/javascript", "text/xml"]:
            # Query values are read as a form's: "+" is a space, so it travels as %2B.
            page = get(f"/v0/blobs/{digest}?media_type={active.replace('+', '%2B')}")
            self.assertEqual(page.headers["content-type"], active)
            self.assertEqual(page.headers["content-security-policy"], "sandbox allow-scripts", active)
        self.assertEqual(get(f"/v0/blobs/{digest}?media_type=text/html;x").headers["content-type"],
                         "application/octet-stream")
        for case, name, status, expected in [
            ("a letter beyond f", "g" + digest[1:], 400, refusal("not a blob hash")),
            ("not stored", "0" * 64, 404, refusal("no such blob")),
            ("upper case", digest.upper(), 404, refusal("no such blob")),
            ("short", "abc", 404, refusal("no such blob")),
        ]:
            answer = get(f"/v0/blobs/{name}")
            self.assertEqual((answer.status, answer.json()), (status, expected), case)

    def test_history(self):
        get = lambda path, *args: curl(self.host.base + path, "-H", f"authorization: Bearer {TOKEN}", *args)
        page = get("/v0/history/prj_a")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.headers["cache-control"], "no-store")
        self.assertNotIn("content-encoding", page.headers)
        self.assertTrue(page.json()["events"])
        zipped = get("/v0/history/prj_a", "-H", "accept-encoding: gzip")
        self.assertEqual(zipped.headers["content-encoding"], "gzip")
        self.assertEqual(zipped.headers["cache-control"], "no-store")
        self.assertEqual(json.loads(gzip.decompress(zipped.body)), page.json())
        after = get("/v0/history/prj_a?after=2").json()
        self.assertTrue(all(e["seq"] > 2 for e in after["events"]))
        for case, path, expected in [
            ("both", "/v0/history/prj_a?before=5&after=2", refusal("a history read names before or after, not both")),
            ("unknown project", "/v0/history/prj_zz", refusal("this host does not serve project prj_zz")),
        ]:
            answer = get(path)
            self.assertEqual((answer.status, answer.json()), (400, expected), case)
            self.assertEqual(answer.headers.get("cache-control"), None, case)
        for path in ["/v0/history/prj_a?before=x", "/v0/history/prj_a?after=1.5"]:
            self.assertEqual(get(path).status, 400, path)


class BlobBodies(WithNotes):
    """On a host of its own: the empty blob stored here must not meet the kept views' test."""
    PREFIX = "bodies-"

    def test_blob_bodies_arrive_whole(self):
        """Bodies read straight into place and files sent straight from the disk: every byte where it belongs,
        whatever the size and however the body comes."""
        h = self.host
        auth = ["-H", f"authorization: Bearer {TOKEN}"]
        too_big = refusal("the file is larger than the 32 MB this host takes in one upload")

        def sent(data, *args):
            path = os.path.join(self.home, "sent.bin")
            with open(path, "wb") as f:
                f.write(data)
            return curl(h.base + "/v0/blobs", *auth, "-H", "content-type: application/octet-stream",
                        "--data-binary", "@" + path, *args)

        chunked = ["-H", "transfer-encoding: chunked"]
        for case, data, args in [
            ("empty", b"", []),
            ("one byte", b"x", []),
            ("twenty bytes", os.urandom(20), []),
            ("beyond what comes with the headers", os.urandom(200_000), []),
            ("exactly the cap", os.urandom(CAP), []),
            ("chunked, no declared length", os.urandom(100_000), chunked),
        ]:
            digest = hashlib.sha256(data).hexdigest()
            up = sent(data, *args)
            self.assertEqual((up.status, up.json()), (200, {"hash": digest, "media_type": "application/octet-stream",
                                                            "size": len(data)}), case)
            down = curl(h.base + f"/v0/blobs/{digest}", *auth)
            self.assertEqual(down.status, 200, case)
            self.assertEqual(down.headers["content-length"], str(len(data)), case)
            self.assertTrue(down.body == data, f"{case}: the downloaded bytes differ")

        over = sent(b"\0" * (CAP + 1), *chunked)
        self.assertEqual((over.status, over.json()), (413, too_big), "chunked over the cap")

        def exchange(raw):
            """Sends raw bytes, closes the sending side, and reads every answer until the host closes."""
            with socket.create_connection(("127.0.0.1", h.port), timeout=10) as s:
                s.sendall(raw)
                s.shutdown(socket.SHUT_WR)
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
            return [b"HTTP/1.1 " + part for part in reply.split(b"HTTP/1.1 ")[1:]]

        def request(body, length=None, more=""):
            return (f"POST /v0/blobs?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n"
                    f"Content-Type: text/plain\r\nContent-Length: {len(body) if length is None else length}\r\n"
                    f"{more}\r\n").encode() + body

        # Two uploads in one write: the first body ends exactly where the second request begins.
        first, second = b"first body", b"the second body"
        answers = exchange(request(first) + request(second, more="Connection: close\r\n"))
        self.assertEqual(len(answers), 2, answers)
        for answer, body in zip(answers, [first, second]):
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertIn(hashlib.sha256(body).hexdigest().encode(), answer)

        # HEAD answers the length and no body: the next answer on the connection follows the headers at once.
        stored = os.urandom(200_000)
        path = f"/v0/blobs/{hashlib.sha256(stored).hexdigest()}?token={TOKEN}"
        self.assertEqual(sent(stored).status, 200)
        answers = exchange(f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n\r\n"
                           f"GET /v0/blobs/{'0' * 64}?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1:{h.port}\r\n"
                           f"Connection: close\r\n\r\n".encode())
        self.assertEqual(len(answers), 2, answers)
        self.assertTrue(answers[0].startswith(b"HTTP/1.1 200") and answers[0].endswith(b"\r\n\r\n"), answers[0])
        self.assertIn(b"Content-Length: 200000\r\n", answers[0])
        self.assertTrue(answers[1].startswith(b"HTTP/1.1 404"), answers[1])

        # A body cut short of its declared length is refused, and nothing is stored.
        short = b"only part of it"
        answers = exchange(request(short, length=1000))
        self.assertEqual(len(answers), 1, answers)
        self.assertTrue(answers[0].startswith(b"HTTP/1.1 413"), answers[0])
        self.assertIn(json.dumps(too_big, separators=(",", ":")).encode(), answers[0])
        for stored in [short, short + b"\0" * (1000 - len(short))]:
            self.assertEqual(curl(h.base + f"/v0/blobs/{hashlib.sha256(stored).hexdigest()}", *auth).status, 404)

    def test_downloads_their_clients_reset_leave_the_host_serving(self):
        """A reset while the host is sending a blob raises SIGPIPE in the kernel's copy, which must not end
        the host."""
        h = self.host
        data = os.urandom(8 << 20)
        path = os.path.join(self.home, "reset.bin")
        with open(path, "wb") as f:
            f.write(data)
        up = curl(h.base + "/v0/blobs", "-H", f"authorization: Bearer {TOKEN}", "-H",
                  "content-type: application/octet-stream", "--data-binary", "@" + path)
        self.assertEqual(up.status, 200)
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", h.port), timeout=10) as taker:
                taker.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                taker.sendall(f"GET /v0/blobs/{up.json()['hash']}?token={TOKEN} HTTP/1.1\r\n"
                              f"Host: 127.0.0.1:{h.port}\r\n\r\n".encode())
                self.assertTrue(taker.recv(4096).startswith(b"HTTP/1.1 200 "))
                taker.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.assertTrue(host_process.healthy()(h), "no answer after a reset")
        self.assertIsNone(h.process.poll(), "the host ended")

    def test_downloads_at_once_each_get_their_own_blob(self):
        h = self.host
        auth = ["-H", f"authorization: Bearer {TOKEN}"]
        blobs = {}
        for size in [1, 1000, 70_000, 300_000]:
            data = os.urandom(size)
            path = os.path.join(self.home, "at-once.bin")
            with open(path, "wb") as f:
                f.write(data)
            up = curl(h.base + "/v0/blobs", *auth, "-H", "content-type: application/octet-stream",
                      "--data-binary", "@" + path)
            self.assertEqual(up.status, 200)
            blobs[up.json()["hash"]] = data
        # Every blob three times over and one that is not stored, all asked at once.
        asked = [*blobs, *blobs, *blobs, "0" * 64]
        with concurrent.futures.ThreadPoolExecutor(len(asked)) as pool:
            answers = list(pool.map(lambda digest: curl(h.base + f"/v0/blobs/{digest}", *auth), asked))
        for digest, answer in zip(asked, answers):
            if digest in blobs:
                self.assertEqual(answer.status, 200, digest)
                self.assertTrue(answer.body == blobs[digest], f"{digest}: the downloaded bytes differ")
            else:
                self.assertEqual((answer.status, answer.json()), (404, refusal("no such blob")))


class WithoutToken(unittest.TestCase):
    def test_any_token_passes(self):
        home = tempfile.mkdtemp(prefix="open-", dir=WORK)
        host = Host(home)
        try:
            event = {"hello": hello(token="wrong"), "event": {"event": "turn_started"}}
            self.assertEqual(post(host, "/v0/agent/events", event).json(), {"ok": True})
            self.assertEqual(curl(host.base + "/v0/history/prj_b?token=wrong").status, 200)
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
