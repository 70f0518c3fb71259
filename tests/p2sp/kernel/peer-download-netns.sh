#!/usr/bin/env bash
# Inside tools/netns-run.sh: two engine drivers in one namespace find each other through the
# tracker fixture. The seeder downloads the file from nginx, shares it and seeds; the leecher
# then downloads the same task from nginx (slowed down) and from the seeder at once. Both files
# must be byte-identical to the original, the leecher must have peer bytes and HTTP bytes, and
# the seeder must have uploaded.
#   peer-download-netns.sh [size in bytes]   (default 12 MiB)
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
size=${1:-12582912}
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

# The torrent (one file, the engine's piece-size rule) and its info hash.
hash=$(python3 - "$work/www/files/f.bin" "$work/trt" <<'PY'
import hashlib, math, os, sys
path, out = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)
def piece_length(n):
    v = n & 0xFFFFFFFF
    if v <= 0x200000:
        return 16384
    b = math.isqrt(v // 4096) & 0xFFFF
    for bit in range(12, -1, -1):
        if b & (1 << bit):
            return (1 << bit) * 1024
    return 16384
plen = piece_length(size)
hashes = b""
with open(path, "rb") as f:
    while True:
        block = f.read(plen)
        if not block:
            break
        hashes += hashlib.sha1(block).digest()
def s(b):
    return str(len(b)).encode() + b":" + b
info = b"d" + s(b"length") + b"i%de" % size + s(b"name") + s(b"f.bin") + s(b"piece length") + \
    b"i%de" % plen + s(b"pieces") + s(hashes) + b"e"
ih = hashlib.sha1(hashes).hexdigest().upper()
open(os.path.join(out, ih + ".trt"), "wb").write(b"d" + s(b"info") + info + b"e")
print(ih)
PY
) || { echo "no torrent" >&2; exit 1; }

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
    location /slow/ { alias $work/www/files/; limit_rate 64k; }
    location /seed/ { alias $work/www/files/; limit_rate 256k; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
pids+=($!)
python3 "$root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" --ready "$work/tready" \
  --torrents "$work/trt" --max-seconds 400 &
pids+=($!)
python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 400 --mode normal &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$work/tready" ] && [ -f "$work/sready" ] && curl -s -o /dev/null "http://127.0.0.1:$port/files/f.bin" && break
  sleep 0.1
done
[ -f "$work/tready" ] && [ -f "$work/sready" ] || { echo "fixtures did not start" >&2; exit 1; }

# Each driver from its own folder with its own livep.dat and engine log.
for who in seed leech; do
  cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$work/$who/"
done
printf '[Network]\r\nTcpPort=8090\r\n' > "$work/seed/livep.dat"
printf '[Network]\r\nTcpPort=8091\r\n' > "$work/leech/livep.dat"
winpath() { echo "Z:${1//\//\\}"; }
task() { echo "VUXEL://HTTP://127.0.0.1:$port/$1/f.bin|B2=$size|P2=$hash"; }

cd "$work/seed"
timeout 300 wine ./kyvdrive.exe --seed 200 --timeout 240 --log-level 1 "$(task seed)" "$(winpath "$work/seed/f.bin")" \
  >"$work/seed.txt" 2>&1 &
seeder=$!
pids+=($seeder)
for _ in $(seq 1200); do
  grep -q '^summary:' "$work/seed.txt" 2>/dev/null && break
  kill -0 "$seeder" 2>/dev/null || break
  sleep 0.1
done
grep -q '^summary:' "$work/seed.txt" || { echo "the seeder did not complete" >&2; tail -n 5 "$work/seed.txt" >&2; exit 1; }
# The share goes out at the second second after completion.
for _ in $(seq 100); do
  grep -q '"hex": "....0304' "$work/packets.jsonl" 2>/dev/null && break
  sleep 0.1
done

cd "$work/leech"
start=$(date +%s)
timeout 300 wine ./kyvdrive.exe --timeout 240 --log-level 1 "$(task slow)" "$(winpath "$work/leech/f.bin")" \
  >"$work/leech.txt" 2>&1
rc=$?
end=$(date +%s)
# The seeder's next progress lines show what it uploaded.
sleep ${KYV_SEED_LINGER:-2.5}
kill "$seeder" 2>/dev/null
wait "$seeder" 2>/dev/null
echo "leecher exit $rc after $((end - start)) s"
grep '^\[' "$work/leech.txt" | tail -n 1
grep '^summary:' "$work/leech.txt"
grep '^\[' "$work/seed.txt" | tail -n 1
show_logs() {
  for who in seed leech; do
    echo "---- $who log (peer lines)"
    cat "$work/$who/TidewellLog/"* 2>/dev/null | tr -d '\r' | grep -a -i 'peer\|handshake\|connect\|bitfield\|share' | tail -n 30
  done
}
[ "$rc" = 0 ] || { echo "the leecher did not complete" >&2; tail -n 5 "$work/leech.txt" >&2; show_logs; exit 1; }
want=$(sha1sum < "$work/www/files/f.bin" | cut -d' ' -f1)
for who in seed leech; do
  got=$(sha1sum < "$work/$who/f.bin" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "the $who's file differs ($got, want $want)" >&2; exit 1; }
done
python3 - "$work/leech.txt" "$work/seed.txt" "$size" <<'PY' || { show_logs; exit 1; }
import re, sys
def last(path):
    rows = [l for l in open(path, errors="replace") if l.startswith("[")]
    return dict(re.findall(r"(\w+)=(\d+)", rows[-1]))
leech, seed, size = last(sys.argv[1]), last(sys.argv[2]), int(sys.argv[3])
http, peer, up = int(leech["http"]), int(leech["peer"]), int(seed["up"])
print("leecher: http %d bytes (%.0f %%), peer %d bytes (%.0f %%); seeder uploaded %d bytes"
      % (http, 100.0 * http / size, peer, 100.0 * peer / size, up))
assert peer > 0, "the leecher took nothing from the seeder"
assert http > 0, "the leecher took nothing from nginx"
assert up > 0, "the seeder counted no upload"
PY
