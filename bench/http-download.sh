#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): one 256 MiB file from the same local nginx, fetched by
# the engine driver (default settings, and 1 connection), curl, and aria2c (-x5 -s5 and -x1).
# Prints each run's throughput, CPU time and peak memory, with the ratios to curl.
#   bench/http-download.sh [build folder]      (default: build; make build first)
set -u
# The engine's network thread needs a display: the whole run shares one Xvfb.
if [ -z "${DISPLAY:-}" ] && [ -z "${KYV_BENCH_IN_XVFB:-}" ]; then
  KYV_BENCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
work="$build/bench-http"
size=$((256 * 1024 * 1024))

command -v aria2c >/dev/null || { echo "installing aria2" >&2; apt-get install -y -qq --no-install-recommends aria2 >/dev/null || exit 1; }
command -v curl >/dev/null || { echo "installing curl" >&2; apt-get install -y -qq --no-install-recommends curl >/dev/null || exit 1; }
[ -x "$build/bin/kyvdrive.exe" ] || { echo "no $build/bin/kyvdrive.exe: make build BUILD=..." >&2; exit 1; }
[ -f "$build/wineprefix/.kyv-ready" ] || bash "$here/tools/wine-prefix.sh" "$build"

mkdir -p "$work/out"
bash "$here/tools/fixtures/nginx-fixture.sh" start "$work/nginx" >/dev/null || exit 1
trap 'bash "$here/tools/fixtures/nginx-fixture.sh" stop "$work/nginx"; rm -rf "$work/out"' EXIT
file="$work/nginx/www/files/f256m.bin"
[ "$(stat -c %s "$file" 2>/dev/null)" = "$size" ] || head -c "$size" /dev/urandom > "$file"
want=$(sha1sum < "$file" | cut -d' ' -f1)
port=$(cut -d= -f2 "$work/nginx/ports.txt")
url="http://127.0.0.1:$port/files/f256m.bin"

export KYV_BUILD_DIR="$build"
. "$here/tools/wine-env.sh"
# One wineserver for all driver runs, started outside the measured processes.
wineserver -k 2>/dev/null; wineserver -p30

# run NAME OUTFILE COMMAND...: wall s, user+sys s and peak RSS of the process tree (wait4).
results=()
run() {
  local name=$1 out=$2; shift 2
  rm -f "$out" "$out".P2P
  sync
  local line
  line=$(python3 - "$@" <<'PY'
import os, sys, time, subprocess
import tempfile
log = tempfile.TemporaryFile()
start = time.time()
# A file, not a pipe: Wine's helper processes inherit the handle and outlive the program.
p = subprocess.Popen(sys.argv[1:], stdout=log, stderr=subprocess.STDOUT)
_, status, ru = os.wait4(p.pid, 0)
wall = time.time() - start
log.seek(0)
out = log.read().decode(errors="replace")
self_ = ""
for l in out.splitlines():
    if l.startswith("summary:"):
        self_ = l
print("%.3f %.3f %d %d|%s" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, os.waitstatus_to_exitcode(status), self_))
PY
)
  local got
  got=$(sha1sum < "$out" 2>/dev/null | cut -d' ' -f1)
  [ "$got" = "$want" ] || line="$line|SHA1 MISMATCH"
  results+=("$name|$line")
}

target_dos() { echo "Z:${1//\//\\}"; }

run "kyvdrive (default)" "$work/out/kd5.bin" wine "$build/bin/kyvdrive.exe" --quiet "$url" "$(target_dos "$work/out/kd5.bin")"
run "kyvdrive (1 conn)"  "$work/out/kd1.bin" wine "$build/bin/kyvdrive.exe" --quiet "VUXEL://$url|H7=1" "$(target_dos "$work/out/kd1.bin")"
run "curl"               "$work/out/curl.bin" curl -s -o "$work/out/curl.bin" "$url"
run "aria2c -x5 -s5"     "$work/out/a5.bin" aria2c -q -x5 -s5 -k1M --file-allocation=none --allow-overwrite=true -d "$work/out" -o a5.bin "$url"
run "aria2c -x1"         "$work/out/a1.bin" aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true -d "$work/out" -o a1.bin "$url"
wineserver -k 2>/dev/null

python3 - "$size" "${results[@]}" <<'PY'
import sys
size = int(sys.argv[1])
rows = []
for r in sys.argv[2:]:
    parts = r.split("|")
    name = parts[0]
    wall, cpu, rss, code = parts[1].split()
    self_ = parts[2] if len(parts) > 2 else ""
    bad = "MISMATCH" in r or code != "0"
    rows.append((name, float(wall), float(cpu), int(rss) / 1024.0, bad, self_))
curl = next(r for r in rows if r[0] == "curl")
print("%-20s %8s %9s %8s %9s %8s %8s %8s" % ("tool", "wall s", "MiB/s", "CPU s", "peak MiB", "x thru", "x CPU", "x mem"))
for name, wall, cpu, rss, bad, self_ in rows:
    thr = size / wall / 1048576
    print("%-20s %8.2f %9.1f %8.2f %9.1f %8.2f %8.2f %8.2f%s" % (
        name, wall, thr, cpu, rss, (size / wall) / (size / curl[1]), cpu / curl[2] if curl[2] else 0,
        rss / curl[3] if curl[3] else 0, "  FAILED" if bad else ""))
for name, wall, cpu, rss, bad, self_ in rows:
    if self_:
        print("%-20s %s" % (name, self_))
print("wall time of the driver includes starting and stopping the engine under Wine; peak memory is")
print("the process's maximum RSS (for the driver: the Wine process; its own figures are in 'summary').")
PY
