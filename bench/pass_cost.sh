#!/usr/bin/env bash
# The cost of one polling pass that finds 500 new orders of 500 suppliers' own goods,
# each supplier with an address of its own (maxidle 0): statements and connections by
# the server's status counters, and the time from the count line to the first mail
# handed to SMTP. Starts a MariaDB server of its own in a temporary folder on a free
# loopback port; usage: pass_cost.sh <build-dir or binary>
set -euo pipefail
target=${1:-build-bench}
if [[ -d "$target" ]]; then binary="$(cd "$target" && pwd)/order-notifier"; else binary=$(realpath "$target"); fi
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -x "$binary" ]] || { echo "missing $binary"; exit 1; }

tmp=$(mktemp -d /tmp/order-notifier-passcost.XXXXXX)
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
  --log-error="$tmp/mysqld.err" --skip-name-resolve --max-connections=2000 &
db_pid=$!
for _ in $(seq 1 300); do
  mariadb-admin --no-defaults --socket="$tmp/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
  kill -0 "$db_pid" 2>/dev/null || { cat "$tmp/mysqld.err"; exit 1; }
  sleep 0.1
done

/usr/bin/python3 "$root/bench/pass_cost.py" --binary "$binary" --workdir "$tmp" --db-port "$port" \
  --db-socket "$tmp/mysqld.sock" --schema "$root/tests/support/shop_schema.sql"
