#!/usr/bin/env python3
"""A fan-out of N new orders of N suppliers' own goods, each supplier with an address of
its own, through the real pass and outbox to postfix's smtp-sink; beside it, in the same
run and against the same sink, postfix's smtp-source sending N messages of the same size
with the same number of sessions (20, the outbox's limit). The service's rate is N over
the time from the pass's record of the mails to the record of the last acceptance, both
read from the journal. Driven by outbox_fanout.sh, which provides MariaDB and the sink."""
import argparse
import os
import sqlite3
import statistics
import subprocess
import time

from bench_service import write_run_dir

SESSIONS = 20


class Client:
    """One administrative session; a marker row after each statement tells it is done."""

    def __init__(self, socket_path):
        self.proc = subprocess.Popen(["mariadb", "--no-defaults", f"--socket={socket_path}", "-uroot", "-N",
                                      "--unbuffered", "shop"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.n = 0

    def run(self, statement):
        self.n += 1
        marker = f"m{self.n}"
        self.proc.stdin.write(f"{statement}; select '{marker}';\n")
        self.proc.stdin.flush()
        while self.proc.stdout.readline().strip() != marker:
            pass

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def journal_query(path, sql, args=()):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchone()
    finally:
        db.close()


def wire_size(body):
    """The bytes of a composed mail with this HTML body: quoted-printable (=XX for each
    byte outside printable ASCII, a soft break per 76 characters) and about 400 bytes of
    headers."""
    encoded = sum(3 if b >= 0x7F or b == ord("=") else 1 for b in body.encode())
    return encoded + encoded // 76 * 3 + 400


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--db-port", type=int, required=True)
    ap.add_argument("--db-socket", required=True)
    ap.add_argument("--schema", required=True)
    ap.add_argument("--smtp-port", type=int, required=True)
    ap.add_argument("--smtp-source", required=True)
    ap.add_argument("--counts", default="500,5000")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    most = max(counts)

    root = ["mariadb", "--no-defaults", f"--socket={args.db_socket}", "-uroot"]
    subprocess.run(root, input=b"CREATE DATABASE shop CHARACTER SET utf8mb4; CREATE USER 'svc'@'%' IDENTIFIED BY "
                   b"'svc-pass'; GRANT ALL PRIVILEGES ON shop.* TO 'svc'@'%';", check=True)
    with open(args.schema, "rb") as f:
        subprocess.run(root + ["shop"], input=f.read(), check=True)
    goods = ",".join(f"({i}, {i}, 2, 'Goods {i}')" for i in range(1, most + 1))
    accounts = ",".join(f"({i}, 'S{i}', 's{i}', 's{i}@example.com')" for i in range(1, most + 1))
    subprocess.run(root + ["shop"], check=True, input=(
        f"insert into goods (id, type_id, is_docking_site, name) values {goods};"
        f"insert into supplier_account (id, name, account, notify_email) values {accounts};"
        "insert into `order` (id, goods_id, is_docking_site) values (1, 1, 2);").encode())

    run_dir = write_run_dir(args.workdir, args.db_port, args.smtp_port, supplier_open=True, sleep=1)
    # Supplier mails only: the owner's one list mail per pass is not part of the fan-out.
    config = os.path.join(run_dir, "config.yaml")
    with open(config) as f:
        text = f.read()
    with open(config, "w") as f:
        f.write(text.replace("zhanzhangOpen: true", "zhanzhangOpen: false"))
    journal = os.path.join(run_dir, "order-notifier.db")
    log = open(os.path.join(run_dir, "stdout.log"), "wb")
    service = subprocess.Popen([args.binary], cwd=run_dir, stdout=log, stderr=subprocess.STDOUT)
    client = Client(args.db_socket)
    next_order = 2

    def fan_out(n):
        """Inserts n orders of suppliers 1..n; returns (mails, seconds, mean message bytes)."""
        nonlocal next_order
        last = journal_query(journal, "select coalesce(max(id), 0) from mails")[0]
        values = ",".join(f"({next_order + i}, {i + 1}, 7, 3.50, 1, '[]', 2)" for i in range(n))
        next_order += n
        client.run("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, "
                   f"is_docking_site) values {values}")
        # The wait asks only what indexes answer (the last id, the pending mails' index): a
        # count over the rows themselves would read every new mail's page each time, taking
        # from the two cores the processor time of the very rate it measures.
        deadline = time.monotonic() + 60 + n / 50
        while time.monotonic() < deadline:
            if journal_query(journal, "select coalesce(max(id), 0) from mails")[0] - last >= n and \
                    journal_query(journal, "select count(*) from mails where status = 'pending' and id > ?",
                                  (last,))[0] == 0:
                break
            time.sleep(0.05)
        else:
            raise SystemExit(f"the fan-out of {n} did not finish")
        row = journal_query(journal, "select count(*), sum(status = 'sent') from mails where id > ?", (last,))
        if row[1] != row[0]:
            raise SystemExit(f"the fan-out of {n}: {row[0] - row[1]} mails not sent")
        first, done, body = journal_query(
            journal, "select min(created_at), max(sent_at), max(body) from mails where id > ?", (last,))
        return n, (done - first) / 1000, wire_size(body)

    def smtp_source(n, size, keep=False):
        """smtp-source's rate: a connection per message, or with `keep` (-d) its sessions' connections kept."""
        start = time.monotonic()
        subprocess.run([args.smtp_source] + (["-d"] if keep else []) + [
                        "-m", str(n), "-s", str(SESSIONS), "-l", str(size), "-f",
                        "shop@example.com", "-t", "s1@example.com", "-S", "supplier notification", "-M", "localhost",
                        f"127.0.0.1:{args.smtp_port}"], check=True)
        return n / (time.monotonic() - start)

    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(os.path.join(run_dir, "stdout.log"), "rb") as f:
                if f.read().count("Orvane订单通知助手运行中".encode()) >= 2:
                    break
            time.sleep(0.05)
        else:
            raise SystemExit("the service did not start its polling loop")
        _, _, size = fan_out(20)  # warm-up: the process's first mails, and the message size
        print(f"outbox fan-out against smtp-sink, {SESSIONS} sessions each, messages of about {size} bytes")
        # Ours keeps a session's connection from one mail to the next; smtp-source is run both
        # ways: its default (a connection per message, the goal's yardstick) and -d (kept).
        for n in counts:
            ratios = []
            kept_ratios = []
            for r in range(args.rounds):
                source_rate = smtp_source(n, size)
                mails, seconds, _ = fan_out(n)
                kept_rate = smtp_source(n, size, keep=True)
                ours = mails / seconds
                ratios.append(ours / source_rate)
                kept_ratios.append(ours / kept_rate)
                print(f"{n} mails, round {r + 1}: smtp-source {source_rate:.0f} mails/s, with -d {kept_rate:.0f}; "
                      f"ours {ours:.0f} mails/s ({seconds:.2f} s from record to last acceptance); "
                      f"ratio {ours / source_rate:.2f}, to -d {ours / kept_rate:.2f}")
            print(f"{n} mails: median ratio ours/smtp-source {statistics.median(ratios):.2f} (goal >= 1.0); "
                  f"ours/smtp-source -d {statistics.median(kept_ratios):.2f}")
    finally:
        service.kill()
        service.wait()
        client.close()


if __name__ == "__main__":
    main()
