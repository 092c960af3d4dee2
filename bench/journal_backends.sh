#!/usr/bin/env bash
# The journal's backends side by side: starts a MariaDB server of its own in a temporary
# folder on a free loopback port (durable commits, as SQLite's are), creates the journal's
# tables and the lease row its writes are fenced by, and runs bench_journal_backends.
# Usage: journal_backends.sh <build-dir>
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$build_dir/bench/bench_journal_backends"
[[ -x "$bench" ]] || { echo "missing $bench (build with -DON_BUILD_BENCH=ON)"; exit 1; }

source "$root/scripts/lib/mariadb.sh"
tmp=$(mktemp -d /tmp/order-notifier-journalbench.XXXXXX)
cleanup() {
  mariadb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

mariadb_start "$tmp" --innodb-flush-log-at-trx-commit=1
mariadb_sql -e "CREATE DATABASE journal CHARACTER SET utf8mb4;
  CREATE USER 'notifier'@'%' IDENTIFIED BY 'notifier-pass';
  GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON journal.* TO 'notifier'@'%';"
export ON_BENCH_DB_HOST=127.0.0.1 ON_BENCH_DB_PORT=$MARIADB_PORT ON_BENCH_DB_USER=notifier \
  ON_BENCH_DB_PASSWORD=notifier-pass ON_BENCH_DB_NAME=journal
"$bench" --create-tables
mariadb_sql journal -e "INSERT INTO order_notifier_lease (name, holder, epoch, expires_at)
  VALUES ('sender', 'bench', 1, NOW(6) + INTERVAL 1 DAY)"
"$bench" "${@:2}"
