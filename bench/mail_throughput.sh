#!/usr/bin/env bash
# Mail sending against postfix's smtp-sink on a free loopback port:
#  1. throughput: postfix's smtp-source and our sender (bench_mail_send, through
#     SendEmail) each deliver the same number of messages of the same body size with the
#     same number of sessions in flight, alternately for a few rounds; prints both rates
#     and their ratio (goal: ours at least 0.8 of smtp-source's);
#  2. memory: 1,000 mails in flight at once (the sink holds each at DATA), and the
#     sender's peak resident memory against a single mail.
# Only smtp-sink and smtp-source of the postfix package are used; no mail daemon runs.
# Usage: mail_throughput.sh <build-dir>   (MAIL_BENCH_COUNT, _CONCURRENCY, _SIZE, _ROUNDS)
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
driver="$build_dir/bench/bench_mail_send"
[[ -x "$driver" ]] || { echo "missing $driver (build with -DON_BUILD_BENCH=ON)"; exit 1; }
sink=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)
source=$(command -v smtp-source || echo /usr/sbin/smtp-source)
[[ -x "$sink" && -x "$source" ]] || { echo "missing smtp-sink/smtp-source (scripts/install-deps --bench)"; exit 1; }

count=${MAIL_BENCH_COUNT:-1000}
concurrency=${MAIL_BENCH_CONCURRENCY:-100}
size=${MAIL_BENCH_SIZE:-4096}
rounds=${MAIL_BENCH_ROUNDS:-3}
in_flight=1000

ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d /tmp/order-notifier-mailbench.XXXXXX)
sink_pid=""
stop_sink() {
  if [[ -n "$sink_pid" ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
    sink_pid=""
  fi
}
trap 'stop_sink; rm -rf "$tmp"' EXIT

# smtp-sink must drop super-user privileges when started as root.
privs=()
[[ $(id -u) -eq 0 ]] && privs=(-u nobody)

start_sink() {  # extra smtp-sink options
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$sink" "${privs[@]}" -a -m 4096 "$@" "127.0.0.1:$port" 4096 >"$tmp/sink.log" 2>&1 &
  sink_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$tmp/sink.log"
  exit 1
}

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$2"; }

echo "mail throughput: $count messages, $concurrency sessions in flight, $size-byte bodies, $rounds rounds"
start_sink
ratios=()
for round in $(seq 1 "$rounds"); do
  t0=$(now)
  "$source" -m "$count" -s "$concurrency" -l "$size" -f shop@example.com -t owner@example.com \
    -S "order notification" -M localhost "127.0.0.1:$port"
  t1=$(now)
  source_rate=$(calc "$count / ($t1 - $t0)")

  t0=$(now)
  "$driver" --port "$port" --count "$count" --concurrency "$concurrency" --size "$size" \
    >/dev/null 2>"$tmp/driver.err" || { cat "$tmp/driver.err"; exit 1; }
  t1=$(now)
  ours_rate=$(field rate "$tmp/driver.err")
  ours_wall=$(calc "$count / ($t1 - $t0)")
  ratio=$(calc "$ours_rate / $source_rate")
  ratios+=("$ratio")
  printf 'round %d: smtp-source %.0f msg/s; ours %.0f msg/s (%.0f msg/s counting process start-up); ratio %.2f\n' \
    "$round" "$source_rate" "$ours_rate" "$ours_wall" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p")
printf 'median ratio ours/smtp-source: %.2f (goal >= 0.80)\n' "$median"
stop_sink

echo "memory: $in_flight mails in flight at once (the sink waits 2 s before answering DATA)"
start_sink -w 2
"$driver" --port "$port" --count 1 --concurrency 1 --size "$size" >/dev/null 2>"$tmp/one.err"
"$driver" --port "$port" --count "$in_flight" --concurrency "$in_flight" --size "$size" \
  >/dev/null 2>"$tmp/many.err" || { cat "$tmp/many.err"; exit 1; }
one=$(field peak_rss_kb "$tmp/one.err")
many=$(field peak_rss_kb "$tmp/many.err")
printf 'one mail: peak RSS %d KiB; %s mails in flight (most at once: %s, %s s): peak RSS %d KiB (%.1f KiB a mail)\n' \
  "$one" "$(field sent "$tmp/many.err")" "$(field most_in_flight "$tmp/many.err")" \
  "$(field seconds "$tmp/many.err")" "$many" "$(calc "($many - $one) / $in_flight")"
