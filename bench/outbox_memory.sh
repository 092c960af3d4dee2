#!/usr/bin/env bash
# Resident memory of the outbox drain with a long queue: a journal of 10,000 pending
# mails of 20 KB, drained against a local SMTP sink that waits before accepting each
# message (so sessions stay open side by side). Prints the drain's resident memory before
# it starts and the most seen while it runs (goal: at most 10 MB above idle).
# Usage: outbox_memory.sh <build-dir>   (OUTBOX_BENCH_COUNT, _SIZE, _SECONDS, _DELAY)
set -euo pipefail
build_dir=$(cd "${1:-build-bench}" && pwd)
driver="$build_dir/bench/bench_journal_outbox"
[[ -x "$driver" ]] || { echo "missing $driver (build with -DON_BUILD_BENCH=ON)"; exit 1; }

count=${OUTBOX_BENCH_COUNT:-10000}
size=${OUTBOX_BENCH_SIZE:-20480}
seconds=${OUTBOX_BENCH_SECONDS:-20}
delay=${OUTBOX_BENCH_DELAY:-0.5}

tmp=$(mktemp -d /tmp/order-notifier-outboxbench.XXXXXX)
sink_pid=""
cleanup() {
  if [[ -n "$sink_pid" ]]; then
    kill "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A minimal SMTP sink on a free loopback port: accepts everything, waits `delay` seconds
# before answering the end of each message.
cat >"$tmp/sink.py" <<'EOF'
import asyncio, sys
delay = float(sys.argv[1])
async def session(reader, writer):
    writer.write(b"220 sink ready\r\n")
    in_data = False
    while True:
        line = await reader.readline()
        if not line:
            break
        if in_data:
            if line == b".\r\n":
                in_data = False
                await asyncio.sleep(delay)
                writer.write(b"250 2.0.0 queued\r\n")
            continue
        verb = line[:4].upper()
        if verb == b"EHLO":
            writer.write(b"250-sink\r\n250 8BITMIME\r\n")
        elif verb == b"DATA":
            in_data = True
            writer.write(b"354 go ahead\r\n")
        elif verb == b"QUIT":
            writer.write(b"221 bye\r\n")
            await writer.drain()
            break
        else:
            writer.write(b"250 ok\r\n")
        await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(session, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
EOF
python3 "$tmp/sink.py" "$delay" >"$tmp/port" &
sink_pid=$!
for _ in $(seq 50); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
port=$(head -1 "$tmp/port")

mkdir "$tmp/journal"
"$driver" --fill "$tmp/journal" --count "$count" --size "$size"
echo "journal file: $(du -m "$tmp/journal/order-notifier.db" | cut -f1) MB"
"$driver" --drain "$tmp/journal" --port "$port" --seconds "$seconds" >/dev/null 2>"$tmp/drain.err"
cat "$tmp/drain.err"
above=$(sed -n 's/.*above_idle_kb=\([0-9-]*\).*/\1/p' "$tmp/drain.err" | tail -1)
echo "drain resident memory above idle: $(awk "BEGIN {printf \"%.1f\", $above / 1024}") MB (goal <= 10 MB)"
