#!/usr/bin/env bash
# Latency from inserting an order to the site owner's mail being accepted by a local SMTP
# sink, with the real binary polling every second. Starts a MariaDB server of its own in
# a temporary folder on a free loopback port; usage: notify_latency.sh <build-dir> [orders]
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
orders=${2:-40}
root=$(cd "$(dirname "$0")/.." && pwd)

tmp=$(mktemp -d /tmp/order-notifier-latency.XXXXXX)
db_pid=""
cleanup() {
  if [[ -n "$db_pid" ]]; then
    kill "$db_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$db_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mariadb-install-db --no-defaults --datadir="$tmp/data" --user="$(id -un)" \
  --auth-root-authentication-method=normal --skip-test-db >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; exit 1; }
mariadbd --no-defaults --datadir="$tmp/data" --socket="$tmp/mysqld.sock" --port="$port" \
  --bind-address=127.0.0.1 --pid-file="$tmp/mysqld.pid" --user="$(id -un)" \
  --log-error="$tmp/mysqld.err" --skip-name-resolve &
db_pid=$!
for _ in $(seq 1 300); do
  mariadb-admin --no-defaults --socket="$tmp/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
  kill -0 "$db_pid" 2>/dev/null || { cat "$tmp/mysqld.err"; exit 1; }
  sleep 0.1
done

/usr/bin/python3 "$root/bench/notify_latency.py" --binary "$build_dir/order-notifier" --workdir "$tmp" \
  --db-port "$port" --db-socket "$tmp/mysqld.sock" --orders "$orders"
