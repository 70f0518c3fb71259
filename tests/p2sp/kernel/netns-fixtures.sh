# shellcheck shell=bash
# Sourced by the tests that run engine drivers inside tools/netns-run.sh: the start-up of their
# fixtures (nginx on a free port, the tracker fixture, the STUN responder, the UTP relay), the
# drivers' folders and the end of it all. Every wait is bounded; what a test starts goes into
# pids, and fixture_end (the EXIT trap) stops it.
#   fixture_begin                 work (a new folder), pids () and the EXIT trap fixture_end
#   fixture_end                   stops every process in pids and removes work (KYV_KEEP_WORK
#                                 keeps it)
#   fixture_torrent FILE [ARG...] the torrent of FILE in work/trt (tools/swarm/make_torrent.py
#                                 with ARG...); sets hash
#   fixture_nginx LOCATION...     nginx on 127.0.0.1:<a free port> (sets port), root work/www,
#                                 each argument a location block of its server
#   fixture_start READY COMMAND...  COMMAND in the background, a fixture whose ready file is READY
#   fixture_tracker SECONDS [ARG...]  the tracker fixture with ARG...: its packets in
#                                 work/packets.jsonl, the torrents of work/trt
#   fixture_stun SECONDS          the STUN responder answering Open
#   fixture_relay SECONDS AB BA [ARG...]  the UTP relay with ARG... between the leecher (A)
#                                 127.0.0.1:8091 and the seeder (B) 127.0.0.1:8090: A reaches B
#                                 at face B 127.0.0.2:20002, B sees A at face A 127.0.0.3:20003,
#                                 impairments AB and BA, its counts in work/relay.json; sets relay
#   fixture_ready [URL]           0 once every fixture started is ready and URL answers (10 s at
#                                 the most)
#   fixture_driver NAME PORT      work/NAME: kyvdrive.exe, livep.dat with its TCP port, an engine
#                                 log folder
#   fixture_drivers               the seeder's work/seed (port 8090) and the leecher's
#                                 work/leech (port 8091)
#   fixture_winpath PATH          the Wine (Z:) form of a Unix path
#   fixture_task LOCATION         the task of work/www/files/f.bin at nginx's /LOCATION/ (size
#                                 and hash)
#   fixture_seed COMMAND...       COMMAND from work/seed, its output in work/seed.txt (sets
#                                 seeder); 0 once it printed its summary
#   fixture_shared                0 once the tracker fixture got a share
# The swarm runs (tools/swarm/swarm-lib.sh) have their own fixtures and end their drivers by a
# stop file:
#   fixture_swarm_begin NAME      work (a new folder NAME.*) and the EXIT trap: the drivers
#                                 ended, swarm_stop, work removed (KYV_SWARM_KEEP=1 keeps it)
#   fixture_drivers_end           every driver in drivers told to stop by work/stop, each ended
#                                 after 30 s
#   fixture_stopped PID           0 once PID ended within 30 s of work/stop (its exit code in rc)
fixture_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
fixture_face_a=127.0.0.3:20003
fixture_face_b=127.0.0.2:20002

fixture_begin() {
  work=$(mktemp -d)
  pids=()
  fixture_readies=()
  trap fixture_end EXIT
}

fixture_end() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
  [ -n "${KYV_KEEP_WORK:-}" ] && { echo "work folder kept: $work"; return; }
  [ -n "${work:-}" ] && rm -rf "$work"
}

fixture_torrent() {
  local file=$1
  shift
  mkdir -p "$work/trt"
  hash=$(python3 "$fixture_root/tools/swarm/make_torrent.py" "$file" --out-dir "$work/trt" "$@") ||
    { echo "no torrent" >&2; return 1; }
}

fixture_nginx() {
  local location
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/www" "$work/nginx/tmp"
  {
    cat <<CONF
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
CONF
    for location in "$@"; do echo "    $location"; done
    echo "  }"
    echo "}"
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

fixture_start() {
  local ready=$1
  shift
  "$@" &
  pids+=($!)
  fixture_readies+=("$ready")
}

fixture_tracker() {
  local seconds=$1
  shift
  mkdir -p "$work/trt"
  fixture_start "$work/tready" python3 "$fixture_root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" \
    --ready "$work/tready" --torrents "$work/trt" --max-seconds "$seconds" "$@"
}

fixture_stun() {
  fixture_start "$work/sready" python3 "$fixture_root/tools/fixtures/stun_responder.py" --ready "$work/sready" \
    --seconds "$1" --mode normal
}

fixture_relay() {
  local seconds=$1 ab=$2 ba=$3
  shift 3
  fixture_start "$work/rready" python3 "$fixture_root/tools/fixtures/utp_relay.py" --a 127.0.0.1:8091 \
    --b 127.0.0.1:8090 --face-a $fixture_face_a --face-b $fixture_face_b --ab "$ab" --ba "$ba" --seed 17 \
    --stats "$work/relay.json" --ready "$work/rready" --max-seconds "$seconds" "$@"
  relay=${pids[-1]}
}

fixture_ready() {
  local _ f up
  for _ in $(seq 100); do
    up=1
    for f in "${fixture_readies[@]}"; do [ -f "$f" ] || { up=; break; }; done
    [ -n "$up" ] && { [ -z "${1:-}" ] || curl -s -o /dev/null "$1"; } && return 0
    sleep 0.1
  done
  echo "fixtures did not start" >&2
  return 1
}

fixture_driver() {
  mkdir -p "$work/$1/TidewellLog"
  cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$work/$1/"
  printf '[Network]\r\nTcpPort=%s\r\n' "$2" >"$work/$1/livep.dat"
}

fixture_drivers() {
  fixture_driver seed 8090
  fixture_driver leech 8091
}

fixture_winpath() { echo "Z:${1//\//\\}"; }
fixture_task() { echo "VUXEL://HTTP://127.0.0.1:$port/$1/f.bin|B2=$size|P2=$hash"; }

fixture_seed() {
  (cd "$work/seed" && exec "$@" >"$work/seed.txt" 2>&1) &
  seeder=$!
  pids+=($seeder)
  local _
  for _ in $(seq 1200); do
    grep -q '^summary:' "$work/seed.txt" 2>/dev/null && break
    kill -0 "$seeder" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^summary:' "$work/seed.txt" || { echo "the seeder did not complete" >&2; tail -n 5 "$work/seed.txt" >&2; return 1; }
}

# The share goes out at the second second after completion.
fixture_shared() {
  local _
  for _ in $(seq 100); do
    grep -q '"hex": "....0304' "$work/packets.jsonl" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

fixture_swarm_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  drivers=
  trap 'fixture_drivers_end; swarm_stop
        if [ "${KYV_SWARM_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi' EXIT
}

fixture_drivers_end() {
  local p _
  touch "$work/stop"
  for p in ${drivers:-}; do
    for _ in $(seq 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
}

fixture_stopped() {
  local _
  touch "$work/stop"
  for _ in $(seq 150); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$1" 2>/dev/null && return 1
  wait "$1"
  rc=$?
  drivers=
  return 0
}
