"""A fake ES-module registry on loopback for the host core's tests.

Prints "port N" once it listens, then serves until it is ended or for at
most 120 seconds. With --tls CERT KEY it speaks https with that certificate.

Addresses (the query is ignored unless named):
  /esm/<name>          a module whose x-esm-path names <name> at version 2.1.0
  /plain/<name>        a module without x-esm-path
  /header/<case>       x-esm-path with a tab, a byte outside ASCII, or blank
  /app                 imports a registry path, a relative module and a bare one
  /cycle/a.mjs, /cycle/b.mjs    import each other
  /chain/<last>/<n>    imports /chain/<last>/<n+1> until n == last
  /hop/<n>             redirects to /hop/<n-1>; /hop/0 is a module
  /away                redirects to another loopback origin
  /status/<code>       answers that status
  /slow                answers after 10 seconds
  /big/<bytes>         a module of that many bytes
  /latin1              a body that is not UTF-8
  /short               announces more bytes than it sends
"""
import http.server
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import urlsplit


def module(handler, body, headers=()):
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(200)
    handler.send_header("content-type", "text/javascript; charset=utf-8")
    handler.send_header("content-length", str(len(data)))
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.write(data)


class Registry(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, where):
        self.send_response(302)
        self.send_header("location", where)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_GET(self):
        path = urlsplit(self.path).path
        parts = path.strip("/").split("/")
        head = parts[0]
        if head == "esm":
            name = "/".join(parts[1:])
            return module(self, f"export default {name!r};", [("x-esm-path", f"/{name}@2.1.0/es2020/{name}.mjs")])
        if head == "plain":
            return module(self, "export default 1;")
        if head == "app":
            return module(
                self,
                'import { h } from "/app@2.1.0/es2020/h.mjs";\nimport util from "./util.mjs";\n'
                'export * from "dep";\nexport default h(util);\n',
                [("x-esm-path", "/app@2.1.0/es2020/app.mjs")],
            )
        if path == "/app@2.1.0/es2020/h.mjs":
            return module(self, "export const h = (x) => x;")
        if path == "/util.mjs":
            return module(self, "export default 'util';")
        if head == "dep":
            return module(self, "export const dep = 1;", [("X-Esm-Path", "/dep@0.3.0/es2020/dep.mjs")])
        if head == "below-missing":
            return module(self, 'import "./nothing.mjs";')
        if head == "cycle":
            other = "b" if parts[1] == "a.mjs" else "a"
            return module(self, f'import "./{other}.mjs";\nexport const {parts[1][0]} = 1;')
        if head == "chain":
            last, n = int(parts[1]), int(parts[2])
            return module(self, "export {};" if n >= last else f'import "/chain/{last}/{n + 1}";')
        if head == "hop":
            n = int(parts[1])
            return module(self, "export default 0;") if n == 0 else self.redirect(f"/hop/{n - 1}")
        if head == "away":
            port = self.server.server_address[1]
            return self.redirect(f"http://127.0.0.2:{port}/plain/x")
        if head == "status":
            code = int(parts[1])
            body = b"refused"
            self.send_response(code)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if head == "slow":
            time.sleep(10)
            return module(self, "export {};")
        if head == "big":
            return module(self, b"/" * 2 + b" " * (int(parts[1]) - 2))
        if head == "latin1":
            return module(self, b"export default 'caf\xe9';")
        if head == "short":
            self.send_response(200)
            self.send_header("content-length", "1000")
            self.end_headers()
            self.wfile.write(b"export {};")
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(404)
        self.send_header("content-length", "0")
        self.end_headers()


class RawHeaders(Registry):
    """Writes the /header cases' x-esm-path as raw bytes."""

    def do_GET(self):
        path = urlsplit(self.path).path
        parts = path.strip("/").split("/")
        if parts[0] != "header":
            return super().do_GET()
        value = {"tab": b"/tab@1.0.0/\tx.mjs", "latin": b"/caf\xe9@1.0.0/x.mjs", "blank": b"  "}[parts[1]]
        body = b"export {};"
        self.wfile.write(
            b"HTTP/1.1 200 OK\r\nx-esm-path: " + value + b"\r\ncontent-length: " + str(len(body)).encode()
            + b"\r\n\r\n" + body
        )


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (the size and time limits) are expected


def main():
    server = Server(("127.0.0.1", 0), RawHeaders)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(120, lambda: threading.Thread(target=server.shutdown).start()).start()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
