# Sourced by the tests that run two engine drivers over UTP inside tools/netns-run.sh: the
# leecher (A) on 127.0.0.1:8091 and the seeder (B) on 127.0.0.1:8090, the UTP relay between
# them (A reaches B at face B 127.0.0.2:20002, B sees A at face A 127.0.0.3:20003), the tracker
# fixture, the STUN responder and nginx. Every wait is bounded.
#   utp_pair_begin SIZE             work folder, a random file, its torrent, nginx: files/ at full
#                                   speed, seed/ at 256 KiB/s (the seeder fetches its torrent in
#                                   time), slow/ at 16 KiB/s (the leecher's HTTP share stays small)
#   utp_pair_fixtures SCRIPT AB BA  tracker fixture (SCRIPT: its JSON), STUN, relay with the
#                                   impairments AB and BA, its stats and capture
#   utp_pair_seed [POLICY]          the seeder completes from HTTP and shares (POLICY: lines of its
#                                   [PolicyControl1] section, printf %b escapes)
#   utp_pair_leech_policy [POLICY]  the leecher's livep.dat
#   utp_pair_relay_stop             stops the relay, so that its counts and capture are complete
#   utp_pair_log WHO                the engine log of seed or leech, as text
#   utp_pair_show                   the peer and UTP lines of both logs and the relay's counts
#   utp_pair_end                    stops what utp_pair_* started and removes the work folder
# Sets work, port, hash, size, seeder and pids.
utp_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
utp_face_a=127.0.0.3:20003
utp_face_b=127.0.0.2:20002

utp_pair_end() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
  [ -n "${KYV_KEEP_WORK:-}" ] && { echo "work folder kept: $work"; return; }
  [ -n "${work:-}" ] && rm -rf "$work"
}

utp_pair_begin() {
  size=$1
  work=$(mktemp -d)
  pids=()
  mkdir -p "$work/www/files" "$work/trt" "$work/nginx/tmp" "$work/seed/TidewellLog" "$work/leech/TidewellLog"
  head -c "$size" /dev/urandom >"$work/www/files/f.bin"
  hash=$(python3 "$utp_root/tools/swarm/make_torrent.py" "$work/www/files/f.bin" --out-dir "$work/trt") ||
    { echo "no torrent" >&2; return 1; }
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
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
  for who in seed leech; do cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$work/$who/"; done
  printf '[Network]\r\nTcpPort=8090\r\n' >"$work/seed/livep.dat"
  printf '[Network]\r\nTcpPort=8091\r\n' >"$work/leech/livep.dat"
}

utp_pair_fixtures() {
  printf '%s\n' "$1" >"$work/tracker.json"
  python3 "$utp_root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" --ready "$work/tready" \
    --torrents "$work/trt" --script "$work/tracker.json" --max-seconds 300 &
  pids+=($!)
  python3 "$utp_root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 300 --mode normal &
  pids+=($!)
  python3 "$utp_root/tools/fixtures/utp_relay.py" --a 127.0.0.1:8091 --b 127.0.0.1:8090 --face-a $utp_face_a \
    --face-b $utp_face_b --ab "$2" --ba "$3" --seed 17 --stats "$work/relay.json" --capture "$work/capture.jsonl" \
    --ready "$work/rready" --max-seconds 300 &
  utp_relay=$!
  pids+=($utp_relay)
  for _ in $(seq 100); do
    [ -f "$work/tready" ] && [ -f "$work/sready" ] && [ -f "$work/rready" ] &&
      curl -s -o /dev/null "http://127.0.0.1:$port/files/f.bin" && return 0
    sleep 0.1
  done
  echo "fixtures did not start" >&2
  return 1
}

utp_pair_relay_stop() {
  kill "$utp_relay" 2>/dev/null
  wait "$utp_relay" 2>/dev/null
  return 0
}

utp_winpath() { echo "Z:${1//\//\\}"; }
utp_task() { echo "VUXEL://HTTP://127.0.0.1:$port/$1/f.bin|B2=$size|P2=$hash"; }

utp_pair_seed() {
  [ -z "${1:-}" ] || printf '[PolicyControl1]\r\n%b' "$1" >>"$work/seed/livep.dat"
  (cd "$work/seed" && exec timeout 280 wine ./kyvdrive.exe --seed 240 --timeout 260 --log-level 1 "$(utp_task seed)" \
     "$(utp_winpath "$work/seed/f.bin")" >"$work/seed.txt" 2>&1) &
  seeder=$!
  pids+=($seeder)
  for _ in $(seq 1200); do
    grep -q '^summary:' "$work/seed.txt" 2>/dev/null && break
    kill -0 "$seeder" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^summary:' "$work/seed.txt" || { echo "the seeder did not complete" >&2; tail -n 5 "$work/seed.txt" >&2; return 1; }
  for _ in $(seq 100); do
    grep -q '"hex": "....0304' "$work/packets.jsonl" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the seeder did not share" >&2
  return 1
}

utp_pair_leech_policy() {
  [ -z "${1:-}" ] || printf '[PolicyControl1]\r\n%b' "$1" >>"$work/leech/livep.dat"
}

utp_pair_log() { cat "$work/$1/TidewellLog/"* 2>/dev/null | tr -d '\r'; }

utp_pair_show() {
  for who in seed leech; do
    echo "---- $who log (peer and UTP lines)"
    utp_pair_log $who | grep -a -i 'peer\|handshake\|connect\|utp\|seed \[\|reason' | tail -n 40
  done
  echo "---- relay"; cat "$work/relay.json" 2>/dev/null; echo
}
