#!/usr/bin/env bash
# Inside tools/netns-run.sh: the tracker fixture and the scripted STUN responder, then the
# engine driver (Init, Login, a task that cannot download: its server takes the connection and
# never answers, so the task runs until the driver's own time-out whatever the machine's speed,
# Uninit). The fixture must have seen
# a login that carries the NAT type Open and the port the engine listens on, then the logout.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$here/netns-fixtures.sh"
fixture_begin
fixture_start "$work/tready" python3 "$fixture_root/tools/fixtures/tracker_fixture.py" --log "$work/packets.jsonl" \
  --ready "$work/tready" --max-seconds 120
fixture_stun 120
python3 - "$work/hready" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 8099))
s.listen(8)
open(sys.argv[1], "w").close()
held, end = [], time.time() + 120
s.settimeout(0.5)
while time.time() < end:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
PY
pids+=($!)
fixture_readies+=("$work/hready")
fixture_ready || exit 1
cd "$work"
start=$(date +%s)
timeout 120 wine "$KYV_BUILD_DIR/bin/kyvdrive.exe" --timeout 8 --quiet http://127.0.0.1:8099/none.bin "$work/none.bin" \
  >"$work/drive.txt" 2>&1 &
drive=$!
# The engine's TCP listener: the only one besides the fixture's agent on 80 and the silent server.
listen=
for _ in $(seq 200); do
  listen=$(ss -tlnH 2>/dev/null | awk '{print $4}' | sed 's/.*://' | grep -vxE '80|8099' | head -n 1)
  [ -n "$listen" ] && break
  kill -0 "$drive" 2>/dev/null || break
  sleep 0.1
done
wait "$drive"
rc=$?
end=$(date +%s)
echo "kyvdrive exit $rc after $((end - start)) s, listening on ${listen:-nothing}"
[ "$rc" != 124 ] || { echo "the engine did not stop in time" >&2; exit 1; }
[ -n "$listen" ] || { echo "the engine never listened" >&2; cat "$work/drive.txt"; exit 1; }
python3 - "$work/packets.jsonl" "$listen" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
ins = [bytes.fromhex(r["hex"]) for r in rows if r["dir"] == "in"]
types = [int.from_bytes(p[2:4], "big") for p in ins if len(p) >= 4]
print("received types:", [hex(t) for t in types])
assert 0x0301 in types, "no login reached the tracker"
assert 0x0302 in types, "no logout reached the tracker"
assert types.index(0x0302) > types.index(0x0301), "logout before login"
login = next(p for p in ins if int.from_bytes(p[2:4], "big") == 0x0301)
port, nat = int.from_bytes(login[32:34], "big"), login[34]
print("login: port", port, "nat", nat)
assert nat == 0, "the login does not carry the NAT type Open"
assert port == int(sys.argv[2]), "the login's port is not the listening port"
PY
