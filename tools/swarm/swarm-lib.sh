# Shared steps of the swarm runs (sourced by the swarm test and bench/peer-download.sh), inside a
# network namespace of the run's own (tools/netns-run.sh): the tracker fixture without its agent,
# the scripted STUN responder answering Open, nginx as file and torrent server on 127.0.0.1:80,
# and engine drivers each from a folder of its own with its own livep.dat. Every wait is bounded.
#   swarm_start WORK SECONDS [RATE]   fixtures up for at most SECONDS; nginx's /slow/ at RATE
#   swarm_file NAME BYTES             a random file under /files/ and its torrent; sets
#                                     SWARM_FILE (path), SWARM_HASH (info hash), SWARM_SIZE
#   swarm_driver NAME TCPPORT         a driver folder WORK/NAME (kyvdrive.exe, livep.dat, an
#                                     engine log folder); prints its path. The program is the
#                                     build's, or KYV_SWARM_DRIVER (another build's kyvdrive.exe)
#   swarm_dos PATH                    the Wine (Z:) form of a Unix path
#   swarm_wait_file PATH SECONDS [PID]  0 once PATH exists; 1 after SECONDS or when PID ended
#   swarm_wait_share SECONDS          0 once the tracker got a share of SWARM_HASH
#   swarm_stop                        every process the run started, ended
swarm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SWARM_PIDS=()

swarm_dos() { local p; p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); echo "Z:${p//\//\\}"; }

swarm_start() {
  SWARM_WORK=$1
  local seconds=$2 rate=${3:-1m}
  [ "${KYV_NETNS:-}" = 1 ] || { echo "swarm: needs tools/netns-run.sh" >&2; return 2; }
  mkdir -p "$SWARM_WORK"
  python3 "$swarm_root/tools/fixtures/tracker_fixture.py" --no-agent --log "$SWARM_WORK/packets.jsonl" \
    --ready "$SWARM_WORK/tracker.ready" --max-seconds "$seconds" &
  SWARM_PIDS+=($!)
  python3 "$swarm_root/tools/fixtures/stun_responder.py" --mode normal --ready "$SWARM_WORK/stun.ready" \
    --seconds "$seconds" &
  SWARM_PIDS+=($!)
  bash "$swarm_root/tools/swarm/swarm-nginx.sh" start "$SWARM_WORK/nginx" "$rate" || return 1
  local _
  for _ in $(seq 100); do
    [ -f "$SWARM_WORK/tracker.ready" ] && [ -f "$SWARM_WORK/stun.ready" ] && return 0
    sleep 0.05
  done
  echo "swarm: the tracker or STUN fixture did not start" >&2
  return 1
}

swarm_file() {
  SWARM_FILE=$SWARM_WORK/nginx/www/files/$1
  SWARM_SIZE=$2
  if [ "$(stat -c %s "$SWARM_FILE" 2>/dev/null)" != "$SWARM_SIZE" ]; then
    head -c "$SWARM_SIZE" /dev/urandom > "$SWARM_FILE.tmp" && mv "$SWARM_FILE.tmp" "$SWARM_FILE" || return 1
  fi
  SWARM_HASH=$(python3 "$swarm_root/tools/swarm/make_torrent.py" "$SWARM_FILE" --out-dir "$SWARM_WORK/nginx/www") ||
    return 1
  SWARM_SHA1=$(sha1sum < "$SWARM_FILE" | cut -d' ' -f1)
}

swarm_driver() {
  local dir=$SWARM_WORK/$1
  mkdir -p "$dir/TidewellLog"
  cp "${KYV_SWARM_DRIVER:-$KYV_BUILD_DIR/bin/kyvdrive.exe}" "$dir/kyvdrive.exe" || return 1
  # The engine reads livep.dat beside the program: a listening port of its own, no UPnP, the
  # torrent fetched at the first tick.
  printf '[Network]\r\nTcpPort=%s\r\nUPnP=0\r\nSdDelay=0\r\n' "$2" > "$dir/livep.dat"
  echo "$dir"
}

swarm_wait_file() {
  local path=$1 seconds=$2 pid=${3:-} _
  for _ in $(seq $((seconds * 5))); do
    [ -e "$path" ] && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      [ -e "$path" ] && return 0
      return 1
    fi
    sleep 0.2
  done
  return 1
}

swarm_wait_share() {
  local seconds=$1 _
  for _ in $(seq $((seconds * 5))); do
    python3 - "$SWARM_WORK/packets.jsonl" "$SWARM_HASH" <<'PY' && return 0
import json, sys
want = bytes.fromhex(sys.argv[2])
for line in open(sys.argv[1]):
    r = json.loads(line)
    p = bytes.fromhex(r["hex"])
    if r["dir"] == "in" and len(p) >= 48 and p[2:4] == b"\x03\x04" and p[28:48] == want:
        sys.exit(0)
sys.exit(1)
PY
    sleep 0.2
  done
  return 1
}

swarm_stop() {
  [ -n "${SWARM_WORK:-}" ] && bash "$swarm_root/tools/swarm/swarm-nginx.sh" stop "$SWARM_WORK/nginx"
  local p
  for p in "${SWARM_PIDS[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  SWARM_PIDS=()
}
