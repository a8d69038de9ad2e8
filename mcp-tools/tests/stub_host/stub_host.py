#!/usr/bin/python3
"""A scriptable stand-in for the host's agent API on loopback, for the tests of
everything on the agent side (the host client and its outbox, the tools, the
hooks, the runtime adapters). Python's standard library only.

Usage: stub_host.py [--token TOKEN] [--duplicates accept|refuse] [--lifetime SECONDS] [--tls DIR]

It listens on two free loopback ports and prints one line once both listen:

    ports API CONTROL

then serves until it is ended (SIGTERM) or --lifetime seconds have passed
(default 300). Point the client at http://127.0.0.1:API; script the stub and
read what it saw through http://127.0.0.1:CONTROL. C++ tests use
stub_host.hpp beside this file.

With --tls, the API port speaks https: the stub makes a certificate
authority (DIR/ca.pem) with the openssl program and serves a certificate it
signed for the name "localhost" only. A client that trusts DIR/ca.pem
reaches it at https://localhost:API.

The API port answers the agent routes as the host does, keeping what it is
sent in memory:
  POST /v0/agent/events, /v0/agent/ops   applied once per "batch": a repeat of
        an applied batch is answered {"ok": true} (--duplicates accept, the
        default) or refused 400 {"error": "batch B is already recorded"}
        (--duplicates refuse); a request without a batch is always applied
  POST /v0/agent/commands                {"ok": true}
  POST /v0/agent/ask                     {"object": the request's object}; with
        "answer_asks" configured, the question is answered by it
  GET  /v0/agent/ask/{object}/answer?timeout_ms=&session=&token=
        holds the request until the object has an answer (POST /answers) or
        timeout_ms passed, looking every 50 ms; 404 for an object never asked
        nor answered
  POST /v0/agent/read                    the view given to POST /read, else an
        empty view of the envelope's project
  POST /v0/agent/blobs                   {"hash", "media_type", "size"} of the
        text or of the file at the path
  POST /v0/agent/intents/claim           the next batch given to POST /intents,
        else null
  POST /v0/agent/intents/ack             {"delivered": 0}
  With a token configured, a request whose envelope token, bearer header and
  query token all differ from it is refused 401 {"error": "invalid or missing
  token"}. Anything else is 404.

Control port (JSON bodies; every answer is JSON):
  GET  /seen        every request the API port took, in arrival order: method,
                    path, query (decoded), raw_query, headers (content-type,
                    authorization, expect), text (the body as sent), body (the
                    body parsed, or null), peer (the client's port, which
                    tells connections apart), sni (the server name the TLS
                    client sent, or null), then once settled: outcome
                    ("answered", "dropped" or "pending"), status, applied
  GET  /applied     what was applied, in order: route, batch, session, runtime,
                    project, token, body
  POST /rules       appends rules (a JSON list); each request takes the first
                    rule that matches and has uses left:
                      {"path": "/v0/agent/events" (exact, or a prefix ending in
                       "*"), "method": "POST" (default: any), "times": 2
                       (default: every time), "delay_ms": 800 (answer slowly),
                       "status": 503 with "json": {...} or "body": "text"
                       (answer that instead; nothing is applied),
                       "drop": "before" (close the connection unanswered) or
                       "after" (apply as usual, then close unanswered)}
  POST /config      {"token": "..." or null, "duplicates": "accept"|"refuse",
                     "answer_asks": null or {"option", "chose", "text",
                     "after_ms": 0}: every question asked from then on is
                     answered so, after_ms after it was asked}
  POST /answers     {"object", "option", "chose", "text"}: the object's answer
  POST /intents     an IntentBatch, handed out by the next claim
  POST /read        the AgentReadView every read answers
  POST /down        closes the API port and every connection on it (a client
                    then finds nothing listening)
  POST /up          listens on the same API port again
  POST /reset       forgets rules, requests, applied batches, answers, intents
                    and the read view (the configuration stays)
"""
import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qsl, urlsplit

lock = threading.Lock()
state = {}
config = {"token": None, "duplicates": "accept", "answer_asks": None}
tls = None  # the API port's TLS context, with --tls


def reset():
    state.update(rules=[], seen=[], applied=[], batches=set(), answers={}, asked=set(), intents=[], read=None)


reset()


