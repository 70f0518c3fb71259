#!/usr/bin/env bash
# NAT detection over loopback, one row per STUN server behaviour. Runs inside a network namespace
# of its own (tools/netns-run.sh): the servers sit on the fixed addresses 127.0.0.1 and 127.0.0.2
# port 3478. stund answers as a server without NAT between; the scripted responder gives the
# other rows.
#   netns-run.sh <build> bash tests/p2sp/net/stun-netns.sh
set -u
[ -n "${KYV_NETNS:-}" ] || { echo "stun-netns: run through tools/netns-run.sh"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
exe=$KYV_BUILD_DIR/tests/p2sp/net/test_p2sp_net_StunClientTest.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true

fails=0
run_row() {  # expected name, then the server command
  local expected=$1; shift
  rm -f "$work/ready"
  "$@" &
  local pid=$!
  for _ in $(seq 50); do
    if [ -f "$work/ready" ] || { [ "$1" = stund ] && ss -uln 2>/dev/null | grep -q '127.0.0.2:3478'; }; then break; fi
    sleep 0.1
  done
  local out
  out=$(KYV_STUN_EXPECT=$expected timeout 120 wine "$exe" --gtest_filter='StunNamespace.*' --gtest_brief=1 2>&1)
  local rc=$?
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  local took
  took=$(printf '%s\n' "$out" | grep -o 'NAT type .*' | tr -d '\r')
  if [ $rc -eq 0 ]; then
    echo "ok   $expected: $* ($took)"
  else
    echo "FAIL $expected: $*"; printf '%s\n' "$out" | tail -n 20; fails=$((fails + 1))
  fi
}

responder() { exec python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/ready" --seconds 60 --mode "$1"; }

if command -v stund >/dev/null; then
  run_row Open stund -h 127.0.0.1 -a 127.0.0.2
else
  echo "skip stund row: stund is not installed (tools/install-deps.sh)"
fi
run_row Open responder normal
run_row SymFirewall responder only1
run_row Open responder late2
run_row Blocked responder foreign
run_row Blocked responder nomapped
run_row Blocked responder silent
[ $fails -eq 0 ]
