#!/usr/bin/env bash
# The console server against nginx serving the same files on this machine, side by side:
# wrk requests per second for /css/index.css, the Element UI script with and without
# gzip, and /login (nginx serves the rendered page as a file). Both sides run one worker
# (the console serves on one I/O thread), keep-alive, an access log to a file, and
# build-time gzip copies (gzip_static for nginx). Then the console's resident memory
# idle and with 1,000 idle connections open.
# The machine may be busy: each side runs several short rounds in turn and the medians
# are compared.
# Usage: http_static.sh <build-dir>   (HTTP_BENCH_SECONDS, HTTP_BENCH_ROUNDS,
#        HTTP_BENCH_CONNECTIONS)
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
bin="$build_dir/order-notifier"
npm="$build_dir/npm/node_modules"
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${HTTP_BENCH_SECONDS:-4}
rounds=${HTTP_BENCH_ROUNDS:-3}
connections=${HTTP_BENCH_CONNECTIONS:-64}
py=/usr/bin/python3
[[ -x "$bin" ]] || { echo "missing $bin (build the order-notifier target)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps --bench"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing: scripts/install-deps --bench"; exit 1; }

tmp=$(mktemp -d /tmp/order-notifier-httpbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    $py -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1"; return 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# --- the console, no database (nobody listens on port 1), notifications off ----------
ours=$(free_port)
mkdir -p "$tmp/console"
cat >"$tmp/console/config.yaml" <<YAML
server:
    port: $ours
database:
    servername: 127.0.0.1:1
    username: bench
    password: bench
    dbname: bench
notify:
    sysOpen: false
    sleep: 60
YAML
(cd "$tmp/console" && exec "$bin" >"$tmp/console/out.log" 2>"$tmp/console/err.log") &
ours_pid=$!
pids+=("$ours_pid")
wait_port "$ours"
sleep 0.5
idle_rss=$(rss_kb "$ours_pid")

# --- nginx over the same files ---------------------------------------------------------
theirs=$(free_port)
www="$tmp/www"
mkdir -p "$www/css" "$www/js/element-ui@2.15.14" "$tmp/nginx"
cp "$root/web/static/css/index.css" "$www/css/index.css"
cp "$npm/element-ui/lib/index.js" "$www/js/element-ui@2.15.14/index.js"
curl -sf "http://127.0.0.1:$ours/login" -o "$www/login.html"
for f in "$www/css/index.css" "$www/js/element-ui@2.15.14/index.js"; do gzip -9 -n -k "$f"; done
chmod -R a+rX "$tmp"  # nginx's workers drop to an unprivileged user when started as root
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  types { text/css css; text/javascript js; text/html html; }
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$theirs;
    root $www;
    gzip_static on;
    gzip_vary on;
    location = /login { default_type "text/html; charset=utf-8"; try_files /login.html =404; }
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
pids+=("$!")
wait_port "$theirs"

# --- requests per second -----------------------------------------------------------------
rps() {  # port path [header]
  local args=(-t1 "-c$connections" "-d${seconds}s")
  [[ -n "${3:-}" ]] && args+=(-H "$3")
  wrk "${args[@]}" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec/ {print $2}'
}
check() {  # port path header -> "status bytes encoding"
  curl -s -o /dev/null -w '%{http_code} %{size_download}' ${3:+-H "$3"} "http://127.0.0.1:$1$2"
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "wrk -t1 -c$connections, $rounds rounds of ${seconds}s per side, taken in turns; medians:"
printf '%-40s %12s %12s %7s\n' "" "console r/s" "nginx r/s" "ratio"
while IFS='|' read -r name path header; do
  a=$(check "$ours" "$path" "$header"); b=$(check "$theirs" "$path" "$header")
  [[ "${a%% *}" == 200 && "${b%% *}" == 200 ]] || { echo "$name: console $a, nginx $b"; exit 1; }
  [[ "${a#* }" == "${b#* }" ]] || echo "note: $name sizes differ: console ${a#* } bytes, nginx ${b#* } bytes"
  ours_runs=(); theirs_runs=()
  for _ in $(seq 1 "$rounds"); do
    ours_runs+=("$(rps "$ours" "$path" "$header")")
    theirs_runs+=("$(rps "$theirs" "$path" "$header")")
  done
  ours_rps=$(printf '%s\n' "${ours_runs[@]}" | median)
  theirs_rps=$(printf '%s\n' "${theirs_runs[@]}" | median)
  printf '%-40s %12s %12s %7s\n' "$name" "$ours_rps" "$theirs_rps" "$(awk "BEGIN {printf \"%.2f\", $ours_rps / $theirs_rps}")"
done <<'CASES'
/css/index.css|/css/index.css|
/js/element-ui@2.15.14/index.js|/js/element-ui@2.15.14/index.js|
/js/element-ui@2.15.14/index.js (gzip)|/js/element-ui@2.15.14/index.js|Accept-Encoding: gzip
/login|/login|
CASES

# --- memory --------------------------------------------------------------------------------
$py - "$ours" "$ours_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
time.sleep(1.0)
# Still answering with them open.
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
ok = s.recv(64).startswith(b"HTTP/1.1 200")
print(f"resident memory with 1,000 idle connections: {rss() / 1024:.1f} MB (goal <= 40 MB), request answered: {ok}")
for c in socks:
    c.close()
PY
echo "resident memory idle (after start): $(awk "BEGIN {printf \"%.1f\", $idle_rss / 1024}") MB (goal <= 15 MB)"
echo "resident memory after the runs: $(awk "BEGIN {printf \"%.1f\", $(rss_kb "$ours_pid") / 1024}") MB"
