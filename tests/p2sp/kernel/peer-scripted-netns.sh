#!/usr/bin/env bash
# Inside tools/netns-run.sh: the tracker fixture (serving the test's torrent on its agent port)
# and the STUN responder, then the scripted-peer test of the whole engine.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
mkdir -p "$work/trt"
python3 "$root/tools/fixtures/tracker_fixture.py" --ready "$work/tready" --torrents "$work/trt" --max-seconds 300 &
pids+=($!)
python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 300 --mode normal &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/tready" ] && [ -f "$work/sready" ] && break; sleep 0.05; done
[ -f "$work/tready" ] && [ -f "$work/sready" ] || { echo "fixtures did not start" >&2; exit 1; }
cd "$work"
KYV_TORRENT_DIR="$work/trt" timeout 280 wine "$KYV_BUILD_DIR/tests/p2sp/kernel/test_p2sp_kernel_PeerScriptedTest.exe" \
  --gtest_brief=1
