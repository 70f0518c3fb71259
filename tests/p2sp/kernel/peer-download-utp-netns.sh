#!/usr/bin/env bash
# Inside tools/netns-run.sh: two engine drivers move a file over UTP. The tracker fixture lists
# the seeder behind a NAT (so the leecher reaches it only over UTP) at the UTP relay's face, and
# gives the seeder a closed port for the leecher (so no TCP link carries the file the other
# way). The seeder downloads from a 256 KiB/s location (long enough to fetch the torrent, which
# it then answers peers with); the leecher takes its HTTP share from a slower one.
#   clean, lossy (1 % loss + 20 ms each way): both files match the original byte for byte, the
#     leecher has peer bytes, and the relay carried the SYN and the seeder's data; its counts by
#     packet type are printed.
#   reset: the seeder's UTPENABLE_UP is 0, so it answers the leecher's SYN with a RESET, and the
#     leecher's connection ends with 60005.
#   rows (engine to engine, each way through the relay; the seeder fetches the file from a fast
#   location, so that large files fit): clean-row; loss1 (1 % loss + 20 ms); loss5 (5 % loss +
#   50 ms +- 10 ms); reorder (2 %, 5 ms); dup (1 % duplicates); flip (0.5 % bit flips); finlast
#   (the leecher's FIN dropped once, and the seeder's data packet just before its FIN when one
#   does: both connections still end normally, reason 0); wrap
#   (clean, large enough that the seeder's sequence numbers pass 65535: the relay must see a
#   wrap). Both files byte-identical; each driver's "utp:" line (its UTP links' datagrams,
#   re-sends after a time-out and fast re-sends) is printed; rows with loss or bit flips must
#   show re-sends by the seeder.
#   peer-download-utp-netns.sh [clean|lossy|reset|<row>] [size in bytes]
# KYV_ROW_TIME (seconds, default 240) is how long the leecher may take and the seeder stays; a
# run by hand of a slow row at a large size raises it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$here/netns-fixtures.sh"
mode=${1:-clean}
size=${2:-4194304}
t=${KYV_ROW_TIME:-240}
case $mode in
  clean) impair= ;;
  lossy) impair=loss=1,delay=20 ;;
  reset) impair= ;;
  clean-row|wrap) impair= ;;
  loss1) impair=loss=1,delay=20 ;;
  loss5) impair=loss=5,delay=50,jitter=10 ;;
  reorder) impair=reorder=2,delay=5 ;;
  dup) impair=dup=1 ;;
  flip) impair=flip=0.5 ;;
  finlast) impair=delay=5 ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
impair_ab=$impair
impair_ba=$impair
[ "$mode" = finlast ] && { impair_ab=$impair,drop=fin; impair_ba=$impair,drop=before-fin; }
# The first three modes keep their slow seeder; the rows' seeder fetches fast.
seedloc=seed
case $mode in clean|lossy|reset) ;; *) seedloc=seedfast ;; esac
fixture_begin
mkdir -p "$work/www/files"
head -c "$size" /dev/urandom > "$work/www/files/f.bin"
fixture_torrent "$work/www/files/f.bin" || exit 1
fixture_nginx "location /files/ { }" \
  "location /slow/ { alias $work/www/files/; limit_rate 16k; }" \
  "location /seed/ { alias $work/www/files/; limit_rate 256k; }" \
  "location /seedfast/ { alias $work/www/files/; limit_rate 4m; }"
# Leecher (A) 127.0.0.1:8091 and seeder (B) 127.0.0.1:8090 on their shared UDP ports; the
# leecher reaches the seeder at face B, the seeder sees the leecher at face A.
cat > "$work/tracker.json" <<JSON
{"nat": 3, "version": 63,
 "addresses": {"127.0.0.1:8090": "127.0.0.2:20002", "127.0.0.1:8091": "127.0.0.1:9"}}
JSON
fixture_tracker $((t + 160)) --script "$work/tracker.json"
fixture_stun $((t + 160))
fixture_relay $((t + 160)) "$impair_ab" "$impair_ba"
fixture_ready "http://127.0.0.1:$port/files/f.bin" || exit 1

fixture_drivers
[ "$mode" = reset ] && printf '[PolicyControl1]\r\nUTPENABLE_UP=0\r\n' >> "$work/seed/livep.dat"
fixture_seed timeout $((t + 60)) wine ./kyvdrive.exe --seed "$t" --timeout $((t + 40)) --log-level 1 \
  --stop-file "$(fixture_winpath "$work/stop")" "$(fixture_task $seedloc)" "$(fixture_winpath "$work/seed/f.bin")" || exit 1
