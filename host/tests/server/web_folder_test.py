#!/usr/bin/python3
"""Drives the real `corvane serve` and the test host over a web folder that
holds what is not a file to serve: FIFOs, a socket, a device, a link to a
device, a folder where index.html should be, a large sparse file, links that
stay inside and links that lead out, and folders and files swapped with a
link out while they are asked for. The host answers each at once as no file
there, follows only the links that stay inside, never serves what lies
outside, sends a large file whole without holding it, and keeps answering
everything else and stops on SIGTERM while clients ask for such paths. The
folder's files are looked for in each way the system may leave the host
(`confined.py`). Every wait is bounded; every host is stopped by the test.

    web_folder_test.py CORVANE TEST_HOST
"""
import ctypes
import http.client
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from host_process import ended, memory_kib
from serve_test import CORVANE, TEST_HOST, WORK, Host

CLIENT = b"<!doctype html><title>client</title>"
APP_JS = b"export const answer = 42;\n"
WAIT = 5
GIB = 1 << 30
SECRET = b"the bytes of a file outside the web folder"
REFUSED = b"this path leads outside the web client's files\n"
CONFINED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "confined.py")
# The ways a host may find the folder's files, by what the system leaves it:
# (name, the confinement it runs in).
WAYS = [
    ("the kernel's resolution", []),
    ("a kernel without openat2", ["--refuse-openat2", "ENOSYS"]),
    ("a sandbox that refuses openat2, without /proc/self/fd",
     ["--refuse-openat2", "EPERM", "--without-own-descriptors"]),
]
LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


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


def write_files(root, files):
    """Writes each of `files` (a path below `root`: its bytes), with the folders it lies in."""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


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


def exchange(a, b):
    """Swaps the entries at `a` and `b` in one step."""
    if LIBC.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), a)


def host_in(test, way, home, web):
    """`corvane serve` over `web`, run as `way` says (see WAYS); the test is
    skipped where that confinement cannot be had here."""
    name, confinement = way
    prefix = [sys.executable, CONFINED, *confinement, "--"] if confinement else []
    if prefix:
        probe = subprocess.run(prefix + ["/bin/true"], capture_output=True, text=True, timeout=WAIT)
        if probe.returncode != 0:
            test.skipTest(f"{name}: {probe.stderr.strip()}")
    host = Host(CORVANE, home, web_dir=web, prefix=prefix)
    test.addCleanup(ended, host)
    return host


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


class Links(unittest.TestCase):
    """A link in the web folder is followed where its own words keep it
    inside: a relative target that never climbs above the folder. One that
    leads out, by an absolute target or by climbing above the folder, is
    refused with 403 wherever it would end; one that leads to nothing inside,
    or to what is no regular file, counts as no file. So in every way the
    host may find the folder's files."""

    DOCS = b"<!doctype html><title>docs</title>"

    def linked_web_folder(self, home):
        web = web_folder(home)
        outside = os.path.join(home, "outside")
        write_files(home, {"outside/secret.txt": SECRET, "web/docs/index.html": self.DOCS})
        assets = os.path.join(web, "assets")
        os.mkfifo(os.path.join(assets, "pipe.js"))
        make_socket(os.path.join(assets, "socket.js"))
        self.device = make_device(os.path.join(assets, "zero.js"))
        for name, target in [
            ("assets/alias.js", "app.js"),
            ("chain.js", "assets/alias.js"),
            ("assets/up.html", "../index.html"),
            ("inner", "assets"),
            ("manual", "docs"),
            ("absolute.js", os.path.join(assets, "app.js")),
            ("around.js", "../web/assets/app.js"),
            ("out.txt", "../outside/secret.txt"),
            ("out-absolute.txt", os.path.join(outside, "secret.txt")),
            ("out-folder", "../outside"),
            ("out-nowhere.txt", "/nothing/here"),
            ("dangling.js", "missing.js"),
            ("loop.js", "loop.js"),
            ("assets/pipe-link.js", "pipe.js"),
        ]:
            os.symlink(target, os.path.join(web, name))
        return web

    def test_only_links_that_stay_inside_are_followed(self):
        javascript, html = "text/javascript; charset=utf-8", "text/html; charset=utf-8"
        cases = [
            # (path, status, body, content type or None)
            ("/assets/alias.js", 200, APP_JS, javascript),
            ("/chain.js", 200, APP_JS, javascript),
            ("/assets/up.html", 200, CLIENT, html),
            ("/inner/app.js", 200, APP_JS, javascript),
            ("/manual/", 200, self.DOCS, html),
            ("/manual/index.html", 200, self.DOCS, html),
            # Out by its own words, wherever it would end.
            ("/absolute.js", 403, REFUSED, None),
            ("/around.js", 403, REFUSED, None),
            ("/out.txt", 403, REFUSED, None),
            ("/out-absolute.txt", 403, REFUSED, None),
            ("/out-folder/secret.txt", 403, REFUSED, None),
            ("/out-nowhere.txt", 403, REFUSED, None),
            # No file: the client answers.
            ("/dangling.js", 200, CLIENT, html),
            ("/loop.js", 200, CLIENT, html),
            ("/assets/pipe.js", 200, CLIENT, html),
            ("/assets/pipe-link.js", 200, CLIENT, html),
            ("/assets/socket.js", 200, CLIENT, html),
        ]
        for way in WAYS:
            with self.subTest(way[0]):
                home = tempfile.mkdtemp(prefix="links-", dir=WORK)
                web = self.linked_web_folder(home)
                host = host_in(self, way, home, web)
                table = cases + ([("/assets/zero.js", 200, CLIENT, html)] if self.device else [])
                for path, status, body, kind in table:
                    answer = get(host, path)
                    self.assertIsNotNone(answer, f"{way[0]} {path}: no answer in time")
                    self.assertEqual((answer.status, answer.body), (status, body), f"{way[0]} {path}")
                    if kind:
                        self.assertEqual(answer.headers["content-type"], kind, f"{way[0]} {path}")
                self.assertEqual(host.stop(within=WAIT), 0)

    def test_a_folder_replaced_whole_is_served_as_it_now_is(self):
        home = tempfile.mkdtemp(prefix="replaced-", dir=WORK)
        web = web_folder(home)
        host = Host(CORVANE, home, web_dir=web)
        self.addCleanup(ended, host)
        self.assertEqual(get(host, "/").body, CLIENT)
        fresh = os.path.join(home, "fresh")
        os.makedirs(fresh)
        with open(os.path.join(fresh, "index.html"), "wb") as f:
            f.write(self.DOCS)
        os.rename(web, os.path.join(home, "old"))
        os.rename(fresh, web)
        for path in ("/", "/assets/app.js"):
            with self.subTest(path=path):
                self.assertEqual(get(host, path).body, self.DOCS)
        self.assertEqual(host.stop(within=WAIT), 0)