def body_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def matching_rule(method, path):
    for rule in state["rules"]:
        if rule.get("times") is not None and rule["times"] <= 0:
            continue
        if rule.get("method") not in (None, method):
            continue
        want = rule.get("path", "*")
        if want.endswith("*") and path.startswith(want[:-1]) or want == path:
            if rule.get("times") is not None:
                rule["times"] -= 1
            return dict(rule)
    return None


def allowed(hello, headers, query):
    token = config["token"]
    if token is None:
        return True
    offered = [
        (hello or {}).get("token"),
        query.get("token"),
        (headers.get("authorization") or "")[len("Bearer "):] if (headers.get("authorization") or "").startswith("Bearer ") else None,
    ]
    return token in offered


def refusal(status, sentence):
    return status, json.dumps({"error": sentence})


def applied(route, body, seen):
    seen["applied"] = True
    hello = body.get("hello") or {}
    state["applied"].append({
        "route": route, "batch": body.get("batch"), "session": hello.get("session"),
        "runtime": hello.get("runtime"), "project": hello.get("project"), "token": hello.get("token"),
        "body": body,
    })


def batch_route(route, body, seen):
    """Applies a request that may carry a batch id, once per batch."""
    batch = body.get("batch")
    with lock:
        if batch is not None and batch in state["batches"]:
            if config["duplicates"] == "refuse":
                return refusal(400, f"batch {batch} is already recorded")
            return 200, '{"ok":true}'
        if batch is not None:
            state["batches"].add(batch)
        applied(route, body, seen)
    return 200, '{"ok":true}'


def wait_for_answer(obj, query):
    try:
        timeout_ms = min(int(query.get("timeout_ms", "0")), 600000)
    except ValueError:
        return refusal(400, "timeout_ms is not a number")
    deadline = time.monotonic() + timeout_ms / 1000
    while True:
        with lock:
            known = obj in state["asked"] or obj in state["answers"]
            answer = state["answers"].get(obj)
        if not known:
            return refusal(404, f"{obj} is not a question object")
        if answer is not None and time.monotonic() >= answer.get("at", 0):
            return 200, json.dumps({"object": obj, "answered": True, "option": answer.get("option"),
                                    "chose": answer.get("chose"), "text": answer.get("text")})
        if time.monotonic() >= deadline:
            return 200, json.dumps({"object": obj, "answered": False, "option": None, "chose": None, "text": None})
        time.sleep(0.05)


def blob(body):
    source = body.get("source") or {}
    if source.get("source") == "text":
        data = source.get("text", "").encode()
    else:
        try:
            with open(source.get("path", ""), "rb") as f:
                data = f.read()
        except OSError as e:
            return refusal(400, f"{source.get('path')}: {e.strerror}")
    return 200, json.dumps({"hash": hashlib.sha256(data).hexdigest(), "media_type": body.get("media_type"),
                            "size": len(data)})


def host_answer(method, path, query, body, seen):
    """What the host would answer, with its side effects applied."""
    if method == "GET" and path.startswith("/v0/agent/ask/") and path.endswith("/answer"):
        return wait_for_answer(path[len("/v0/agent/ask/"):-len("/answer")], query)
    if method != "POST" or not isinstance(body, dict):
        return refusal(404, "no such route")
    if path in ("/v0/agent/events", "/v0/agent/ops"):
        return batch_route(path, body, seen)
    with lock:
        if path == "/v0/agent/commands":
            applied(path, body, seen)
            return 200, '{"ok":true}'
        if path == "/v0/agent/ask":
            applied(path, body, seen)
            state["asked"].add(body.get("object"))
            if config["answer_asks"] is not None:
                answer = dict(config["answer_asks"], object=body.get("object"))
                answer["at"] = time.monotonic() + answer.pop("after_ms", 0) / 1000
                state["answers"][body.get("object")] = answer
            return 200, json.dumps({"object": body.get("object")})
        if path == "/v0/agent/read":
            project = (body.get("hello") or {}).get("project") or "prj_stub"
            view = state["read"] or {"project": project, "objects": [], "relations": [], "ink": [],
                                     "awaiting_input": [], "pending_intents": 0}
            return 200, json.dumps(view)
        if path == "/v0/agent/intents/claim":
            if not state["intents"]:
                return 200, "null"
            return 200, json.dumps(state["intents"].pop(0))
        if path == "/v0/agent/intents/ack":
            applied(path, body, seen)
            return 200, '{"delivered":0}'
    if path == "/v0/agent/blobs":
        return blob(body)
    return refusal(404, "no such route")