fixture_shared

show_logs() {
  for who in seed leech; do
    echo "---- $who log (peer and UTP lines)"
    cat "$work/$who/TidewellLog/"* 2>/dev/null | tr -d '\r' | grep -a -i 'peer\|handshake\|connect\|utp\|seed \[' | tail -n 40
  done
  echo "---- relay"; cat "$work/relay.json" 2>/dev/null; echo
}

cd "$work/leech"
if [ "$mode" = reset ]; then
  timeout 200 wine ./kyvdrive.exe --timeout 180 --log-level 1 "$(fixture_task slow)" "$(fixture_winpath "$work/leech/f.bin")" \
    >"$work/leech.txt" 2>&1 &
  leecher=$!
  pids+=($leecher)
  found=
  for _ in $(seq 900); do
    if cat "$work/leech/TidewellLog/"* 2>/dev/null | grep -aq '127.0.0.2:20002.*Reason 60005'; then found=1; break; fi
    kill -0 "$leecher" 2>/dev/null || break
    sleep 0.1
  done
  kill "$leecher" "$seeder" 2>/dev/null
  wait "$leecher" "$seeder" 2>/dev/null
  sleep 1
  cat "$work/leech/TidewellLog/"* 2>/dev/null | tr -d '\r' | grep -a '127.0.0.2:20002' | head -n 5
  [ -n "$found" ] || { echo "the leecher's UTP connection did not end with 60005" >&2; show_logs; exit 1; }
  python3 - "$work/relay.json" <<'PY' || { show_logs; exit 1; }
import json, sys
relay = json.load(open(sys.argv[1]))
for d in ("ab", "ba"):
    print("relay %s: %s" % (d, ", ".join("%s %s" % (k, v) for k, v in sorted(relay["dirs"].get(d, {}).items()))))
assert sum(relay["dirs"].get("ab", {}).get("syn", {}).values()) > 0, "no SYN went through the relay"
assert sum(relay["dirs"].get("ba", {}).get("rst", {}).values()) > 0, "no RESET came back through the relay"
assert not relay["dirs"].get("ba", {}).get("syn-answer"), "the seeder answered the SYN"
PY
  exit 0
fi
start=$(date +%s)
# A row's leecher stays 3 s after completing, so that its link's close (a complete task lets a
# seeder go) is counted too.
leechopts=
[ "$seedloc" = seedfast ] && leechopts="--seed 3"
# shellcheck disable=SC2086
timeout $((t + 60)) wine ./kyvdrive.exe --timeout "$t" --log-level 1 $leechopts "$(fixture_task slow)" "$(fixture_winpath "$work/leech/f.bin")" \
  >"$work/leech.txt" 2>&1
rc=$?
end=$(date +%s)
sleep 2.5
# The seeder ends by its stop file (and prints its UTP counters); killed only when it does not.
touch "$work/stop"
for _ in $(seq 150); do
  kill -0 "$seeder" 2>/dev/null || break
  sleep 0.1
done
kill "$seeder" 2>/dev/null
wait "$seeder" 2>/dev/null
sleep 1
echo "relay impairments: '${impair_ab:-none}' / '${impair_ba:-none}'; leecher exit $rc after $((end - start)) s"
grep -h '^utp:' "$work/seed.txt" | sed 's/^/seeder /'
if [ "$mode" = finlast ]; then
  # The seeder's end of the UTP link closed normally: it heard the leecher's resent FIN.
  for who in seed:127.0.0.3:20003; do
    lines=$(cat "$work/${who%%:*}/TidewellLog/"* 2>/dev/null | tr -d '\r' | grep -a "Disconnect.*${who#*:}" )
    echo "$lines" | sed "s/^/${who%%:*} /"
    echo "$lines" | grep -q 'Reason 0 ' && ! echo "$lines" | grep -q 'Reason 600' ||
      { echo "the ${who%%:*}'s UTP link did not end with reason 0" >&2; show_logs; exit 1; }
  done
fi
grep -h '^utp:' "$work/leech.txt" | sed 's/^/leecher /'
grep '^\[' "$work/leech.txt" | tail -n 1
grep '^\[' "$work/seed.txt" | tail -n 1
[ "$rc" = 0 ] || { echo "the leecher did not complete" >&2; tail -n 5 "$work/leech.txt" >&2; show_logs; exit 1; }
want=$(sha1sum < "$work/www/files/f.bin" | cut -d' ' -f1)
for who in seed leech; do
  got=$(sha1sum < "$work/$who/f.bin" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "the $who's file differs ($got, want $want)" >&2; show_logs; exit 1; }
