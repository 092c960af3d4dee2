#!/usr/bin/env bash
# The unit file passes `systemd-analyze verify` and its offline security exposure is at
# most 2.0 ("OK"). verify insists that ExecStart names an existing executable, so a copy
# of the unit points at the built binary.
# Usage: check_unit.sh <systemd-analyze> <unit file> <built binary>
set -euo pipefail
analyze=$1 unit=$2 binary=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

copy="$tmp/order-notifier.service"
sed "s|^ExecStart=/usr/bin/order-notifier|ExecStart=$binary|" "$unit" >"$copy"
grep -q "^ExecStart=$binary" "$copy" || fail "the unit's ExecStart is not /usr/bin/order-notifier"

if ! "$analyze" verify --man=no "$copy" >"$tmp/verify.out" 2>&1 || [[ -s "$tmp/verify.out" ]]; then
  cat "$tmp/verify.out" >&2
  fail "systemd-analyze verify is not clean"
fi

# --threshold counts in tenths: 20 is an exposure of 2.0.
status=0
"$analyze" security --offline=yes --threshold=20 --no-pager "$copy" >"$tmp/security.out" 2>&1 || status=$?
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$tmp/security.out")
[[ -n "$exposure" ]] || { cat "$tmp/security.out" >&2; fail "no exposure level in the output"; }
echo "exposure level: $exposure"
if [[ $status -ne 0 ]]; then
  grep '✗' "$tmp/security.out" >&2 || true
  fail "exposure $exposure is above 2.0"
fi

# Under ProtectSystem=strict only the state directory is writable, and the service
# writes config.yaml and its journal into its working directory.
state=$(sed -n 's/^StateDirectory=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
[[ "$workdir" == "/var/lib/$state" ]] || fail "WorkingDirectory=$workdir is not the state directory /var/lib/$state"
echo "unit file OK"