class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    open_connections = set()

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with lock:
            Api.open_connections.add(self.connection)

    def finish(self):
        with lock:
            Api.open_connections.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        text = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        parts = urlsplit(self.path)
        query = dict(parse_qsl(parts.query, keep_blank_values=True))
        body = body_json(text)
        headers = {k: self.headers.get(k) for k in ("content-type", "authorization", "expect")}
        seen = {"method": self.command, "path": parts.path, "query": query, "raw_query": parts.query,
                "headers": headers, "text": text, "body": body, "peer": self.client_address[1],
                "sni": getattr(self.connection, "server_name_sent", None), "outcome": "pending",
                "status": None, "applied": False}
        with lock:
            state["seen"].append(seen)
            rule = matching_rule(self.command, parts.path) or {}
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000)
        if rule.get("drop") == "before":
            return self.dropped(seen)
        if "status" in rule:
            answer = rule["status"], json.dumps(rule["json"]) if "json" in rule else rule.get("body", "")
        elif not allowed(body.get("hello") if isinstance(body, dict) else None, headers, query):
            answer = refusal(401, "invalid or missing token")
        else:
            answer = host_answer(self.command, parts.path, query, body, seen)
        if rule.get("drop") == "after":
            return self.dropped(seen)
        status, reply = answer
        data = reply.encode()
        try:
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:  # the client is gone
            self.close_connection = True
            return
        with lock:
            seen.update(outcome="answered", status=status)

    def dropped(self, seen):
        with lock:
            seen["outcome"] = "dropped"
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    """The API port over TLS: each connection's handshake is made on its own
    thread, so a client that never finishes one holds up no other."""

    def finish_request(self, request, client_address):
        try:
            request = tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def make_certificates(folder):
    """A certificate authority and a certificate it signed for "localhost"."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=corvane test authority", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "host.key", "-out", "host.csr")
    with open(os.path.join(folder, "host.ext"), "w") as f:
        f.write("subjectAltName = DNS:localhost\nbasicConstraints = CA:FALSE\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "host.ext", "-out", "host.pem")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "host.pem"), os.path.join(folder, "host.key"))

    def remember_name(connection, name, _context):
        connection.server_name_sent = name

    context.sni_callback = remember_name
    return context


class Listener:
    """The API port, which can be closed and opened again on the same number."""

    def __init__(self):
        self.kind = TlsServer if tls is not None else Server
        self.server = self.kind(("127.0.0.1", 0), Api)
        self.port = self.server.server_address[1]
        self.start()

    def start(self):
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def down(self):
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        with lock:
            connections = list(Api.open_connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def up(self):
        if self.server is not None:
            return
        for _ in range(100):
            try:
                self.server = self.kind(("127.0.0.1", self.port), Api)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise OSError(f"port {self.port} could not be taken again")
        self.start()


listener = None


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            if self.path == "/seen":
                return self.reply(state["seen"])
            if self.path == "/applied":
                return self.reply(state["applied"])
        self.reply({"error": "no such control"}, 404)

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        value = body_json(self.rfile.read(length).decode()) if length else None
        if self.path == "/down":
            listener.down()
        elif self.path == "/up":
            listener.up()
        else:
            with lock:
                if self.path == "/rules":
                    state["rules"].extend(value or [])
                elif self.path == "/config":
                    config.update(value or {})
                elif self.path == "/answers":
                    state["answers"][value["object"]] = value
                elif self.path == "/intents":
                    state["intents"].append(value)
                elif self.path == "/read":
                    state["read"] = value
                elif self.path == "/reset":
                    reset()
                else:
                    return self.reply({"error": "no such control"}, 404)
        self.reply({"ok": True})


def main():
    global listener
    parser = argparse.ArgumentParser()
    parser.add_argument("--token")
    parser.add_argument("--duplicates", choices=("accept", "refuse"), default="accept")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--tls")
    args = parser.parse_args()
    config.update(token=args.token, duplicates=args.duplicates)
    global tls
    if args.tls:
        tls = make_certificates(args.tls)
    listener = Listener()
    control = Server(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(f"ports {listener.port} {control.server_address[1]}", flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
