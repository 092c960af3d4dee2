#!/usr/bin/env bash
# The outbox's fan-out rate through the real pass against postfix's smtp-sink, side by
# side with postfix's smtp-source at the same 20 sessions (a connection per message, and with -d
# its connections kept), in one run (bench/outbox_fanout.py).
# Starts a MariaDB server of its own in a temporary folder on a free loopback port;
# usage: outbox_fanout.sh <build-dir or binary>   (FANOUT_COUNTS, default 500,5000; FANOUT_ROUNDS, 3)
set -euo pipefail
target=${1:-build-bench}
if [[ -d "$target" ]]; then binary="$(cd "$target" && pwd)/order-notifier"; else binary=$(realpath "$target"); fi
root=$(cd "$(dirname "$0")/.." && pwd)
[[ -x "$binary" ]] || { echo "missing $binary"; exit 1; }
sink=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source=$(command -v smtp-source || echo /usr/sbin/smtp-source)
[[ -x "$sink" && -x "$source" ]] || { echo "missing smtp-sink/smtp-source (scripts/install-deps --bench)"; exit 1; }

tmp=$(mktemp -d /tmp/order-notifier-fanout.XXXXXX)
db_pid=""
sink_pid=""
cleanup() {
  if [[ -n "$sink_pid" ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  if [[ -n "$db_pid" ]]; then
    kill "$db_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$db_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

db_port=$(free_port)
mariadb-install-db --no-defaults --datadir="$tmp/data" --user="$(id -un)" \
  --auth-root-authentication-method=normal --skip-test-db >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; exit 1; }
mariadbd --no-defaults --datadir="$tmp/data" --socket="$tmp/mysqld.sock" --port="$db_port" \
  --bind-address=127.0.0.1 --pid-file="$tmp/mysqld.pid" --user="$(id -un)" \
  --log-error="$tmp/mysqld.err" --skip-name-resolve --max-connections=2000 &
db_pid=$!
for _ in $(seq 1 300); do
  mariadb-admin --no-defaults --socket="$tmp/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
  kill -0 "$db_pid" 2>/dev/null || { cat "$tmp/mysqld.err"; exit 1; }
  sleep 0.1
done

# smtp-sink must drop super-user privileges when started as root.
privs=()
[[ $(id -u) -eq 0 ]] && privs=(-u nobody)
smtp_port=$(free_port)
"$sink" "${privs[@]}" -a -m 4096 "127.0.0.1:$smtp_port" 4096 >"$tmp/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
  sleep 0.05
done

/usr/bin/python3 "$root/bench/outbox_fanout.py" --binary "$binary" --workdir "$tmp" --db-port "$db_port" \
  --db-socket "$tmp/mysqld.sock" --schema "$root/tests/support/shop_schema.sql" --smtp-port "$smtp_port" \
  --smtp-source "$source" --counts "${FANOUT_COUNTS:-500,5000}" --rounds "${FANOUT_ROUNDS:-3}"
