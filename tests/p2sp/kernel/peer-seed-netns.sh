#!/usr/bin/env bash
# Inside tools/netns-run.sh: a seeder that completes its file from HTTP before it has the
# torrent still seeds it. Two engine drivers, nginx as file and torrent server on 127.0.0.1:80:
#   peer-seed-netns.sh http   the torrent server sends the torrent slowly (SWARM_TRT_RATE): the
#                             seeder's file is complete long before it; once it comes the file
#                             is checked against it and the connected leecher gets the bit-field
#   peer-seed-netns.sh peer   the torrent server has no torrent while the seeder asks for it:
#                             the seeder takes it from the leecher (metadata), checks its file
#                             and sends that leecher its bit-field
#   peer-seed-netns.sh leech  the seeder has its torrent; the leecher, which the torrent server
#                             refuses, takes it from the seeder (metadata) on a link that
#                             came up before it had it, and then asks for blocks
#   a second word utp: the leecher connects to the seeder over UTP only (UTPENABLE_NAT0=1)
# Both drivers are listed at their real ports, so each may connect to the other at once.
# Either way the leecher, with peers only, ends byte-identical with every byte from the seeder.
# Every step has a bound.
set -u
mode=${1:-http}
link=${2:-tcp}
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
. "$root/tools/swarm/swarm-lib.sh"
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$root/tests/p2sp/kernel/netns-fixtures.sh"
fixture_swarm_begin seed
fail() { echo "FAIL: $*" >&2; exit 1; }
show() { echo "---- $1"; tail -n "${2:-15}" "$1"; }
# log_has NAME TEXT: the driver's engine log (GBK) has a line with TEXT.
log_has() {
  python3 - "$work/$1/TidewellLog" "$2" <<'PY'
import glob, sys
text = "".join(open(p, encoding="gbk", errors="replace").read() for p in glob.glob(sys.argv[1] + "/*.log"))
lines = [l.strip() for l in text.splitlines() if sys.argv[2] in l]
for l in lines[:3]:
    print("  log:", l)
sys.exit(0 if lines else 1)
PY
}

case "$mode" in
http) export SWARM_TRT_RATE=300 ;;  # about 5 KiB of torrent: some 17 s
peer|leech) ;;
*) fail "mode http, peer or leech" ;;
esac
size=$((16 * 1024 * 1024))
swarm_start "$work" 400 1m || fail "fixtures"
swarm_file seed.bin "$size" || fail "test file or torrent"
trt="$work/nginx/www/$SWARM_HASH.trt"
echo "file $size bytes, info hash $SWARM_HASH, torrent $(stat -c %s "$trt") bytes"
[ "$mode" = peer ] && mv "$trt" "$work/held.trt"

# The seeder: HTTP at full speed, then seeding until told to stop.
seeder=$(swarm_driver seeder 8091) || fail "seeder folder"
wine "$seeder/kyvdrive.exe" --quiet --log-level 1 --timeout 120 --seed 300 \
  --stop-file "$(swarm_dos "$work/stop")" --done-file "$(swarm_dos "$work/seeder.done")" \
  "VUXEL://http://127.0.0.1/files/seed.bin|B2=$size|P2=$SWARM_HASH" "$(swarm_dos "$seeder/seed.bin")" \
  > "$work/seeder.txt" 2>&1 &
seed_pid=$!
drivers=$seed_pid
swarm_wait_file "$work/seeder.done" 120 "$seed_pid" || { show "$work/seeder.txt"; fail "the seeder did not complete"; }
[ "$(sha1sum < "$seeder/seed.bin" | cut -d' ' -f1)" = "$SWARM_SHA1" ] || fail "the seeder's file differs"
swarm_wait_share 30 || { show "$work/seeder.txt"; fail "the seeder did not share the file"; }
echo "seeder complete and shared: $(cat "$work/seeder.done")"
if [ "$mode" = peer ]; then
  # Its one fetch of the torrent was answered 404; the leecher finds it in place.
  grep -Eq "GET /$SWARM_HASH.trt HTTP/1.[01]\" 404" "$work/nginx/access.log" || fail "the seeder's torrent fetch was not refused"
  mv "$work/held.trt" "$trt"
fi
[ "$mode" = leech ] && mv "$trt" "$work/held.trt"

# The leecher: peers only.
leecher=$(swarm_driver leecher 8092) || fail "leecher folder"
case "$link" in
tcp) ;;
utp) printf '[PolicyControl1]\r\nUTPENABLE_NAT0=1\r\n' >> "$leecher/livep.dat" ;;
*) fail "link tcp or utp" ;;
esac
timeout 200 wine "$leecher/kyvdrive.exe" --quiet --log-level 1 --timeout 150 \
  "VUXEL://B2=$size|P2=$SWARM_HASH" "$(swarm_dos "$leecher/seed.bin")" > "$work/leecher.txt" 2>&1
rc=$?
echo "leecher: exit $rc"
show "$work/leecher.txt" 3
[ "$rc" = 0 ] || { show "$work/seeder.txt" 5; log_has seeder "[Meta]"; fail "the leecher did not complete"; }
[ "$(sha1sum < "$leecher/seed.bin" | cut -d' ' -f1)" = "$SWARM_SHA1" ] || fail "the leecher's file differs"
peer=$(grep '] done=' "$work/leecher.txt" | tail -n 1 | tr ' ' '\n' | sed -n 's/^peer=//p')
[ "${peer:-0}" = "$size" ] || fail "the leecher's peer bytes ($peer) are not the file size"

# The seeder had its file before the torrent, checked it against it and found every piece good.
case "$mode" in
http) log_has seeder "[Meta] load http ok" || fail "the seeder did not load the torrent from HTTP" ;;
peer) log_has seeder "[Meta] p2p load ok" || fail "the seeder did not load the torrent from the leecher" ;;
leech) log_has leecher "[Meta] p2p load ok" || fail "the leecher did not load the torrent from the seeder"
       # The tracker's notify had the seeder connect to the leecher too.
       log_has seeder "connect to 127.0.0.1:8092" || fail "the seeder did not connect to the leecher" ;;
esac
# With utp the leecher's own connection is UTP and the seeder's is TCP: whichever the two keep
# carries the file.
[ "$link" = utp ] && grep '^utp:' "$work/leecher.txt" | tail -n 1
if [ "$mode" != leech ]; then
  log_has seeder "seed check start" || fail "the seeder did not check its file against the torrent"
  pieces=$(( (size + 65535) / 65536 ))
  log_has seeder "seed check done, $pieces of $pieces pieces good" || fail "the seeder's check did not pass every piece"
fi

fixture_stopped "$seed_pid" || fail "the seeder did not stop within 30 s of its stop file"
[ "$rc" = 0 ] || { show "$work/seeder.txt"; fail "the seeder did not end cleanly"; }
echo "PASS $mode"
