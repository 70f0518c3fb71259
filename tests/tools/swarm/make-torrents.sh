#!/usr/bin/env bash
# Fixture of the torrent maker's test: random files of the sizes where the piece-size rule and
# the last piece change, each with the torrent the maker writes and the info hash it printed:
# DIR/<name>.bin, DIR/<name>.trt, DIR/<name>.hash.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:?folder}
rm -rf "$dir" && mkdir -p "$dir"
while read -r name size flags; do
  head -c "$size" /dev/urandom > "$dir/$name.bin"
  # shellcheck disable=SC2086
  python3 "$root/tools/swarm/make_torrent.py" "$dir/$name.bin" --out "$dir/$name.trt" $flags > "$dir/$name.hash"
done <<'LIST'
one 1
block 16384
block1 16385
twomeg 2097152
twomeg1 2097153
three 3145728
nocheck 5242880 --no-checksum
tenmeg7 10485767
LIST
# No torrent for an empty file.
: > "$dir/empty.bin"
if python3 "$root/tools/swarm/make_torrent.py" "$dir/empty.bin" --out "$dir/empty.trt" 2>/dev/null; then
  echo "a torrent was made for an empty file" >&2
  exit 1
fi
