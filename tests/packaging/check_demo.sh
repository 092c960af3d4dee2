#!/usr/bin/env bash
# Runs `make demo`'s script against the built binary until the site owner's and a
# supplier's mail have arrived (at most 120 s), then interrupts it as Ctrl-C would and
# checks that it stopped everything it started: the service, the mail catcher, MariaDB.
# Usage: check_demo.sh <source dir> <build dir> <demo dir>
set -euo pipefail
src=$1 build=$2 demo=$3
fail() { echo "FAIL: $*" >&2; [[ -f "$demo/service.log" ]] && tail -20 "$demo/service.log" >&2; exit 1; }

out=$(mktemp)
set -m  # the demo gets its own process group, and SIGINT is not ignored in it
DEMO_DIR="$demo" DEMO_PORT=free DEMO_SLEEP=2 DEMO_EVERY=1 "$src/scripts/demo/run" "$build" >"$out" 2>&1 &
demo_pid=$!
cleanup() {
  # Only when a check failed while the demo still runs.
  if kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT "$demo_pid" 2>/dev/null || true
    sleep 20
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
  fi
  cat "$out"
  rm -f "$out"
}
trap cleanup EXIT

mail_with() {  # subject recipient-pattern
  grep -l "^mail [0-9]* to $2: $1 " "$out" >/dev/null 2>&1
}
for _ in $(seq 1 1200); do
  mail_with 站长订单通知 'owner@demo\.example' && mail_with 供货商订单通知 '[a-z]*@supplier\.example' && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo stopped by itself"
  sleep 0.1
done
mail_with 站长订单通知 'owner@demo\.example' || fail "no mail to the site owner within 120 s"
mail_with 供货商订单通知 '[a-z]*@supplier\.example' || fail "no mail to a supplier within 120 s"

# The console answers on the printed address with the printed password.
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/login.*|\1|p' "$out")
[[ -n "$port" ]] || fail "no console address printed"
password=$(sed -n 's/.*password: \([^ ]*\)$/\1/p' "$out")
[[ -n "$password" ]] || fail "no console password printed"
grep -q "http://127.0.0.1:$port/login" "$out" || fail "the console's address is not printed"
/usr/bin/python3 - "$port" "$password" <<'PY' || fail "the printed password does not log in"
import json, sys, urllib.request
port, password = sys.argv[1], sys.argv[2]
req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/login", data=json.dumps({"password": password}).encode(),
                             headers={"Content-Type": "application/json"})
answer = json.load(urllib.request.urlopen(req, timeout=10))
sys.exit(0 if answer.get("code") == 200 else 1)
PY

# Each mail is kept as .eml and as the .html body.
first=$(ls "$demo/mails"/*.eml | head -1)
grep -q '^Subject: ' "$first" || fail "$first is not a mail"
grep -q '订单ID' "${first%.eml}.html" || fail "${first%.eml}.html holds no order"

# Ctrl-C: the script stops what it started and exits.
kill -INT "$demo_pid"
for _ in $(seq 1 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not stop within 30 s of SIGINT"
wait "$demo_pid" || true
socket=$(sed -n 's/.*-S \([^ ]*mysqld\.sock\).*/\1/p' "$out")
[[ -n "$socket" ]] || fail "no MariaDB socket printed"
# One look at the process table (a loop over /proc forks too much on a busy machine): the
# service runs in $demo/run, the catcher names $demo/mails, MariaDB its temporary folder.
left=$(ps -eo pid=,args= | grep -F -e "$demo/" -e "${socket%/*}/" | grep -v -e 'grep -F' || true)
left+=$(find /proc/[0-9]*/cwd -maxdepth 0 -lname "$demo/run" 2>/dev/null || true)
[[ -z "$left" ]] || fail "left running after Ctrl-C: $left"
[[ ! -e "$(dirname "$socket")" ]] || fail "the demo's MariaDB folder $(dirname "$socket") is still there"
echo "demo OK"
