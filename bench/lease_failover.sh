#!/usr/bin/env bash
# Failover time of the sender lease: two instances of the real binary on one MariaDB
# with the MySQL journal selected; the sender is killed (SIGKILL) 10 times, then paused
# (SIGSTOP) 10 times, and each time the time until the other says it sends is taken.
# Starts a MariaDB server of its own; usage: lease_failover.sh <build-dir> [rounds]
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
rounds=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/lib/mariadb.sh"
tmp=$(mktemp -d /tmp/order-notifier-failover.XXXXXX)
cleanup() {
  mariadb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

mariadb_start "$tmp"
mariadb_sql -e "
  CREATE DATABASE shop CHARACTER SET utf8mb4;
  CREATE USER 'svc'@'%' IDENTIFIED BY 'svc-pass';
  GRANT ALL PRIVILEGES ON shop.* TO 'svc'@'%';"
mariadb_sql shop <"$root/tests/support/shop_schema.sql"

/usr/bin/python3 "$root/bench/lease_failover.py" --binary "$build_dir/order-notifier" --workdir "$tmp" \
  --db-port "$MARIADB_PORT" --rounds "$rounds"
