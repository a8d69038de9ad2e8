#!/usr/bin/python3
"""The desktop program's signature check of an update archive of 100 MB
(incompressible), beside `minisign -V` checking the same file with the same
key and signature, in interleaved rounds of the same run. Both run as whole
processes over a file the page cache holds; beside their real times, the
check's own time inside our process (the key and signature read, the file
hashed with BLAKE2b-512, both signatures verified). The signature is made by
minisign with a password-less key made for the run.

Usage: update_signature_bench.py CORVANE_VERIFY_UPDATE [ROUNDS]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
SIZE = 100 * 1024 * 1024


def timed(command):
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    took = (time.perf_counter() - started) * 1000
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed: {done.stderr.strip()}")
    return took, done.stdout


def main():
    with tempfile.TemporaryDirectory(prefix="corvane-bench-signature-") as folder:
        archive = os.path.join(folder, "Corvane.tar.gz")
        with open(archive, "wb") as out:
            for _ in range(SIZE // (1 << 20)):
                out.write(os.urandom(1 << 20))
        public, secret = os.path.join(folder, "key.pub"), os.path.join(folder, "key.sec")
        signature = archive + ".minisig"
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", archive, "-x", signature, "-t", "a build"],
                       check=True, capture_output=True)

        ours, inside, peer = [], [], []
        timed([TOOL, public, signature, archive])  # the file into the page cache
        for _ in range(ROUNDS):
            took, said = timed([TOOL, public, signature, archive])
            ours.append(took)
            inside.append(float(said))
            took, _ = timed(["minisign", "-V", "-q", "-p", public, "-x", signature, "-m", archive])
            peer.append(took)

    ours_p50, inside_p50, peer_p50 = (statistics.median(v) for v in (ours, inside, peer))
    print(f"update signature check of {SIZE // (1 << 20)} MiB, {ROUNDS} rounds, load {os.getloadavg()[0]:.1f} (p50)")
    print(f"  corvane_verify_update (process)  {ours_p50:8.1f} ms   min {min(ours):8.1f}   "
          f"{ours_p50 / peer_p50:.2f} of minisign")
    print(f"  the check inside it              {inside_p50:8.1f} ms   min {min(inside):8.1f}")
    print(f"  minisign -V (process)            {peer_p50:8.1f} ms   min {min(peer):8.1f}")


if __name__ == "__main__":
    main()
