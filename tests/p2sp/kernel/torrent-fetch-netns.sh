#!/usr/bin/env bash
# Inside tools/netns-run.sh: a task that uses peers fetches its torrent over HTTP from the
# torrent server ("/<HASH>.trt" on port 80, served here by the tracker fixture) while it
# downloads the file from a slowed nginx, and checks every piece against that torrent. Two rows:
#   good  nginx serves the file the torrent describes: the task loads the torrent from HTTP and
#         completes with a byte-identical file;
#   bad   one byte of the file nginx serves differs: its piece fails the check against the
#         fetched torrent every time it comes, and the task fails instead of ending with the
#         wrong bytes.
#   torrent-fetch-netns.sh [size in bytes]   (default 4 MiB)
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
size=${1:-4194304}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "${KYV_KEEP_WORK:-}" ] && { echo "work folder kept: $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/good" "$work/www/bad" "$work/trt" "$work/nginx/tmp"
head -c "$size" /dev/urandom > "$work/www/good/f.bin"
hash=$(python3 "$root/tools/swarm/make_torrent.py" "$work/www/good/f.bin" --out-dir "$work/trt") ||
  { echo "no torrent" >&2; exit 1; }
[ -f "$work/trt/$hash.trt" ] || { echo "no $hash.trt" >&2; exit 1; }
# The bad copy: one byte in the middle of the file changed.
python3 - "$work/www/good/f.bin" "$work/www/bad/f.bin" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x5A
open(sys.argv[2], "wb").write(data)
PY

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
    # Slow enough that the torrent is in before the last piece.
    location / { limit_rate 256k; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
pids+=($!)
python3 "$root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" --ready "$work/tready" \
  --torrents "$work/trt" --max-seconds 300 &
pids+=($!)
python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 300 --mode normal &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$work/tready" ] && [ -f "$work/sready" ] && curl -s -o /dev/null "http://127.0.0.1:$port/good/f.bin" && break
  sleep 0.1
done
[ -f "$work/tready" ] && [ -f "$work/sready" ] || { echo "fixtures did not start" >&2; exit 1; }
winpath() { echo "Z:${1//\//\\}"; }

fails=0
for row in good bad; do
  dir="$work/$row"
  mkdir -p "$dir/TidewellLog"
  cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$dir/"
  printf '[Network]\r\nTcpPort=8090\r\n' > "$dir/livep.dat"
  (cd "$dir" && timeout 200 wine ./kyvdrive.exe --timeout 150 --log-level 1 \
     "VUXEL://HTTP://127.0.0.1:$port/$row/f.bin|B2=$size|P2=$hash" "$(winpath "$dir/f.bin")" >"$dir/out.txt" 2>&1)
  rc=$?
  log=$(cat "$dir/TidewellLog/"* 2>/dev/null | tr -d '\r')
  loaded=$(grep -ac '\[Meta\] load http ok' <<<"$log")
  failed=$(grep -ac 'Index = [0-9]* ErrorCode' <<<"$log")
  echo "$row: exit $rc, torrent loaded from HTTP $loaded time(s), pieces that failed their check $failed"
  grep '^summary:' "$dir/out.txt"
  ok=1
  [ "$loaded" = 1 ] || { echo "$row: the torrent was not loaded from the torrent server" >&2; ok=0; }
  if [ "$row" = good ]; then
    [ "$rc" = 0 ] || { echo "good: the download did not complete" >&2; ok=0; }
    cmp -s "$dir/f.bin" "$work/www/good/f.bin" || { echo "good: the file differs" >&2; ok=0; }
    [ "$failed" = 0 ] || { echo "good: a piece failed its check" >&2; ok=0; }
  else
    [ "$rc" = 1 ] || { echo "bad: exit $rc, not the failure (1)" >&2; ok=0; }
    [ "$failed" -ge 1 ] || { echo "bad: no piece failed its check" >&2; ok=0; }
    [ ! -f "$dir/f.bin" ] || ! cmp -s "$dir/f.bin" "$work/www/bad/f.bin" ||
      { echo "bad: the wrong bytes were kept as the file" >&2; ok=0; }
  fi
  if [ "$ok" = 0 ]; then
    fails=$((fails + 1))
    tail -n 5 "$dir/out.txt" >&2
    grep -a 'Meta\|ErrorCode' <<<"$log" | tail -n 20 >&2
  fi
done
grep -c '"http"' "$work/packets.jsonl" 2>/dev/null | sed 's/^/HTTP requests at the torrent server: /'
exit $((fails > 0))
