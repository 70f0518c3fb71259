#!/usr/bin/env bash
# Inside tools/netns-run.sh: the tracker fixture (serving the test's torrent on its agent port)
# and the STUN responder, then the scripted-peer test of the whole engine.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$here/netns-fixtures.sh"
fixture_begin
mkdir -p "$work/trt"
fixture_start "$work/tready" python3 "$fixture_root/tools/fixtures/tracker_fixture.py" --ready "$work/tready" \
  --torrents "$work/trt" --max-seconds 300
fixture_stun 300
fixture_ready || exit 1
cd "$work"
KYV_TORRENT_DIR="$work/trt" timeout 280 wine "$KYV_BUILD_DIR/tests/p2sp/kernel/test_p2sp_kernel_PeerScriptedTest.exe" \
  --gtest_brief=1
