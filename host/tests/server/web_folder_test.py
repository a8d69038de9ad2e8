#!/usr/bin/python3
"""Drives the real `corvane serve` and the test host over a web folder that
holds what is not a file to serve: FIFOs, a socket, a device, a link to a
device, a folder where index.html should be, a large sparse file. The host
answers each at once as no file there, sends a large file whole without
holding it, and keeps answering everything else and stops on SIGTERM while
clients ask for such paths. Every wait is bounded; every host is stopped by
the test.

    web_folder_test.py CORVANE TEST_HOST
"""
import http.client
import os
import shutil
import signal
import socket
import stat
import sys
import tempfile
import time
import unittest

from host_process import ended, memory_kib
from serve_test import CORVANE, TEST_HOST, WORK, Host

CLIENT = b"<!doctype html><title>client</title>"
APP_JS = b"export const answer = 42;\n"
WAIT = 5
GIB = 1 << 30


class Answer:
    def __init__(self, status, headers, body, length):
        self.status, self.headers, self.body, self.length = status, headers, body, length


def answer_to(connection, deadline, keep=1 << 20):
    """The answer to the request sent on `connection`, whole by `deadline`
    (of time.monotonic): the status, the headers, the first `keep` bytes of
    the body and its whole length, read in pieces and never held whole. None
    when no whole answer came in time."""
    try:
        connection.sock.settimeout(max(deadline - time.monotonic(), 0.001))
        response = connection.getresponse()
        body, length = b"", 0
        view = memoryview(bytearray(1 << 20))
        while True:
            connection.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            got = response.readinto(view)
            if not got:
                break
            if len(body) < keep:
                body += bytes(view[:min(got, keep - len(body))])
            length += got
        return Answer(response.status, {k.lower(): v for k, v in response.getheaders()}, body, length)
    except (OSError, http.client.HTTPException):
        return None


def ask(host, path, method="GET", connection=None):
    """Sends one request, on `connection` or a fresh one; the connection."""
    connection = connection or http.client.HTTPConnection("127.0.0.1", host.port, timeout=WAIT)
    connection.request(method, path)
    return connection


def get(host, path, method="GET", timeout=WAIT, keep=1 << 20, connection=None):
    """One request on `connection` (a fresh one, closed after, when none),
    answered whole within `timeout` seconds (see `answer_to`)."""
    deadline = time.monotonic() + timeout
    try:
        asked = ask(host, path, method, connection)
    except OSError:
        return None
    try:
        return answer_to(asked, deadline, keep)
    finally:
        if connection is None:
            asked.close()


def web_folder(home):
    web = os.path.join(home, "web")
    os.makedirs(os.path.join(web, "assets"))
    with open(os.path.join(web, "index.html"), "wb") as f:
        f.write(CLIENT)
    with open(os.path.join(web, "assets", "app.js"), "wb") as f:
        f.write(APP_JS)
    return web


def make_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)


def make_device(path):
    """A character device like /dev/zero at `path`; false where this user may not make one."""
    try:
        os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 5))
        return True
    except OSError:
        return False


def ends_on_sigterm(test, host):
    """SIGTERM ends the host, with status 0, within the bound."""
    started = time.monotonic()
    host.process.send_signal(signal.SIGTERM)
    try:
        status = host.process.wait(timeout=WAIT)
    except Exception:
        test.fail(f"the host did not end within {WAIT} s of SIGTERM")
    test.assertEqual(status, 0)
    test.assertLess(time.monotonic() - started, WAIT)


