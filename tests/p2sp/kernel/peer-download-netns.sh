#!/usr/bin/env bash
# Inside tools/netns-run.sh: two engine drivers in one namespace find each other through the
# tracker fixture. The seeder downloads the file from nginx, shares it and seeds; the leecher
# then downloads the same task from nginx (slowed down) and from the seeder at once. Both files
# must be byte-identical to the original, the leecher must have peer bytes and HTTP bytes, and
# the seeder must have uploaded.
#   peer-download-netns.sh [size in bytes]   (default 12 MiB)
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$here/netns-fixtures.sh"
size=${1:-12582912}
fixture_begin
mkdir -p "$work/www/files"
head -c "$size" /dev/urandom > "$work/www/files/f.bin"

# The torrent (one file, the engine's piece-size rule) and its info hash.
fixture_torrent "$work/www/files/f.bin" --no-checksum || exit 1
fixture_nginx "location /files/ { }" \
  "location /slow/ { alias $work/www/files/; limit_rate 64k; }" \
  "location /seed/ { alias $work/www/files/; limit_rate 256k; }"
fixture_tracker 400
fixture_stun 400
fixture_ready "http://127.0.0.1:$port/files/f.bin" || exit 1

# Each driver from its own folder with its own livep.dat and engine log.
fixture_drivers
fixture_seed timeout 300 wine ./kyvdrive.exe --seed 200 --timeout 240 --log-level 1 "$(fixture_task seed)" \
  "$(fixture_winpath "$work/seed/f.bin")" || exit 1
fixture_shared

cd "$work/leech"
start=$(date +%s)
timeout 300 wine ./kyvdrive.exe --timeout 240 --log-level 1 "$(fixture_task slow)" "$(fixture_winpath "$work/leech/f.bin")" \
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