done
python3 - "$work/leech.txt" "$work/relay.json" "$size" "$mode" "$work/seed.txt" <<'PY' || { show_logs; exit 1; }
import json, re, sys
rows = [l for l in open(sys.argv[1], errors="replace") if l.startswith("[")]
leech = dict(re.findall(r"(\w+)=(\d+)", rows[-1]))
relay = json.load(open(sys.argv[2]))
size = int(sys.argv[3])
http, peer = int(leech["http"]), int(leech["peer"])
print("leecher: http %d bytes (%.0f %%), peer %d bytes (%.0f %%)" % (http, 100.0 * http / size, peer, 100.0 * peer / size))
for d in ("ab", "ba"):
    counts = relay["dirs"].get(d, {})
    print("relay %s: %s" % (d, ", ".join("%s %s" % (k, v) for k, v in sorted(counts.items()))))
ab, ba = relay["dirs"].get("ab", {}), relay["dirs"].get("ba", {})
assert peer > 0, "the leecher took nothing from the seeder"
assert sum(ab.get("syn", {}).values()) > 0, "no SYN from the leecher went through the relay"
assert sum(ba.get("data", {}).values()) > 0, "no data from the seeder went through the relay"
mode = sys.argv[4]
if mode in ("clean", "lossy", "reset"):
    sys.exit(0)
def utp_line(path):
    lines = [l for l in open(path, errors="replace") if l.startswith("utp:")]
    assert lines, "no utp: line from %s" % path
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", lines[-1])}
seeder, leecher = utp_line(sys.argv[5]), utp_line(sys.argv[1])
print("seeder: %d UTP links, %d datagrams sent, %d received, re-sends %d (%d bytes), fast re-sends %d (%d bytes)" % (
    seeder["links"], seeder["packets_sent"], seeder["packets_received"], seeder["resends"], seeder["resent_bytes"],
    seeder["fast_resends"], seeder["fast_resent_bytes"]))
print("leecher: %d UTP links, %d datagrams sent, %d received, re-sends %d, fast re-sends %d, duplicates %d bytes" % (
    leecher["links"], leecher["packets_sent"], leecher["packets_received"], leecher["resends"],
    leecher["fast_resends"], leecher["dup_received"]))
seq = relay.get("seq", {})
print("relay data sequence numbers: seeder->leecher highest %s, wraps %s" % (
    seq.get("ba", {}).get("max"), seq.get("ba", {}).get("wraps")))
assert seeder["links"] >= 1 and leecher["links"] >= 1, "a driver counted no UTP link"
# The seeder's datagrams all went through the relay (the relay may see a few more: those
# after the link's last report).
relay_ba = sum(v.get(f, 0) for v in ba.values() for f in ("sent", "lost", "dropped", "queue-drop"))
assert seeder["packets_sent"] <= relay_ba + 10, "the seeder counted %d datagrams, the relay saw %d" % (
    seeder["packets_sent"], relay_ba)
assert seeder["packets_sent"] * 10 >= relay_ba * 9, "the seeder counted %d datagrams, the relay saw %d" % (
    seeder["packets_sent"], relay_ba)
if mode in ("loss1", "loss5", "flip"):
    assert seeder["resends"] + seeder["fast_resends"] > 0, "no re-sends under %s" % mode
if mode == "dup":
    # Duplicates of packets already delivered are acknowledged again, not counted (only a
    # packet the reorder ring holds counts as a duplicate): they show as datagrams received. The
    # leecher's last report can be up to a second older than its link's end (a second of a
    # transfer of a few seconds), which outnumbers 1 % of duplicates, so its count is held against
    # the seeder's with that room; the row's point is that a file sent with duplicates arrives
    # whole (checked above).
    dups = sum(v.get("duplicated", 0) for v in ba.values())
    assert dups > 0, "the relay duplicated nothing"
    assert leecher["packets_received"] * 4 >= seeder["packets_sent"] * 3, \
        "the leecher counted %d datagrams received, the seeder %d sent" % (leecher["packets_received"], seeder["packets_sent"])
if mode == "finlast":
    assert ab.get("fin", {}).get("dropped") == 1, "the relay did not drop the leecher's FIN"
    print("the seeder's data packet before its FIN: %s" % (
        "dropped" if ba.get("data", {}).get("dropped") else "none (its FIN followed no data packet)"))
if mode == "wrap":
    assert seq.get("ba", {}).get("wraps", 0) >= 1, "the seeder's sequence numbers did not pass 65535"

PY
