# A private three-node Galera cluster on loopback for the tests (Debian's galera-4 and
# mariadb-server): node 1 bootstraps the cluster, the others join one at a time by an
# rsync state transfer, each on free ports of its own. Source this file, call
# galera_start, and call galera_stop from the caller's EXIT trap (safe when nothing was
# started).
#
#   galera_start DIR [nodes]     sets GALERA_PORTS[i], GALERA_SOCKETS[i], GALERA_PIDS[i] (i from 1)
#   galera_sql I [client args]   runs the client as root on node I
#   galera_kill I [signal]       signals node I (default KILL) and waits for it to end
#   galera_stop                  stops every node still running (10 s each, then -9)
#
# The servers run as the `mysql` user: rsync's daemon, which the state transfer starts
# as that user, cannot enter a folder only root may enter, so DIR is made 0755 and every
# node's folder is owned by mysql.

GALERA_PORTS=()
GALERA_SOCKETS=()
GALERA_PIDS=()
GALERA_DIR=""
GALERA_PROVIDER=${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

galera_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

galera_sql() {
  local i=$1
  shift
  mariadb --no-defaults --socket="${GALERA_SOCKETS[$i]}" -uroot "$@"
}

# The node's wsrep_local_state_comment ("Synced" once it has joined), empty when down.
galera_state() {
  galera_sql "$1" -N -B -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2
}

galera_start() {
  GALERA_DIR=$1
  local nodes=${2:-3}
  chmod 0755 "$GALERA_DIR"
  local i gcomm=() ports=()
  for i in $(seq 1 "$nodes"); do
    ports[$i]="$(galera_free_port) $(galera_free_port) $(galera_free_port) $(galera_free_port)"
    local p=(${ports[$i]})
    gcomm+=("127.0.0.1:${p[1]}")
  done
  local address
  address="gcomm://$(IFS=,; echo "${gcomm[*]}")"
  for i in $(seq 1 "$nodes"); do
    local dir="$GALERA_DIR/node$i"
    local p=(${ports[$i]})  # client, group communication, state transfer, incremental transfer
    mkdir -p "$dir/data"
    chown -R mysql:mysql "$dir"
    if [[ $i -eq 1 ]]; then
      mariadb-install-db --no-defaults --datadir="$dir/data" --user=mysql \
        --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log" >&2; return 1; }
    fi
    GALERA_PORTS[$i]=${p[0]}
    GALERA_SOCKETS[$i]="$dir/mysqld.sock"
    local bootstrap=()
    [[ $i -eq 1 ]] && bootstrap=(--wsrep-new-cluster)
    mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/mysqld.sock" --port="${p[0]}" \
      --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --user=mysql --log-error="$dir/mysqld.err" \
      --skip-name-resolve --max-connections=200 --innodb-buffer-pool-size=32M \
      --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
      --wsrep-on=ON --wsrep-provider="$GALERA_PROVIDER" --wsrep-cluster-name=order-notifier-test \
      --wsrep-cluster-address="$address" --wsrep-node-name="node$i" --wsrep-node-address="127.0.0.1:${p[1]}" \
      --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${p[1]};ist.recv_addr=127.0.0.1:${p[3]}" \
      --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${p[2]}" \
      "${bootstrap[@]}" 2>"$dir/mysqld.stderr" &
    GALERA_PIDS[$i]=$!
    local synced=""
    for _ in $(seq 1 600); do
      if [[ "$(galera_state "$i")" == "Synced" ]]; then synced=1; break; fi
      kill -0 "${GALERA_PIDS[$i]}" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -z $synced ]]; then
      echo "Galera node $i did not reach Synced within 60 s; see $dir/mysqld.err:" >&2
      tail -n 30 "$dir/mysqld.err" >&2
      return 1
    fi
  done
}

galera_kill() {
  local i=$1 signal=${2:-KILL}
  local pid=${GALERA_PIDS[$i]:-}
  [[ -n "$pid" ]] || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  GALERA_PIDS[$i]=""
}

galera_stop() {
  local i
  for ((i = ${#GALERA_PIDS[@]}; i >= 1; i--)); do galera_kill "$i" TERM; done
}
