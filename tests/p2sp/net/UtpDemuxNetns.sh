#!/usr/bin/env bash
# Inside tools/netns-run.sh: the engine driver logs in to the tracker fixture (after the scripted
# STUN responder's Open), then the scripted UTP endpoint sends crafted datagrams to the engine's
# shared UDP port and checks what the demultiplexer answers (UtpDemuxNetns.py). Twice: with the
# default tuning, and with livep.dat setting UTPENABLE_UP 0.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
python3 "$root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" --ready "$work/tready" \
  --max-seconds 300 &
pids+=($!)
python3 "$root/tools/fixtures/stun_responder.py" --ready "$work/sready" --seconds 300 --mode normal &
pids+=($!)
# An origin that trickles its body, so that the task (and the engine) stay up.
python3 - "$work/oready" <<'PY' &
import re, socket, sys, threading, time
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 8081))
srv.listen(16)
open(sys.argv[1], "w").close()
SIZE = 10000000
def serve(c):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                return
            head += chunk
        m = re.search(rb"[Rr]ange: *bytes=(\d+)-(\d*)", head)
        first = int(m.group(1)) if m else 0
        last = int(m.group(2)) if m and m.group(2) else SIZE - 1
        status = b"206 Partial Content" if m else b"200 OK"
        c.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                  % (last - first + 1, first, last, SIZE))
        end = time.monotonic() + 280
        while time.monotonic() < end:
            c.sendall(b"x")
            time.sleep(0.5)
    except OSError:
        pass
    finally:
        c.close()
end = time.monotonic() + 290
srv.settimeout(1)
while time.monotonic() < end:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 100); do [ -f "$work/tready" ] && [ -f "$work/sready" ] && [ -f "$work/oready" ] && break; sleep 0.05; done
[ -f "$work/tready" ] && [ -f "$work/sready" ] && [ -f "$work/oready" ] || { echo "fixtures did not start" >&2; exit 1; }

run() {  # run <name> <livep.dat text or empty>
  local name=$1 dir=$work/$1
  mkdir -p "$dir/TidewellLog"
  # A copy of the driver, so that its livep.dat is this run's alone.
  cp "$KYV_BUILD_DIR/bin/kyvdrive.exe" "$dir/"
  [ -z "$2" ] || printf '%b' "$2" >"$dir/livep.dat"
  : >"$work/packets.jsonl"
  (cd "$dir" && exec timeout 120 wine "$dir/kyvdrive.exe" --timeout 40 --quiet --log-level 0 http://127.0.0.1:8081/slow.bin \
     "$dir/none.bin" >"$dir/drive.txt" 2>&1) &
  local drive=$!
  pids+=("$drive")
  python3 "$root/tests/p2sp/net/UtpDemuxNetns.py" "$name" "$work/packets.jsonl"
  local rc=$?
  [ "$rc" = 0 ] || { echo "--- engine log ($name)"; iconv -f GB18030 -t UTF-8 "$dir"/TidewellLog/*.log 2>/dev/null | grep -aiE "udp|utp|login|nat" | tail -n 40; }
  kill "$drive" 2>/dev/null
  wait "$drive" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  return $rc
}
run default "" || exit 1
run disabled '[PolicyControl1]\r\nUTPENABLE_UP=0\r\n' || exit 1
echo "demultiplexer table passed"