class SwappedWithALinkOut(unittest.TestCase):
    """A folder of the web folder, and then a file, swapped again and again
    with a link out while clients ask for what they hold: whatever each
    request meets, it is answered with the inside's bytes, refused, or (a
    file found replaced as it was opened) given the client, never the
    outside's bytes. Each swap runs for a bounded number of requests."""

    REQUESTS = 3000
    CLIENTS = 4
    INSIDE = b"the bytes of a file inside the web folder"

    def race(self, host, path, real, link):
        """The answers to REQUESTS GETs of `path` by CLIENTS clients, each on a
        connection of its own, while `real` and `link` are swapped over and
        over."""
        asking = threading.Event()
        asking.set()

        def swap():
            for _ in range(10_000_000):
                if not asking.is_set():
                    break
                exchange(real, link)

        answers = []

        def client():
            connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=WAIT)
            try:
                for _ in range(self.REQUESTS // self.CLIENTS):
                    answer = get(host, path, connection=connection)
                    answers.append(answer)
                    if answer is None:
                        connection.close()
                        connection = http.client.HTTPConnection("127.0.0.1", host.port, timeout=WAIT)
            finally:
                connection.close()

        swapper = threading.Thread(target=swap)
        clients = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
        swapper.start()
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(timeout=120)
        asking.clear()
        swapper.join(timeout=WAIT)
        return answers

    def test_the_outside_is_never_served(self):
        for way in WAYS:
            with self.subTest(way[0]):
                home = tempfile.mkdtemp(prefix="swapped-", dir=WORK)
                web = web_folder(home)
                write_files(home, {"outside/page.txt": SECRET, "web/pages/page.txt": self.INSIDE,
                                   "web/file.txt": self.INSIDE})
                os.symlink("../outside", os.path.join(web, "pages-out"))
                os.symlink("../outside/page.txt", os.path.join(web, "file-out"))
                host = host_in(self, way, home, web)
                for path, real, link in [("/pages/page.txt", "pages", "pages-out"), ("/file.txt", "file.txt", "file-out")]:
                    answers = self.race(host, path, os.path.join(web, real), os.path.join(web, link))
                    met = {(a.status, a.body) if a else None for a in answers}
                    leaked = sum(1 for a in answers if a and a.body == SECRET)
                    self.assertEqual(leaked, 0, f"{way[0]} {path}: the outside's bytes were served {leaked} of "
                                                f"{len(answers)} times")
                    # Both were met; a file found replaced as it was opened counts as none.
                    self.assertLessEqual({(200, self.INSIDE), (403, REFUSED)}, met, f"{way[0]} {path}")
                    self.assertLessEqual(met, {(200, self.INSIDE), (403, REFUSED), (200, CLIENT)}, f"{way[0]} {path}")
                self.assertEqual(host.stop(within=WAIT), 0)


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

    def test_clients_that_reset_mid_file_leave_the_host_serving(self):
        """A reset while the host is sending a file raises SIGPIPE in the
        kernel's copy, which must not end the host."""
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", self.host.port), timeout=WAIT) as taker:
                taker.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                taker.sendall(f"GET /sparse.bin HTTP/1.1\r\nHost: 127.0.0.1:{self.host.port}\r\n\r\n".encode())
                self.assertTrue(taker.recv(4096).startswith(b"HTTP/1.1 200 "))
                taker.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            after = get(self.host, "/assets/app.js")
            self.assertIsNotNone(after, "no answer after a reset")
            self.assertEqual((after.status, after.body), (200, APP_JS))
        self.assertIsNone(self.host.process.poll(), "the host ended")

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
