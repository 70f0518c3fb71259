#!/usr/bin/env bash
# Inside tools/netns-run.sh: a swarm of engine drivers, each a process of its own from a folder
# of its own, around the tracker fixture and nginx (file and torrent server). A 64 MiB file:
# the seeder downloads it from nginx and shares it (--seed);
#   swarm-netns.sh swarm    the leecher, with nginx's /slow/ at 1 MiB/s a connection, takes it
#                           from HTTP and the seeder at once: byte-identical, and its last task
#                           figures show HTTP and peer bytes of at least 10 % each; then a task
#                           with peers only (no HTTP source) also ends byte-identical
#   swarm-netns.sh corrupt  one byte of the seeder's file is flipped after it completed: the
#                           leecher logs the piece that failed its check, takes it again and
#                           ends byte-identical
# Every step has a bound; the whole run ends well inside the test's own TIMEOUT.
set -u
mode=${1:-swarm}
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
. "$root/tools/swarm/swarm-lib.sh"
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$root/tests/p2sp/kernel/netns-fixtures.sh"
# A driver still running at the end is told to stop, then ended after 30 s. KYV_SWARM_KEEP=1
# keeps the run's folder (logs, packets, files) for a look afterwards.
fixture_swarm_begin swarm
fail() { echo "FAIL: $*" >&2; exit 1; }
show() { echo "---- $1"; tail -n "${2:-15}" "$1"; }

size=$((64 * 1024 * 1024))
swarm_start "$work" 760 1m || fail "fixtures"
swarm_file swarm.bin "$size" || fail "test file or torrent"
echo "file $size bytes, info hash $SWARM_HASH"
seeder=$(swarm_driver seeder 8091) || fail "seeder folder"

# The seeder: HTTP at 4 MiB/s a connection, then seeding until told to stop (bounded by --seed),
# uploading at most 4 MiB/s: however fast the peer link, HTTP keeps its share of the leecher.
wine "$seeder/kyvdrive.exe" --quiet --log-level 1 --timeout 120 --seed 600 --uplimit 4194304 \
  --stop-file "$(swarm_dos "$work/stop")" \
  --done-file "$(swarm_dos "$work/seeder.done")" \
  "VUXEL://http://127.0.0.1/seed/swarm.bin|B2=$size|P2=$SWARM_HASH" "$(swarm_dos "$seeder/swarm.bin")" \
  > "$work/seeder.txt" 2>&1 &
seed_pid=$!
drivers=$seed_pid
swarm_wait_file "$work/seeder.done" 120 "$seed_pid" || { show "$work/seeder.txt"; fail "the seeder did not complete"; }
echo "seeder: $(cat "$work/seeder.done")"
[ "$(sha1sum < "$seeder/swarm.bin" | cut -d' ' -f1)" = "$SWARM_SHA1" ] || fail "the seeder's file differs"
swarm_wait_share 30 || { show "$work/seeder.txt"; fail "the seeder did not share the file at the tracker"; }
echo "seeder shares $SWARM_HASH"

# leech NAME ADDRESS SECONDS: a driver run to its end; its output in WORK/NAME.txt.
leech() {
  local dir
  dir=$(swarm_driver "$1" "$4") || return 1
  timeout $(($3 + 30)) wine "$dir/kyvdrive.exe" --quiet --timeout "$3" "$2" "$(swarm_dos "$dir/swarm.bin")" \
    > "$work/$1.txt" 2>&1
  local rc=$?
  echo "$1: exit $rc"
  show "$work/$1.txt" 4
  [ "$(sha1sum < "$dir/swarm.bin" 2>/dev/null | cut -d' ' -f1)" = "$SWARM_SHA1" ] || { echo "$1: the file differs" >&2; return 1; }
  [ "$rc" = 0 ] || return 1
}
# figure NAME FIELD: a field of the last progress line (the last GetTaskInfo).
figure() { grep '] done=' "$work/$1.txt" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"; }

case "$mode" in
swarm)
  # Three HTTP connections at 1 MiB/s each beside a peer link of at most 4 MiB/s: each side
  # keeps a clear share, also when the peer link is slow. The engine does not hold a peer on
  # the loopback to its upload limit (a LAN peer), so the link is shaped on the namespace's lo:
  # what the seeder sends from its listening port, or to the leecher's port, at 32 Mbit/s.
  # (htb: the namespace's kernel has no prio qdisc.)
  tc qdisc add dev lo root handle 1: htb default 20 &&
    tc class add dev lo parent 1: classid 1:10 htb rate 32mbit ceil 32mbit burst 256k quantum 60000 &&
    tc class add dev lo parent 1: classid 1:20 htb rate 10gbit ceil 10gbit quantum 60000 &&
    tc filter add dev lo parent 1: protocol ip u32 match ip sport 8091 0xffff flowid 1:10 &&
    tc filter add dev lo parent 1: protocol ip u32 match ip dport 8092 0xffff flowid 1:10 ||
    fail "the peer link could not be shaped on lo"
  leech leecher "VUXEL://http://127.0.0.1/slow/swarm.bin|B2=$size|P2=$SWARM_HASH|H7=3" 150 8092 ||
    fail "the leecher did not end byte-identical"
  tc qdisc del dev lo root
  http=$(figure leecher http) peer=$(figure leecher peer)
  echo "leecher: http=$http peer=$peer of $size"
  [ "${http:-0}" -ge $((size / 10)) ] || fail "HTTP bytes below 10 %"
  [ "${peer:-0}" -ge $((size / 10)) ] || fail "peer bytes below 10 %"
  leech peeronly "VUXEL://B2=$size|P2=$SWARM_HASH" 300 8093 || fail "the peer-only task did not end byte-identical"
  [ "$(figure peeronly peer)" = "$size" ] || fail "the peer-only task's peer bytes are not the file size"
  [ "$(figure peeronly http)" = 0 ] || fail "the peer-only task shows HTTP bytes"
  ;;
corrupt)
  # One byte in the last piece (peers take blocks from the end of the file).
  at=$((size - 70000))
  python3 - "$seeder/swarm.bin" "$at" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2]))
    b = f.read(1)
    f.seek(int(sys.argv[2]))
    f.write(bytes([b[0] ^ 0x5A]))
PY
  piece=$((at / 131072))
  echo "flipped the byte at $at (piece $piece) of the seeder's file"
  leech leecher "VUXEL://http://127.0.0.1/slow/swarm.bin|B2=$size|P2=$SWARM_HASH" 150 8092 ||
    fail "the leecher did not end byte-identical"
  python3 - "$work/leecher/TidewellLog" "$piece" <<'PY' || fail "the leecher did not report the failed piece"
import glob, sys
text = "".join(open(p, encoding="gbk", errors="replace").read() for p in glob.glob(sys.argv[1] + "/*.log"))
lines = [l for l in text.splitlines() if "校验数据失败" in l]
for l in lines:
    print("log:", l.strip())
sys.exit(0 if any("Index = %s " % sys.argv[2] in l for l in lines) else 1)
PY
  echo "leecher: http=$(figure leecher http) peer=$(figure leecher peer) of $size"
  ;;
*)
  fail "mode swarm or corrupt"
  ;;
esac

fixture_stopped "$seed_pid" || fail "the seeder did not stop within 30 s of its stop file"
echo "seeder: exit $rc"
[ "$rc" = 0 ] || { show "$work/seeder.txt"; fail "the seeder did not end cleanly"; }
echo "PASS $mode"
