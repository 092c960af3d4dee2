# A private MariaDB server for the tests, the benchmarks and the demo: a fresh data
# folder under a directory of the caller's, a free loopback port, a socket beside it.
# Source this file, call mariadb_start, and call mariadb_stop from the caller's EXIT trap
# (it is safe to call when nothing was started).
#
#   mariadb_start DIR [mariadbd options...]   sets MARIADB_PORT, MARIADB_SOCKET, MARIADB_PID
#   mariadb_sql [client arguments...]         runs the client as root over the socket
#   mariadb_stop                              stops the server and waits for it (10 s, then -9)

MARIADB_PID=""
MARIADB_PORT=""
MARIADB_SOCKET=""

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

mariadb_start() {
  local dir=$1
  shift
  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
    { cat "$dir/install.log" >&2; return 1; }
  MARIADB_PORT=$(free_port)
  MARIADB_SOCKET="$dir/mysqld.sock"
  mariadbd --no-defaults --datadir="$dir/data" --socket="$MARIADB_SOCKET" --port="$MARIADB_PORT" \
    --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --user="$(id -un)" \
    --log-error="$dir/mysqld.err" --skip-name-resolve "$@" 2>"$dir/mysqld.stderr" &
  MARIADB_PID=$!
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --socket="$MARIADB_SOCKET" -uroot ping >/dev/null 2>&1 && return 0
    kill -0 "$MARIADB_PID" 2>/dev/null || { cat "$dir/mysqld.err" >&2; MARIADB_PID=""; return 1; }
    sleep 0.1
  done
  echo "MariaDB did not answer within 30 s; see $dir/mysqld.err" >&2
  return 1
}

mariadb_sql() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" -uroot "$@"
}

mariadb_stop() {
  [[ -n "$MARIADB_PID" ]] || return 0
  kill "$MARIADB_PID" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$MARIADB_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$MARIADB_PID" 2>/dev/null || true
  wait "$MARIADB_PID" 2>/dev/null || true
  MARIADB_PID=""
}
