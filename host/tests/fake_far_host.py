"""A fake far host on loopback for the move-project client's tests.

Usage: fake_far_host.py PAGES_DIR

Prints "port N" once it listens, then one JSON line per request it was
sent (method, path, authorization, content type, expect, body and its
SHA-256), and serves until it is ended or for at most 120 seconds.

The first path segment picks how it answers; the rest is the real path:
  /ok/...             depart: {"departing": true}; batches: a log of 450
                      empty batches, paged by after and limit; arrive: every
                      batch id of the arrival as applied; blobs: 201
  /file/...           batches: the text of PAGES_DIR/<project>.json
  /status-<code>-<body>/...
                      that status, with the body "json" ({"error": "the
                      project is busy"}), "html", "plain" or "empty"
  /empty/..., /object/..., /trailing/..., /array/...
                      200 with no body, "{}", "{} x" or "[1, 2]"
  /late/...           the /ok answer after one second
  /slow/...           200 and headers at once, then a body of 400 bytes, one
                      byte every half second
  /never/...          reads the request and never answers
  /redirect/...       302 to the same path under /ok
"""
import hashlib
import http.server
import json
import os
import socketserver
import sys
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

PAGES_DIR = sys.argv[1] if len(sys.argv) > 1 else "."
TOTAL_BATCHES = 450
print_lock = threading.Lock()


def record(handler, body):
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    line = json.dumps(
        {
            "method": handler.command,
            "path": handler.path,
            "authorization": handler.headers.get("authorization"),
            "content_type": handler.headers.get("content-type"),
            "expect": handler.headers.get("expect"),
            "body": text,
            "sha256": hashlib.sha256(body).hexdigest(),
        }
    )
    with print_lock:
        print(line, flush=True)


class FarHost(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.handle_any(self.rfile.read(length))

    def handle_any(self, body):
        record(self, body)
        url = urlsplit(self.path)
        parts = url.path.split("/")
        mode, rest = parts[1], "/" + "/".join(parts[2:])
        if mode.startswith("status-"):
            _, code, kind = mode.split("-")
            text, media = {
                "json": ('{"error": "the project is busy"}', "application/json"),
                "html": ("<html><body>Bad gateway</body></html>", "text/html"),
                "plain": ("no such project", "text/plain"),
                "empty": ("", "text/plain"),
            }[kind]
            return self.answer(int(code), text, media)
        if mode in ("empty", "object", "trailing", "array"):
            return self.answer(200, {"empty": "", "object": "{}", "trailing": "{} x", "array": "[1, 2]"}[mode])
        if mode == "never":
            time.sleep(60)
            return
        if mode == "slow":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", "400")
            self.end_headers()
            for _ in range(400):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.5)
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("location", "/ok" + rest)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        if mode == "late":
            time.sleep(1)
        return self.normal(mode, rest, parse_qs(url.query), body)

    def normal(self, mode, path, query, body):
        pieces = path.strip("/").split("/")
        if pieces == ["v0", "blobs"]:
            return self.answer(201, '{"stored": true}')
        if len(pieces) != 4 or pieces[:2] != ["v0", "projects"]:
            return self.answer(404, '{"error": "no such route"}')
        project, verb = unquote(pieces[2]), pieces[3]
        if verb == "depart":
            return self.answer(200, '{"departing": true}')
        if verb == "arrive":
            arrival = json.loads(body)
            applied = [batch["batch"] for batch in arrival["batches"]]
            return self.answer(200, json.dumps({"applied": applied, "delivered": []}))
        if verb == "batches" and mode == "file":
            with open(os.path.join(PAGES_DIR, project + ".json"), "rb") as page:
                return self.answer(200, page.read())
        if verb == "batches":
            after, limit = int(query["after"][0]), int(query["limit"][0])
            end = min(after + limit, TOTAL_BATCHES)
            batches = [{"batch": f"bch_{n:06d}", "events": []} for n in range(after, end)]
            return self.answer(200, json.dumps({"batches": batches, "more": end < TOTAL_BATCHES, "after": end}))
        return self.answer(404, '{"error": "no such route"}')


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (the time limits) are expected


def main():
    server = Server(("127.0.0.1", 0), FarHost)
    threading.Timer(120, lambda: threading.Thread(target=server.shutdown).start()).start()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
