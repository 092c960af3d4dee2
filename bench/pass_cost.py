#!/usr/bin/env python3
"""One pass of 500 new orders of 500 suppliers' own goods, each supplier with an address
of its own: the statements (Com_select) and connections (Connections) the server counted
for it, and the time from the count line to the first MAIL FROM at a local SMTP sink.
Driven by pass_cost.sh, which provides the MariaDB server."""
import argparse
import os
import subprocess
import threading
import time

from aiosmtpd.controller import Controller

from bench_service import free_port, write_run_dir

ORDERS = 500


class Sink:
    def __init__(self):
        self.lock = threading.Lock()
        self.first_mail_from = None
        self.accepted = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with self.lock:
            if self.first_mail_from is None:
                self.first_mail_from = time.monotonic()
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.accepted += 1
        return "250 OK"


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
        rows = []
        while True:
            line = self.proc.stdout.readline().strip()
            if line == marker:
                return rows
            rows.append(line)

    def counters(self):
        rows = self.run("show global status where variable_name in ('Com_select', 'Connections')")
        return {r.split("\t")[0]: int(r.split("\t")[1]) for r in rows}

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--db-port", type=int, required=True)
    ap.add_argument("--db-socket", required=True)
    ap.add_argument("--schema", required=True)
    args = ap.parse_args()

    root = ["mariadb", "--no-defaults", f"--socket={args.db_socket}", "-uroot"]
    subprocess.run(root, input=b"CREATE DATABASE shop CHARACTER SET utf8mb4; CREATE USER 'svc'@'%' IDENTIFIED BY "
                   b"'svc-pass'; GRANT ALL PRIVILEGES ON shop.* TO 'svc'@'%';", check=True)
    with open(args.schema, "rb") as f:
        subprocess.run(root + ["shop"], input=f.read(), check=True)
    goods = ",".join(f"({i}, {i}, 2, 'Goods {i}')" for i in range(1, ORDERS + 1))
    accounts = ",".join(f"({i}, 'S{i}', 's{i}', 's{i}@example.com')" for i in range(1, ORDERS + 1))
    subprocess.run(root + ["shop"], check=True, input=(
        f"insert into goods (id, type_id, is_docking_site, name) values {goods};"
        f"insert into supplier_account (id, name, account, notify_email) values {accounts};"
        "insert into `order` (id, goods_id, is_docking_site) values (1, 1, 2);").encode())

    sink = Sink()
    smtp_port = free_port()
    controller = Controller(sink, hostname="127.0.0.1", port=smtp_port)
    controller.start()

    sleep = 30
    run_dir = write_run_dir(args.workdir, args.db_port, smtp_port, supplier_open=True, sleep=sleep)
    service = subprocess.Popen([args.binary], cwd=run_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []  # (time, line)
    lines_lock = threading.Lock()

    def reader():
        for raw in service.stdout:
            with lines_lock:
                lines.append((time.monotonic(), raw.decode(errors="replace")))

    threading.Thread(target=reader, daemon=True).start()

    def wait_line(text, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with lines_lock:
                hits = [t for t, line in lines if text in line]
            if len(hits) >= count:
                return hits[count - 1]
            time.sleep(0.005)
        raise SystemExit(f"no {text!r} within {timeout} s")

    client = Client(args.db_socket)
    try:
        # The first pass sets the cursor. A warm-up order then makes the process send its
        # first mails (what a service does once per process is not the pass's cost), and
        # the measured window starts after that pass's statements are over.
        wait_line("Orvane订单通知助手运行中", 1, 20)
        time.sleep(1)
        client.run("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, "
                   "is_docking_site) values (2, 1, 7, 3.50, 1, '[]', 2)")
        wait_line("新订单数量:1", 1, sleep + 20)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with sink.lock:
                if sink.accepted >= 2:
                    break
            time.sleep(0.01)
        with sink.lock:
            sink.first_mail_from = None
            sink.accepted = 0
        time.sleep(1)
        idle = client.counters()
        calibration = client.counters()  # what the measuring itself costs
        before = client.counters()
        values = ",".join(f"({1000 + i}, {i}, 7, 3.50, 1, '[]', 2)" for i in range(1, ORDERS + 1))
        client.run("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, "
                   f"is_docking_site) values {values}")
        counted = wait_line(f"新订单数量:{ORDERS}", 1, sleep + 20)
        deadline = time.monotonic() + sleep - 5
        while time.monotonic() < deadline:
            with sink.lock:
                if sink.accepted >= ORDERS + 1:
                    break
            time.sleep(0.01)
        after = client.counters()
        with lines_lock:
            passes = sum(1 for t, line in lines if "Orvane订单通知助手运行中" in line and t > counted - 1)
    finally:
        service.kill()
        service.wait()
        client.close()
        controller.stop()

    own_select = calibration["Com_select"] - idle["Com_select"]  # one counters() call
    own_conn = calibration["Connections"] - idle["Connections"]
    # Between `before` and `after`: the insert and the `after` call of the harness.
    selects = after["Com_select"] - before["Com_select"] - 2 * own_select
    connections = after["Connections"] - before["Connections"] - 2 * own_conn
    with sink.lock:
        first = sink.first_mail_from
        accepted = sink.accepted
    if passes != 1:
        print(f"warning: {passes} passes in the window")
    print(f"orders: {ORDERS}, mails accepted: {accepted}")
    print(f"statements (Com_select): {selects}, connections (Connections): {connections}")
    if first is not None:
        print(f"count line -> first MAIL FROM: {(first - counted) * 1000:.1f} ms")
    print(f"goal: at most 5 statements and 2 connections: {'met' if selects <= 5 and connections <= 2 else 'NOT met'}")


if __name__ == "__main__":
    main()
