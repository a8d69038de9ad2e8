#!/usr/bin/python3
"""The memory that slow readers of a large web client file cost `corvane
serve`: 100 and then 1,000 clients each ask for a 64 MiB file of the web
folder, take its first bytes and then nothing more, so the host has every
answer under way and none of them done. Beside it, on a fresh host each, the
peer: as many connections that were each answered a small file whole and
stay open, idle. The goal's ceiling is the peer's figure and 16 MiB: what a
slow reader costs beyond an idle connection must not grow with the readers.
Each figure is the growth of the host's resident memory (VmRSS) from before
the clients came, read once it has settled (bounded in time), before the
host's send limit closes the stalled connections.

Usage: web_files_memory.py CORVANE [READERS...]   (default 100 1000)"""
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "tests", "server"))
import host_process  # noqa: E402

BIG = 64 << 20
ALLOWANCE_MIB = 16
SETTLE_WITHIN = 15


def web_folder(work):
    web = os.path.join(work, "web")
    os.makedirs(web)
    with open(os.path.join(web, "index.html"), "wb") as f:
        f.write(b"<!doctype html><title>client</title>")
    with open(os.path.join(web, "big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) * (BIG >> 20))
    return web


def settled_rss(pid):
    """The process's resident memory in KiB once two readings a quarter of a
    second apart are within 256 KiB of each other, or the last one read
    within SETTLE_WITHIN seconds."""
    last = host_process.memory_kib(pid, "VmRSS")
    deadline = time.monotonic() + SETTLE_WITHIN
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = host_process.memory_kib(pid, "VmRSS")
        if abs(now - last) < 256:
            return now
        last = now
    return last


def growth(corvane, work, web, readers, path, slow):
    """The host's growth in MiB with `readers` connections that asked for
    `path`: slow ones take the first bytes of the answer and then nothing,
    the others take it whole and stay open."""
    host = host_process.Host(corvane, work, args=["--web-dir", web], env=host_process.environment(work, log="warn"))
    held = []
    try:
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", host.port), timeout=10) as warm:
                warm.sendall(f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\nConnection: close\r\n\r\n"
                             .encode())
                while warm.recv(65536):
                    pass
        before = settled_rss(host.process.pid)
        for _ in range(readers):
            client = socket.socket()
            if slow:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.settimeout(10)
            client.connect(("127.0.0.1", host.port))
            client.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{host.port}\r\n\r\n".encode())
            held.append(client)
        for client in held:
            first = client.recv(4096)
            assert first.startswith(b"HTTP/1.1 200 "), first[:80]
            if not slow:
                # The small answer whole: its headers and body came in that read.
                assert first.endswith(b"<title>client</title>"), first[-80:]
        after = settled_rss(host.process.pid)
    finally:
        for client in held:
            client.close()
        host.stop()
    return (after - before) / 1024


def main(corvane, counts):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="corvane-web-files-memory-")
    try:
        web = web_folder(work)
        print(f"web files: slow readers of a {BIG >> 20} MiB file beside as many idle connections "
              f"(load {os.getloadavg()[0]:.1f})")
        for readers in counts:
            slow = growth(corvane, work, web, readers, "/big.bin", slow=True)
            idle = growth(corvane, work, web, readers, "/index.html", slow=False)
            ceiling = idle + ALLOWANCE_MIB
            verdict = "met" if slow <= ceiling else "not met"
            print(f"  {readers:>5} slow readers: +{slow:.1f} MiB beside {readers} idle connections' "
                  f"+{idle:.1f} MiB; ceiling {ceiling:.1f} MiB: {verdict}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], [int(n) for n in sys.argv[2:]] or [100, 1000])
