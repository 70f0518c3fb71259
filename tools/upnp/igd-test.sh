#!/usr/bin/env bash
# The UPnP port mapper against a real gateway: miniupnpd in the namespaces of igd-netns.sh, the
# mapper's test executable (test UpnpIgd.*) under Wine in "cli", in a Wine prefix of its own
# whose wineserver starts inside that namespace. The executable maps TCP 10023 and waits; this
# script checks the mapping with upnpc and in igd's nft ruleset, lets the executable delete it,
# and checks that both are gone. Where namespaces cannot be made here the test is skipped
# (exit 77) with the reason.
# Usage: tools/upnp/igd-test.sh <build folder>
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
reason=$(bash "$here/igd-netns.sh" check) || { echo "skipped: $reason"; exit 77; }

export KYV_BUILD_DIR=$build
export KYV_WINEPREFIX=$build/wineprefix-upnp
bash "$here/../wine-prefix.sh" "$build" || exit 1
. "$here/../wine-env.sh"
exe=$build/tests/p2sp/net/test_p2sp_net_UpnpPortMapperTest.exe
[ -f "$exe" ] || { echo "FAIL: $exe is not built"; exit 1; }
work=$(mktemp -d "$build/upnp-igd.XXXXXX")
fail=0

cleanup() {
  wineserver -k 2>/dev/null
  bash "$here/igd-netns.sh" down "$work/ns"
  [ -n "${keep:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

bash "$here/igd-netns.sh" up "$work/ns" || { echo "FAIL: the gateway did not come up"; exit 1; }
igd=$(cat "$work/ns/igd"); cli=$(cat "$work/ns/cli")
list() { ip netns exec "$cli" upnpc -l 2>&1; }
rules() { ip netns exec "$igd" nft list ruleset 2>&1; }
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }

# upnpc alone first: the gateway answers in the namespaces.
if list | grep -q 'Found valid IGD : http://192.168.77.1:5000/'; then ok "upnpc finds the gateway"; else bad "upnpc finds no gateway"; list | tail -n 5; fi

mkdir -p "$work/sync"
sync=$(winepath -w "$work/sync" 2>/dev/null)
wineserver -k 2>/dev/null
# The wineserver, which owns the sockets, starts inside "cli".
ip netns exec "$cli" env KYV_UPNP_IGD="$sync" KYV_UPNP_LOCAL=192.168.77.2 \
  bash -c 'wineserver -p5; cd "$(dirname "$1")" && exec wine "$1" --gtest_filter=UpnpIgd.* --gtest_brief=0' _ "$exe" \
  >"$work/test.log" 2>&1 &
job=$!

# While the executable holds the mapping: look at the gateway (bounded).
for _ in $(seq 1 600); do
  [ -f "$work/sync/mapped" ] && break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$work/sync/mapped" ]; then
  echo "MapPort gave $(tr -d '\r\n' <"$work/sync/mapped")"
  if list | grep -q "TCP 10023->192.168.77.2:10023 'TidewellKyv TCP Port:10023'"; then
    ok "upnpc -l lists 10023 -> 192.168.77.2:10023 \"TidewellKyv TCP Port:10023\""
  else
    bad "upnpc -l does not list the mapping"; list | tail -n 4
  fi
  if rules | grep -q 'dport 10023 dnat ip to 192.168.77.2:10023'; then ok "igd's nft ruleset forwards 10023"; else bad "no rule for 10023 in igd's ruleset"; rules; fi
else
  bad "the executable never reported its mapping"
fi
touch "$work/sync/checked"
wait "$job"; rc=$?
sed -n '/\[ RUN\|measured\|Failure\|Expected\|Which is\|OK \]\|FAILED\|SKIPPED/p' "$work/test.log" | head -n 30
[ "$rc" = 0 ] && ok "test executable passed" || bad "test executable exit code $rc"
grep -q '^\[  PASSED  \] 1 test' "$work/test.log" || bad "UpnpIgd.MapsAndDeletesThroughARealGateway did not run and pass"
if [ -f "$work/sync/removed" ]; then
  if list | grep -q "10023->"; then bad "the mapping is still listed after RemoveAllMappings"; else ok "mapping gone after Cancel and RemoveAllMappings"; fi
  if rules | grep -q 'dport 10023'; then bad "the nft rule is still there"; else ok "nft rule gone"; fi
else
  bad "the executable never removed its mappings"
fi
[ "$fail" = 0 ] || { keep=1; echo "logs kept in $work"; tail -n 30 "$work/ns/miniupnpd.log" 2>/dev/null; }
wineserver -k 2>/dev/null
[ "$fail" = 0 ] && bash "$here/../drop-prefix.sh" "$KYV_WINEPREFIX"
exit $fail
