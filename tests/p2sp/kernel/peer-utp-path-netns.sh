#!/usr/bin/env bash
# Inside tools/netns-run.sh: how a leecher's UTP connection reaches a seeder, by the NAT type the
# tracker fixture gives the seeder, with both engine drivers talking through the UTP relay. The
# leecher is hidden from the seeder's peer lists, so the seeder learns of it only through the
# notify that answers the leecher's traversal request (as NAT 3 at the relay's face A).
#   nat4        the seeder behind NAT 4: the leecher sends only a traversal request (no SYN), the
#               notify makes the seeder connect in, and the download ends byte-identical
#   nat0        the seeder reachable (NAT 0, UTPENABLE_NAT0 1, TCP closed): a SYN at once, its
#               answer arrives, no traversal request follows; the relay loses 1 % of the seeder's
#               datagrams, so the capture holds selective acknowledgements; the byte layouts of the capture are
#               checked and printed
#   nosyn       as nat0, but the relay drops every SYN of the leecher: a traversal request about
#               5 s after the first SYN, the notified seeder connects in, the leecher's own
#               unanswered connection gives way to it, and the download ends byte-identical
#   traversal3  the seeder behind NAT 4, UTPTRAVERSAL 3, the fixture never answers: four requests
#               (the first and three retries), then the connection ends with 60001
#   reset       the relay sends the leecher a RESET in the seeder's name mid-transfer: the
#               leecher's connection ends with 60006, its demultiplexer answers the seeder's next
#               datagram with a RESET acknowledging its sequence number, and the seeder's
#               connection ends with 60006 too; the RESET's layout is checked (when the leecher
#               had acknowledged all the seeder sent, that next datagram is its keep-alive)
#   peer-utp-path-netns.sh MODE... (each mode a run of its own, in order)
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/utp-pair-lib.sh
. "$here/utp-pair-lib.sh"
check() { utp_pair_relay_stop; python3 "$here/peer-utp-path-check.py" "$@"; }

# The seeder's login address is listed at face B, the leecher's (hidden) at face A as NAT 3.
tracker_script() {  # tracker_script <seeder NAT> [extra JSON members]
  echo "{\"version\": 63, \"nats\": {\"127.0.0.1:8090\": $1, \"127.0.0.1:8091\": 3},
 \"addresses\": {\"127.0.0.1:8090\": \"$utp_face_b\", \"127.0.0.1:8091\": \"$utp_face_a\"},
 \"hidden\": [\"127.0.0.1:8091\"]${2:+, $2}}"
}

# leech_download <policy>: the leecher downloads (and stays 8 s after), byte-identical.
leech_download() {
  utp_pair_leech_policy "$1"
  local start rc
  start=$(date +%s)
  (cd "$work/leech" && exec timeout 200 wine ./kyvdrive.exe --seed 8 --timeout 150 --log-level 1 "$(utp_task slow)" \
     "$(utp_winpath "$work/leech/f.bin")" >"$work/leech.txt" 2>&1)
  rc=$?
  date +%s.%N >"$work/leech.end"
  echo "leecher exit $rc after $(($(date +%s) - start)) s"
  grep '^\[' "$work/leech.txt" | tail -n 1
  [ "$rc" = 0 ] || { echo "the leecher did not complete" >&2; tail -n 5 "$work/leech.txt" >&2; return 1; }
  cmp -s "$work/www/files/f.bin" "$work/leech/f.bin" || { echo "the leecher's file differs" >&2; return 1; }
}

# leech_until <policy> <pattern> <seconds>: the leecher runs until its log matches (bounded).
leech_until() {
  utp_pair_leech_policy "$1"
  (cd "$work/leech" && exec timeout 200 wine ./kyvdrive.exe --timeout 150 --log-level 1 "$(utp_task slow)" \
     "$(utp_winpath "$work/leech/f.bin")" >"$work/leech.txt" 2>&1) &
  leecher=$!
  pids+=($leecher)
  local i
  for i in $(seq $(($3 * 10))); do
    utp_pair_log leech | grep -aqE "$2" && return 0
    kill -0 "$leecher" 2>/dev/null || break
    sleep 0.1
  done
  echo "the leecher's log never matched: $2" >&2
  return 1
}

row() {  # row <mode>: one run in a subshell of its own, everything stopped at its end
  (
    trap utp_pair_end EXIT
    echo "==== $1"
    case $1 in
      nat4)
        utp_pair_begin 2097152 && utp_pair_fixtures "$(tracker_script 4)" "" "" && utp_pair_seed &&
          leech_download "" && check nat4 "$work" || { utp_pair_show; exit 1; } ;;
      nat0)
        utp_pair_begin 2097152 && utp_pair_fixtures "$(tracker_script 0)" "" "loss=1" && utp_pair_seed &&
          leech_download 'UTPENABLE_NAT0=1\r\n' && check nat0 "$work" && check layouts "$work" ||
          { utp_pair_show; exit 1; } ;;
      nosyn)
        utp_pair_begin 2097152 && utp_pair_fixtures "$(tracker_script 0)" "block=syn" "" && utp_pair_seed &&
          leech_download 'UTPENABLE_NAT0=1\r\n' &&
          { utp_pair_log leech | grep -aE 'gives way|connected to us as well' | head -n 2; check nosyn "$work"; } ||
          { utp_pair_show; exit 1; } ;;
      traversal3)
        local silent
        silent=$(python3 -c 'import json; print(json.dumps([{"action": "silence"}] * 12))')
        utp_pair_begin 2097152 && utp_pair_fixtures "$(tracker_script 4 "\"traversal\": $silent")" "" "" &&
          utp_pair_seed && leech_until 'UTPTRAVERSAL=3\r\nUTPTRAVERSAL_BASE=500\r\n' '127.0.0.2:20002.*Reason 60001' 90 &&
          { kill "$leecher"; wait "$leecher"; utp_pair_log leech | grep -a 'Reason 60001' | head -n 1; } &&
          check traversal3 "$work" || { utp_pair_show; exit 1; } ;;
      reset)
        utp_pair_begin 8388608 && utp_pair_fixtures "$(tracker_script 3)" "" "reset=60" && utp_pair_seed &&
          leech_until '' '127.0.0.2:20002.*Reason 60006' 90 || { utp_pair_show; exit 1; }
        # The seeder's next datagram brings it the RESET: a re-send or new data when something
        # was unacknowledged or queued, else its keep-alive up to UTPKEEPALIVE (30 s) later.
        for _ in $(seq 450); do
          utp_pair_log seed | grep -aq '127.0.0.3:20003.*Reason 60006' && break
          sleep 0.1
        done
        utp_pair_log leech | grep -a 'Reason 600' | head -n 3
        utp_pair_log seed | grep -a 'Reason 600' | head -n 3
        utp_pair_log seed | grep -aq '127.0.0.3:20003.*Reason 60006' ||
          { echo "the seeder's connection did not end with 60006" >&2; utp_pair_show; exit 1; }
        check reset "$work" || { utp_pair_show; exit 1; } ;;
      *) echo "unknown mode $1" >&2; exit 2 ;;
    esac
  )
}

[ $# -gt 0 ] || set -- nat4 nat0 nosyn traversal3 reset
for mode in "$@"; do
  row "$mode" || exit 1
done
echo "UTP path rows passed: $*"
