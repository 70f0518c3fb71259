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
# Built on netns-fixtures.sh; sets work, port, hash, size, seeder, relay and pids.
utp_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$utp_lib_dir/netns-fixtures.sh"
utp_face_a=$fixture_face_a
utp_face_b=$fixture_face_b

utp_pair_end() { fixture_end; }

utp_pair_begin() {
  size=$1
  fixture_begin
  mkdir -p "$work/www/files"
  head -c "$size" /dev/urandom >"$work/www/files/f.bin"
  fixture_torrent "$work/www/files/f.bin" || return 1
  fixture_nginx "location /files/ { }" \
    "location /slow/ { alias $work/www/files/; limit_rate 16k; }" \
    "location /seed/ { alias $work/www/files/; limit_rate 256k; }"
  fixture_drivers
}

utp_pair_fixtures() {
  printf '%s\n' "$1" >"$work/tracker.json"
  fixture_tracker 300 --script "$work/tracker.json"
  fixture_stun 300
  fixture_relay 300 "$2" "$3" --capture "$work/capture.jsonl"
  fixture_ready "http://127.0.0.1:$port/files/f.bin"
}

utp_pair_relay_stop() {
  kill "$relay" 2>/dev/null
  wait "$relay" 2>/dev/null
  return 0
}

utp_winpath() { fixture_winpath "$@"; }
utp_task() { fixture_task "$@"; }

utp_pair_seed() {
  [ -z "${1:-}" ] || printf '[PolicyControl1]\r\n%b' "$1" >>"$work/seed/livep.dat"
  fixture_seed timeout 280 wine ./kyvdrive.exe --seed 240 --timeout 260 --log-level 1 "$(utp_task seed)" \
    "$(utp_winpath "$work/seed/f.bin")" || return 1
  fixture_shared || { echo "the seeder did not share" >&2; return 1; }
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
