#!/usr/bin/env python3
"""Kills or pauses the sending instance of two, at a random moment of its renewal
period, and measures how long the other takes to say it sends. Driven by lease_failover.sh, which provides the MariaDB server."""
import argparse
import os
import random
import signal
import statistics
import subprocess
import time

from bench_service import free_port

SENDS = "This instance sends"


class Instance:
    def __init__(self, binary, folder, db_port):
        self.binary = binary
        self.folder = folder
        self.out = os.path.join(folder, "out.txt")
        self.proc = None
        os.makedirs(folder)
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            f.write(f"""server:
    port: {free_port()}
database:
    servername: 127.0.0.1:{db_port}
    username: svc
    password: svc-pass
    dbname: shop
notify:
    sysOpen: true
    sleep: 1
    zhanzhangNotifyType: 3
journal:
    backend: mysql
""")

    def start(self):
        with open(self.out, "ab") as out:
            self.proc = subprocess.Popen([self.binary], cwd=self.folder, stdout=out, stderr=subprocess.STDOUT)

    def count(self, text):
        with open(self.out, "rb") as f:
            return f.read().decode("utf-8", "replace").count(text)

    def wait_count(self, text, n, limit=120.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.count(text) >= n:
                return True
            time.sleep(0.05)
        raise RuntimeError(f"{self.folder}: no {n}x '{text}' within {limit} s")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait(30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--db-port", type=int, required=True)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()

    pair = [Instance(args.binary, os.path.join(args.workdir, name), args.db_port) for name in ("a", "b")]
    try:
        pair[0].start()
        pair[0].wait_count(SENDS, 1, 30)
        pair[1].start()
        pair[1].wait_count("Standby: ", 1, 30)
        sender = 0
        results = {}
        for mode in ("SIGKILL", "SIGSTOP"):
            times = []
            for _ in range(args.rounds):
                s, o = pair[sender], pair[1 - sender]
                before = o.count(SENDS)
                standby_lines = s.count("Standby: ")
                lost_lines = s.count("Lease lost")
                # At a random moment of the sender's renewal period (10 s), not always
                # just after it took the lease.
                time.sleep(random.uniform(0, 10))
                t0 = time.monotonic()
                s.signal(signal.SIGKILL if mode == "SIGKILL" else signal.SIGSTOP)
                o.wait_count(SENDS, before + 1)
                times.append(time.monotonic() - t0)
                if mode == "SIGKILL":
                    s.proc.wait(10)
                    s.start()
                    s.wait_count("Standby: ", standby_lines + 1, 30)
                else:
                    s.signal(signal.SIGCONT)
                    s.wait_count("Lease lost", lost_lines + 1, 30)
                sender = 1 - sender
            results[mode] = times
            print(f"{mode}: failover over {len(times)} rounds: median {statistics.median(times):.1f} s, "
                  f"worst {max(times):.1f} s (lease 30 s, standby tries every 5 s)", flush=True)
    finally:
        for instance in pair:
            instance.stop()


if __name__ == "__main__":
    main()
