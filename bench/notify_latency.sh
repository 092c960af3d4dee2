#!/usr/bin/env bash
# Latency from inserting an order to the site owner's mail being accepted by a local SMTP
# sink, with the real binary polling every second. Starts a MariaDB server of its own in
# a temporary folder on a free loopback port; usage: notify_latency.sh <build-dir> [orders]
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
orders=${2:-40}
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/lib/mariadb.sh"
tmp=$(mktemp -d /tmp/order-notifier-latency.XXXXXX)
cleanup() {
  mariadb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

mariadb_start "$tmp"

/usr/bin/python3 "$root/bench/notify_latency.py" --binary "$build_dir/order-notifier" --workdir "$tmp" \
  --db-port "$MARIADB_PORT" --db-socket "$MARIADB_SOCKET" --orders "$orders"
