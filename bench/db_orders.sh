#!/usr/bin/env bash
# Shop reads over a million-row `order` table: starts a MariaDB server of its own in a
# temporary folder on a free loopback port, creates the shop tables, fills `order` with
# 1,000,000 rows, sets the cursor 1,000 below the top and runs bench_db_orders, which
# prints a pass of the new-order read against the command-line client as a ratio.
# Usage: db_orders.sh <build-dir>
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$build_dir/bench/bench_db_orders"
[[ -x "$bench" ]] || { echo "missing $bench (build with -DON_BUILD_BENCH=ON)"; exit 1; }

source "$root/scripts/lib/mariadb.sh"
tmp=$(mktemp -d /tmp/order-notifier-dbbench.XXXXXX)
cleanup() {
  mariadb_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

# Loading speed matters here, durability does not.
mariadb_start "$tmp" --innodb-buffer-pool-size=512M --innodb-log-file-size=512M \
  --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0

sql() { mariadb_sql "$@"; }
sql -e "CREATE DATABASE shop CHARACTER SET utf8mb4;
  CREATE USER 'shop'@'%' IDENTIFIED BY 'shop-pass';
  GRANT SELECT ON shop.* TO 'shop'@'%';"
sql shop <"$root/tests/support/shop_schema.sql"

start=$(date +%s%N)
sql shop -e "
  INSERT INTO \`order\` (id, trade_no, substation_id, goods_id, customer_id, amount, buy_number, buy_params,
                        is_docking_site, callback_order_id, callback_error_msg, status)
  SELECT seq, concat('T', seq), 0, 1 + seq % 500, 1 + seq % 9973, (seq % 100000) / 100, 1 + seq % 3,
         '[{\"key\":\"qq\",\"name\":\"QQ号\",\"value\":\"10001\"}]', 1 + seq % 2,
         if(seq % 5 = 0, '', concat('UP-', seq)), '', 1
  FROM seq_1_to_1000000;
  ANALYZE TABLE \`order\`;" >/dev/null
rows=$(sql shop -N -e "select count(*) from \`order\`")
cursor=$(sql shop -N -e "select max(id) - 1000 from \`order\`")
echo "order table: $rows rows, filled in $((($(date +%s%N) - start) / 1000000)) ms; cursor $cursor"

ON_BENCH_DB_PORT=$MARIADB_PORT ON_BENCH_DB_USER=shop ON_BENCH_DB_PASSWORD=shop-pass ON_BENCH_DB_NAME=shop \
  ON_BENCH_DB_CURSOR=$cursor "$bench" --benchmark_min_time=2 --benchmark_color=false
