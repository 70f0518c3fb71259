#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): what the engine's way of reading a socket costs under
# this Wine, without the engine. tools/rawreader fetches one file over one connection (from nginx,
# and from tools/rawsender, a Winsock sender in the same prefix) in four styles, in turn, several
# times each: as it is (a message-only window, one read per FD_READ, the write on the same
# thread), with a hidden top-level window on its thread (--toplevel: under Wine the thread then
# holds a display connection, as the engine's network thread does), with each read copied into a
# block of its own and handed to a writing thread (--handoff), and both; from the Wine sender
# also both with --requests (after each block the writing thread has the reading thread send
# 17 bytes per 16 KiB, as an engine leecher asks for its next blocks). Prints MB/s per sample
# and the median of each style, and each median over the plain style's.
#   bench/reader-styles.sh [build folder] [MiB] [samples]   (default: build, 256, 5)
# KYV_STYLES_PORTS="80" or "8200": only from nginx or only from the Wine sender.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-256}
samples=${3:-5}
if [ "${KYV_NETNS:-}" != 1 ]; then
  [ -x "$build/bin/rawreader.exe" ] || { echo "no $build/bin/rawreader.exe: make build BUILD=..." >&2; exit 1; }
  exec bash "$here/tools/netns-run.sh" "$build" bash "$here/bench/reader-styles.sh" "$build" "$mib" "$samples"
fi
. "$here/tools/swarm/swarm-lib.sh"
work=$build/bench-styles
rm -rf "$work"
sender=
cleanup() {
  [ -z "$sender" ] || { touch "$work/stop.rawsender"; wait "$sender" 2>/dev/null; }
  swarm_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"
swarm_start "$work" 3600 || exit 1
size=$((mib * 1024 * 1024))
swarm_file "f${mib}m.bin" "$size" || exit 1
path=/files/f${mib}m.bin
out=$work/got.bin
wine "$build/bin/rawsender.exe" 127.0.0.1 8200 "$(swarm_dos "$SWARM_FILE")" "$(swarm_dos "$work/stop.rawsender")" \
  "$(swarm_dos "$work/rawsender.ready")" > "$work/rawsender.txt" 2>&1 &
sender=$!
swarm_wait_file "$work/rawsender.ready" 60 "$sender" || { cat "$work/rawsender.txt"; exit 1; }
styles=("plain" "--toplevel" "--handoff" "--toplevel --handoff")
# Requests: only the Wine sender leaves what the reader sends unread.
styles8200=("${styles[@]}" "--toplevel --handoff --requests")
rows=()
for port in ${KYV_STYLES_PORTS:-80 8200}; do
  # Warm-up: the page cache of both files, Wine's start.
  wine "$build/bin/rawreader.exe" 127.0.0.1 $port "$path" "$size" 1 "$(swarm_dos "$out")" >/dev/null 2>&1
  for i in $(seq "$samples"); do
    list=("${styles[@]}")
    [ "$port" = 8200 ] && list=("${styles8200[@]}")
    for style in "${list[@]}"; do
      args=${style/plain/}
      line=$(wine "$build/bin/rawreader.exe" $args 127.0.0.1 $port "$path" "$size" 1 "$(swarm_dos "$out")" 2>&1 | grep summary:)
      ok=ok
      cmp -s "$out" "$SWARM_FILE" || ok=FAILED
      rm -f "$out"
      secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")
      rate=$(python3 -c "print('%.1f' % ($size / 1e6 / ${secs:-0}) if float('${secs:-0}') > 0 else 0)")
      echo "  port $port $style: $rate MB/s $ok ($line)"
      rows+=("$port|$style|$rate|$ok")
    done
  done
done
python3 - "${rows[@]}" <<'PY'
import sys, collections
by = collections.OrderedDict()
for r in sys.argv[1:]:
    port, style, rate, ok = r.split("|")
    by.setdefault((port, style), []).append(float(rate) if ok == "ok" else 0.0)
for port in ("80", "8200"):
    plain = None
    for (p, style), v in by.items():
        if p != port:
            continue
        med = sorted(v)[len(v) // 2]
        plain = plain or med
        print("%-5s %-22s median %7.1f MB/s  %.2f of plain  (%s)" % (
            "nginx" if port == "80" else "Wine", style, med, med / plain if plain else 0, " ".join("%.0f" % x for x in v)))
PY
