#!/usr/bin/env python3
"""Inserts orders one at a time at random moments and measures how long each takes to
reach a local SMTP sink as the site owner's mail, and how long the service takes from
printing a pass's count line to handing the first mail of that pass to SMTP (MAIL FROM).
Driven by notify_latency.sh, which provides the MariaDB server."""
import argparse
import asyncio
import email
import email.policy
import os
import random
import re
import statistics
import subprocess
import threading
import time

from aiosmtpd.controller import Controller

from bench_service import free_port, write_run_dir

SCHEMA = """
CREATE DATABASE shop CHARACTER SET utf8mb4;
USE shop;
CREATE TABLE `order` (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
  substation_id bigint NOT NULL DEFAULT 0,
  goods_id bigint NOT NULL DEFAULT 0,
  customer_id bigint NOT NULL DEFAULT 0,
  amount decimal(10,2) NOT NULL DEFAULT 0.00,
  buy_number bigint NOT NULL DEFAULT 1,
  buy_params text DEFAULT '[]',
  is_docking_site tinyint NOT NULL DEFAULT 0,
  callback_order_id varchar(64) DEFAULT '',
  callback_error_msg varchar(255) DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
CREATE TABLE goods (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
  type_id bigint NOT NULL DEFAULT 0,
  is_docking_site tinyint NOT NULL DEFAULT 0,
  name varchar(255) DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
CREATE TABLE supplier_account (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name varchar(64) DEFAULT '',
  account varchar(64) DEFAULT '',
  notify_email varchar(255) DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
INSERT INTO goods (id, type_id, is_docking_site, name) VALUES (1, 0, 2, '话费充值');
CREATE USER 'svc'@'%' IDENTIFIED BY 'svc-pass';
GRANT ALL PRIVILEGES ON shop.* TO 'svc'@'%';
"""

ORDER_ID = re.compile(r"订单ID：(\d+)<br>")


class Sink:
    def __init__(self):
        self.accepted = {}  # order id -> time the message was accepted
        self.handed = {}  # order id -> time its MAIL FROM arrived
        self.last_mail_from = None
        self.lock = threading.Lock()

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.last_mail_from = time.monotonic()
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        now = time.monotonic()
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        body = msg.get_content()
        match = ORDER_ID.search(body)
        if match:
            with self.lock:
                self.accepted[int(match.group(1))] = now
                self.handed[int(match.group(1))] = self.last_mail_from
        return "250 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--db-port", type=int, required=True)
    ap.add_argument("--db-socket", required=True)
    ap.add_argument("--orders", type=int, default=40)
    args = ap.parse_args()

    subprocess.run(["mariadb", "--no-defaults", f"--socket={args.db_socket}", "-uroot"], input=SCHEMA.encode(),
                   check=True)

    sink = Sink()
    smtp_port = free_port()
    controller = Controller(sink, hostname="127.0.0.1", port=smtp_port)
    controller.start()

    run_dir = write_run_dir(args.workdir, args.db_port, smtp_port, supplier_open=False, sleep=1)
    log = open(os.path.join(run_dir, "stdout.log"), "wb")
    service = subprocess.Popen([args.binary], cwd=run_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    count_lines = []  # when each count line ("新订单数量:N") reached us
    lines_lock = threading.Lock()

    def copy_output():
        for line in service.stdout:
            now = time.monotonic()
            if line.startswith("新订单数量:".encode()) and not line.startswith("新订单数量:0".encode()):
                with lines_lock:
                    count_lines.append(now)
            log.write(line)
            log.flush()

    threading.Thread(target=copy_output, daemon=True).start()

    # One client session for all inserts; a marker row after each insert tells when the
    # statement has been committed.
    client = subprocess.Popen(["mariadb", "--no-defaults", f"--socket={args.db_socket}", "-uroot", "-N",
                               "--unbuffered", "shop"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def sql(statement, marker):
        client.stdin.write(f"{statement}; select '{marker}';\n")
        client.stdin.flush()
        while client.stdout.readline().strip() != marker:
            pass

    try:
        # Let the first pass set the order cursor.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(os.path.join(run_dir, "stdout.log"), "rb") as f:
                if f.read().count("Orvane订单通知助手运行中".encode()) >= 2:
                    break
            time.sleep(0.05)
        else:
            raise SystemExit("the service did not start its polling loop")

        inserted = {}
        counted = {}  # order id -> time of its pass's count line
        rng = random.Random(7)
        for order_id in range(1000, 1000 + args.orders):
            time.sleep(rng.uniform(0.0, 1.3))
            start = time.monotonic()
            sql("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
                f"values ({order_id}, 1, 7, 30.00, 1, '[{{\"name\":\"手机号\",\"value\":\"13800138000\"}}]', 2)",
                f"m{order_id}")
            inserted[order_id] = start
            with lines_lock:
                seen = len(count_lines)
            # Wait for this order's mail so that every order is its own single-order pass.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with sink.lock:
                    if order_id in sink.accepted:
                        break
                time.sleep(0.002)
            with lines_lock:
                if len(count_lines) > seen:
                    counted[order_id] = count_lines[seen]
        latencies = sorted((sink.accepted[i] - t) * 1000 for i, t in inserted.items() if i in sink.accepted)
    finally:
        service.kill()
        service.wait()
        client.stdin.close()
        client.wait()
        controller.stop()

    if not latencies:
        raise SystemExit("no mail arrived")
    q = statistics.quantiles(latencies, n=10)
    print(f"orders: {len(inserted)}, mails: {len(latencies)}, sleep: 1 s")
    print(f"insert -> mail accepted (ms): median {statistics.median(latencies):.1f}  p90 {q[8]:.1f}  "
          f"min {latencies[0]:.1f}  max {latencies[-1]:.1f}  mean {statistics.mean(latencies):.1f}")
    handoffs = [(sink.handed[i] - t) * 1000 for i, t in counted.items() if sink.handed.get(i) is not None]
    if handoffs:
        fast = sum(1 for h in handoffs if h < 50)
        hs = sorted(handoffs)
        print(f"count line -> first MAIL FROM (ms): median {statistics.median(hs):.1f}  min {hs[0]:.1f}  "
              f"max {hs[-1]:.1f}; under 50 ms in {fast} of {len(hs)}")
    print(f"goal: median under 1050 ms: {'met' if statistics.median(latencies) < 1050 else 'NOT met'}")


if __name__ == "__main__":
    main()