class NoFileThere(unittest.TestCase):
    """What is not a regular file at a client path counts as no file: the
    client's index.html answers it."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="no-file-", dir=WORK)
        web = web_folder(cls.home)
        assets = os.path.join(web, "assets")
        os.mkfifo(os.path.join(assets, "pipe.js"))
        make_socket(os.path.join(assets, "socket.js"))
        cls.device = make_device(os.path.join(assets, "zero.js"))
        os.symlink("/dev/zero", os.path.join(assets, "zero-link.js"))
        os.makedirs(os.path.join(web, "inner"))
        os.mkfifo(os.path.join(web, "inner", "index.html"))
        cls.host = Host(CORVANE, cls.home, web_dir=web)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop(within=WAIT)

    def test_each_answers_the_client(self):
        cases = [
            # (path, status, body)
            ("/assets/pipe.js", 200, CLIENT),
            ("/assets/socket.js", 200, CLIENT),
            ("/inner/", 200, CLIENT),
            ("/inner/index.html", 200, CLIENT),
            # A link that leads outside the folder is refused, whatever it names.
            ("/assets/zero-link.js", 403, None),
            ("/assets/app.js", 200, APP_JS),
        ]
        if self.device:
            cases.append(("/assets/zero.js", 200, CLIENT))
        for path, status, body in cases:
            with self.subTest(path=path):
                answer = get(self.host, path)
                self.assertIsNotNone(answer, "no answer in time")
                self.assertEqual(answer.status, status)
                if body is not None:
                    self.assertEqual(answer.body, body)
                    self.assertEqual(answer.headers["content-length"], str(len(body)))


class NoIndex(unittest.TestCase):
    """Where index.html is no regular file, the paths of the client answer as
    a host without a web client does: its own, or the page the program that
    runs the host gave it."""

    def kinds(self, index):
        def folder():
            os.makedirs(index)

        def device():
            if not make_device(index):
                self.skipTest("this user may not make a device")

        return [
            ("a FIFO", lambda: os.mkfifo(index)),
            ("a socket", lambda: make_socket(index)),
            ("a device", device),
            ("a folder", folder),
            ("missing", lambda: None),
        ]

    def replace(self, index, make):
        if os.path.isdir(index) and not os.path.islink(index):
            shutil.rmtree(index)
        elif os.path.lexists(index):
            os.remove(index)
        make()

    def test_the_host_answers_as_without_a_web_client(self):
        home = tempfile.mkdtemp(prefix="no-index-", dir=WORK)
        web = web_folder(home)
        index = os.path.join(web, "index.html")
        host = Host(CORVANE, home, web_dir=web)
        self.addCleanup(ended, host)
        for kind, make in self.kinds(index):
            with self.subTest(kind):
                self.replace(index, make)
                page = get(host, "/")
                self.assertIsNotNone(page, "no answer in time")
                self.assertEqual((page.status, page.headers.get("content-type")),
                                 (200, "text/plain; charset=utf-8"))
                self.assertIn(b"no web client is configured", page.body)
                for path in ("/canvas/prj_1", "/inner/"):
                    route = get(host, path)
                    self.assertIsNotNone(route, "no answer in time")
                    self.assertEqual((route.status, route.body), (404, b""))
                self.assertEqual(get(host, "/assets/app.js").body, APP_JS)
        # A link to a device outside the folder is refused as any link that leads outside.
        self.replace(index, lambda: os.symlink("/dev/zero", index))
        for path in ("/", "/canvas/prj_1"):
            with self.subTest("a link to /dev/zero", path=path):
                answer = get(host, path)
                self.assertIsNotNone(answer, "no answer in time")
                self.assertEqual(answer.status, 403)
        self.assertEqual(host.stop(within=WAIT), 0)

    def test_a_page_of_the_programs_own_answers_on_every_path(self):
        home = tempfile.mkdtemp(prefix="own-page-", dir=WORK)
        web = web_folder(home)
        os.remove(os.path.join(web, "index.html"))
        os.mkfifo(os.path.join(web, "index.html"))
        host = Host(TEST_HOST, home, web_dir=web, args=["--no-client-page", "the program's own page"])
        self.addCleanup(ended, host)
        for path, status in (("/", 200), ("/canvas/prj_1", 404)):
            with self.subTest(path=path):
                answer = get(host, path)
                self.assertIsNotNone(answer, "no answer in time")
                self.assertEqual((answer.status, answer.body), (status, b"the program's own page"))
        self.assertEqual(host.stop(within=WAIT), 0)


class FifosHoldNothingUp(unittest.TestCase):
    def test_the_host_answers_and_stops_while_clients_ask_for_fifos(self):
        """A FIFO as index.html and as another client file, which nobody
        writes: 64 clients asking for client paths at once hold up neither
        the rest of the host nor its stop."""
        home = tempfile.mkdtemp(prefix="fifos-", dir=WORK)
        web = web_folder(home)
        os.remove(os.path.join(web, "index.html"))
        os.mkfifo(os.path.join(web, "index.html"))
        os.mkfifo(os.path.join(web, "assets", "pipe.js"))
        host = Host(CORVANE, home, web_dir=web)
        self.addCleanup(ended, host)
        paths = [f"/canvas/prj_{i}" if i % 2 else "/assets/pipe.js" for i in range(64)]
        # Each sent before the host is asked for anything else, and read after.
        asked = [ask(host, path) for path in paths]
        for path, want in (("/healthz", b'{"protocol_version":"0","projects":[]}'), ("/assets/app.js", APP_JS),
                           ("/v0/connect", None)):
            with self.subTest(path=path):
                answer = get(host, path, timeout=2)
                self.assertIsNotNone(answer, "no answer within 2 s")
                self.assertEqual(answer.status, 200)
                if want is not None:
                    self.assertEqual(answer.body, want)
        deadline = time.monotonic() + WAIT
        answers = [answer_to(connection, deadline) for connection in asked]
        for connection in asked:
            connection.close()
        self.assertEqual([(a.status, a.body) if a else None for a in answers], [(404, b"")] * len(paths))
        ends_on_sigterm(self, host)


class LargeFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="large-", dir=WORK)
        web = web_folder(cls.home)
        with open(os.path.join(web, "sparse.bin"), "wb") as f:
            f.truncate(GIB)
        # Bytes that differ at every offset, over several pieces and a piece's part.
        cls.pattern = bytes((i * 7 + i // 251) % 256 for i in range(3 * (1 << 20) + 17))
        with open(os.path.join(web, "pattern.bin"), "wb") as f:
            f.write(cls.pattern)
        cls.host = Host(CORVANE, cls.home, web_dir=web)

    @classmethod
    def tearDownClass(cls):
        ended(cls.host)

    def test_a_sparse_file_of_a_gib_is_sent_whole_without_being_held(self):
        pid = self.host.process.pid
        head = get(self.host, "/sparse.bin", method="HEAD")
        self.assertEqual((head.status, head.headers["content-length"], head.length), (200, str(GIB), 0))
        # The peak is counted from now on.
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        before = memory_kib(pid, "VmHWM")
        answer = get(self.host, "/sparse.bin", timeout=60, keep=4096)
        self.assertIsNotNone(answer, "no whole answer within 60 s")
        self.assertEqual((answer.status, answer.headers["content-length"], answer.length), (200, str(GIB), GIB))
        self.assertEqual(answer.headers["content-type"], "application/octet-stream")
        self.assertEqual(answer.body, bytes(4096))
        grown = (memory_kib(pid, "VmHWM") - before) / 1024
        print(f"\nthe host's peak memory grew by {grown:.1f} MiB for a GET of 1 GiB", file=sys.stderr)
        self.assertLessEqual(grown, 64)

    def test_a_file_of_several_pieces_arrives_as_it_is_and_the_connection_goes_on(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=WAIT)
        self.addCleanup(connection.close)
        answer = get(self.host, "/pattern.bin", keep=len(self.pattern) + 1, connection=connection)
        self.assertEqual((answer.status, answer.headers["content-length"]), (200, str(len(self.pattern))))
        self.assertTrue(answer.body == self.pattern, "the bytes differ from the file's")
        after = get(self.host, "/assets/app.js", connection=connection)
        self.assertEqual((after.status, after.body), (200, APP_JS))

    def test_a_client_that_takes_nothing_holds_up_no_stop(self):
        home = tempfile.mkdtemp(prefix="large-stop-", dir=WORK)
        web = web_folder(home)
        with open(os.path.join(web, "sparse.bin"), "wb") as f:
            f.truncate(GIB)
        host = Host(CORVANE, home, web_dir=web)
        self.addCleanup(ended, host)
        with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as taker:
            taker.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            taker.sendall(f"GET /sparse.bin HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
            self.assertTrue(taker.recv(4096).startswith(b"HTTP/1.1 200 "))
            ends_on_sigterm(self, host)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
