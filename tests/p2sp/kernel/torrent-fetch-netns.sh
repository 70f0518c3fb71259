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
here=$(cd "$(dirname "$0")" && pwd)
[ "${KYV_NETNS:-}" = 1 ] || { echo "skipped: needs tools/netns-run.sh"; exit 77; }
# shellcheck source=tests/p2sp/kernel/netns-fixtures.sh
. "$here/netns-fixtures.sh"
size=${1:-4194304}
fixture_begin
mkdir -p "$work/www/good" "$work/www/bad"
head -c "$size" /dev/urandom > "$work/www/good/f.bin"
fixture_torrent "$work/www/good/f.bin" || exit 1
[ -f "$work/trt/$hash.trt" ] || { echo "no $hash.trt" >&2; exit 1; }
# The bad copy: one byte in the middle of the file changed.
python3 - "$work/www/good/f.bin" "$work/www/bad/f.bin" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x5A
open(sys.argv[2], "wb").write(data)
PY

# Slow enough that the torrent is in before the last piece.
fixture_nginx "location / { limit_rate 256k; }"
fixture_tracker 300
fixture_stun 300
fixture_ready "http://127.0.0.1:$port/good/f.bin" || exit 1

fails=0
for row in good bad; do
  dir="$work/$row"
  fixture_driver "$row" 8090
  (cd "$dir" && timeout 200 wine ./kyvdrive.exe --timeout 150 --log-level 1 \
     "VUXEL://HTTP://127.0.0.1:$port/$row/f.bin|B2=$size|P2=$hash" "$(fixture_winpath "$dir/f.bin")" >"$dir/out.txt" 2>&1)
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
