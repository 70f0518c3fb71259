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
#   peer-download-utp-netns.sh [clean|lossy|reset] [size in bytes]
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
mode=${1:-clean}
size=${2:-4194304}
case $mode in
  clean) impair= ;;
  lossy) impair=loss=1,delay=20 ;;
  reset) impair= ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KYV_KEEP_WORK:-}" ] && { echo "work folder kept: $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/files" "$work/trt" "$work/nginx/tmp" "$work/seed/TidewellLog" "$work/leech/TidewellLog"
head -c "$size" /dev/urandom > "$work/www/files/f.bin"
hash=$(python3 "$root/tools/swarm/make_torrent.py" "$work/www/files/f.bin" --out-dir "$work/trt") || { echo "no torrent" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /files/ { }
    location /slow/ { alias $work/www/files/; limit_rate 16k; }
    location /seed/ { alias $work/www/files/; limit_rate 256k; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
pids+=($!)
# Leecher (A) 127.0.0.1:8091 and seeder (B) 127.0.0.1:8090 on their shared UDP ports; the
# leecher reaches the seeder at face B, the seeder sees the leecher at face A.
cat > "$work/tracker.json" <<JSON
{"nat": 3, "version": 63,
 "addresses": {"127.0.0.1:8090": "127.0.0.2:20002", "127.0.0.1:8091": "127.0.0.1:9"}}
JSON
python3 "$root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" --ready "$work/tready" \
  --torrents "$work/trt" --script "$work/tracker.json" --max-seconds 400 &
pids+=($!)
python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 400 --mode normal &
pids+=($!)
python3 "$root/tools/fixtures/utp_relay.py" --a 127.0.0.1:8091 --b 127.0.0.1:8090 --face-a 127.0.0.3:20003 \
  --face-b 127.0.0.2:20002 --ab "$impair" --ba "$impair" --seed 17 --stats "$work/relay.json" \
  --ready "$work/rready" --max-seconds 400 &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$work/tready" ] && [ -f "$work/sready" ] && [ -f "$work/rready" ] &&
    curl -s -o /dev/null "http://127.0.0.1:$port/files/f.bin" && break
  sleep 0.1
done
[ -f "$work/tready" ] && [ -f "$work/sready" ] && [ -f "$work/rready" ] || { echo "fixtures did not start" >&2; exit 1; }

for who in seed leech; do
  cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$work/$who/"
done
printf '[Network]\r\nTcpPort=8090\r\n' > "$work/seed/livep.dat"
[ "$mode" = reset ] && printf '[PolicyControl1]\r\nUTPENABLE_UP=0\r\n' >> "$work/seed/livep.dat"
printf '[Network]\r\nTcpPort=8091\r\n' > "$work/leech/livep.dat"
winpath() { echo "Z:${1//\//\\}"; }
task() { echo "VUXEL://HTTP://127.0.0.1:$port/$1/f.bin|B2=$size|P2=$hash"; }

cd "$work/seed"
timeout 300 wine ./kyvdrive.exe --seed 240 --timeout 280 --log-level 1 "$(task seed)" "$(winpath "$work/seed/f.bin")" \
  >"$work/seed.txt" 2>&1 &
seeder=$!
pids+=($seeder)
for _ in $(seq 1200); do
  grep -q '^summary:' "$work/seed.txt" 2>/dev/null && break
  kill -0 "$seeder" 2>/dev/null || break
  sleep 0.1
done
grep -q '^summary:' "$work/seed.txt" || { echo "the seeder did not complete" >&2; tail -n 5 "$work/seed.txt" >&2; exit 1; }
for _ in $(seq 100); do
  grep -q '"hex": "....0304' "$work/packets.jsonl" 2>/dev/null && break
  sleep 0.1
done

show_logs() {
  for who in seed leech; do
    echo "---- $who log (peer and UTP lines)"
    cat "$work/$who/TidewellLog/"* 2>/dev/null | tr -d '\r' | grep -a -i 'peer\|handshake\|connect\|utp\|seed \[' | tail -n 40
  done
  echo "---- relay"; cat "$work/relay.json" 2>/dev/null; echo
}

cd "$work/leech"
if [ "$mode" = reset ]; then
  timeout 200 wine ./kyvdrive.exe --timeout 180 --log-level 1 "$(task slow)" "$(winpath "$work/leech/f.bin")" \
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
timeout 300 wine ./kyvdrive.exe --timeout 240 --log-level 1 "$(task slow)" "$(winpath "$work/leech/f.bin")" \
  >"$work/leech.txt" 2>&1
rc=$?
end=$(date +%s)
sleep 2.5
kill "$seeder" 2>/dev/null
wait "$seeder" 2>/dev/null
sleep 1
echo "relay impairments: '${impair:-none}'; leecher exit $rc after $((end - start)) s"
grep '^\[' "$work/leech.txt" | tail -n 1
grep '^\[' "$work/seed.txt" | tail -n 1
[ "$rc" = 0 ] || { echo "the leecher did not complete" >&2; tail -n 5 "$work/leech.txt" >&2; show_logs; exit 1; }
want=$(sha1sum < "$work/www/files/f.bin" | cut -d' ' -f1)
for who in seed leech; do
  got=$(sha1sum < "$work/$who/f.bin" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "the $who's file differs ($got, want $want)" >&2; show_logs; exit 1; }
done
python3 - "$work/leech.txt" "$work/relay.json" "$size" <<'PY' || { show_logs; exit 1; }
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

PY
