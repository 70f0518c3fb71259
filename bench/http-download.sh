#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): a 256 MiB and a 1 GiB file from the same local nginx,
# fetched by the engine driver (default settings, and 1 connection; the default once more pinned
# to one CPU), a raw Winsock reader under the same Wine (WSAAsyncSelect, 5 and 1 connections:
# the limit of the platform), curl, and aria2c (-x5 -s5 and -x1). A warm-up run of the driver
# comes first. Prints each run's throughput, CPU time, peak memory and the bytes nginx sent,
# then the engine's ratios to aria2c and to the raw reader with the same number of connections.
# Every size runs KYV_BENCH_ROUNDS rounds (default 3) of all the rows, so that each engine row is
# paired with its anchors of the same round on a machine whose load changes: the table gives the
# median of each row, the ratios are the medians of the rounds' ratios, and the load average
# (uptime) is printed before and after each size.
#   bench/http-download.sh [build folder] [sizes in MiB...]   (default: build, 256 1024)
set -u
# The engine's network thread needs a display: the whole run shares one Xvfb.
if [ -z "${DISPLAY:-}" ] && [ -z "${KYV_BENCH_IN_XVFB:-}" ]; then
  KYV_BENCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
work="$build/bench-http"

command -v aria2c >/dev/null || { echo "installing aria2" >&2; apt-get install -y -qq --no-install-recommends aria2 >/dev/null || exit 1; }
command -v curl >/dev/null || { echo "installing curl" >&2; apt-get install -y -qq --no-install-recommends curl >/dev/null || exit 1; }
[ -x "$build/bin/kyvdrive.exe" ] || { echo "no $build/bin/kyvdrive.exe: make build BUILD=..." >&2; exit 1; }
[ -x "$build/bin/rawreader.exe" ] || { echo "no $build/bin/rawreader.exe: make build BUILD=..." >&2; exit 1; }
[ -f "$build/wineprefix/.kyv-ready" ] || bash "$here/tools/wine-prefix.sh" "$build"

mkdir -p "$work/out"
bash "$here/tools/fixtures/nginx-fixture.sh" start "$work/nginx" >/dev/null || exit 1
trap 'bash "$here/tools/fixtures/nginx-fixture.sh" stop "$work/nginx"; rm -rf "$work/out"' EXIT
port=$(cut -d= -f2 "$work/nginx/ports.txt")
export KYV_BUILD_DIR="$build"
. "$here/tools/wine-env.sh"
# One wineserver for all driver runs, started outside the measured processes.
wineserver -k 2>/dev/null; wineserver -p30

# run NAME OUTFILE COMMAND...: wall s, user+sys s and peak RSS of the process tree (wait4), and
# the body bytes nginx sent for it.
results=()
rounds=${KYV_BENCH_ROUNDS:-3}
loads=()
run() {
  local name=$1 out=$2; shift 2
  rm -f "$out" "$out".P2P
  sync
  : > "$work/nginx/access.log"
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
  sleep 0.3
  local sent
  sent=$(awk '{ s += $10 } END { printf "%d", s }' "$work/nginx/access.log")
  local got
  got=$(sha1sum < "$out" 2>/dev/null | cut -d' ' -f1)
  [ "$got" = "$want" ] || line="$line|SHA1 MISMATCH"
  rm -f "$out" "$out".P2P
  results+=("$mib|$round|$name|$sent|$line")
}

target_dos() { echo "Z:${1//\//\\}"; }

for mib in "${sizes[@]}"; do
  size=$((mib * 1024 * 1024))
  file="$work/nginx/www/files/f${mib}m.bin"
  [ "$(stat -c %s "$file" 2>/dev/null)" = "$size" ] || head -c "$size" /dev/urandom > "$file"
  want=$(sha1sum < "$file" | cut -d' ' -f1)
  path="/files/f${mib}m.bin"
  url="http://127.0.0.1:$port$path"
  # Warm-up: Wine's first start in a run and the page cache, not measured.
  wine "$build/bin/kyvdrive.exe" --quiet "$url" "$(target_dos "$work/out/warm.bin")" >/dev/null 2>&1
  rm -f "$work/out/warm.bin"
  loads+=("$mib MiB, before: $(uptime)")
  for round in $(seq "$rounds"); do
  run "kyvdrive (default)" "$work/out/kd5.bin" wine "$build/bin/kyvdrive.exe" --quiet "$url" "$(target_dos "$work/out/kd5.bin")"
  run "kyvdrive (1 conn)"  "$work/out/kd1.bin" wine "$build/bin/kyvdrive.exe" --quiet "VUXEL://$url|H7=1" "$(target_dos "$work/out/kd1.bin")"
  run "kyvdrive (1 CPU)"   "$work/out/kdc.bin" taskset -c 0 wine "$build/bin/kyvdrive.exe" --quiet "$url" "$(target_dos "$work/out/kdc.bin")"
  run "raw reader (5)"     "$work/out/raw5.bin" wine "$build/bin/rawreader.exe" 127.0.0.1 "$port" "$path" "$size" 5 "$(target_dos "$work/out/raw5.bin")"
  run "raw reader (1)"     "$work/out/raw1.bin" wine "$build/bin/rawreader.exe" 127.0.0.1 "$port" "$path" "$size" 1 "$(target_dos "$work/out/raw1.bin")"
  run "curl"               "$work/out/curl.bin" curl -s -o "$work/out/curl.bin" "$url"
  run "aria2c -x5 -s5"     "$work/out/a5.bin" aria2c -q -x5 -s5 -k1M --file-allocation=none --allow-overwrite=true -d "$work/out" -o a5.bin "$url"
  run "aria2c -x1"         "$work/out/a1.bin" aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true -d "$work/out" -o a1.bin "$url"
  done
  loads+=("$mib MiB, after:  $(uptime)")
done
wineserver -k 2>/dev/null
printf '%s\n' "${loads[@]}"

python3 - "${results[@]}" <<'PY'
import statistics, sys
rows = {}   # mib -> name -> list of runs
order = []
for r in sys.argv[1:]:
    parts = r.split("|")
    mib, rnd, name, sent = int(parts[0]), int(parts[1]), parts[2], int(parts[3] or 0)
    wall, cpu, rss, code = parts[4].split()
    self_ = parts[5] if len(parts) > 5 else ""
    bad = "MISMATCH" in r or code != "0"
    if mib not in rows:
        rows[mib] = {}
        order.append(mib)
    rows[mib].setdefault(name, []).append(dict(round=rnd, wall=float(wall), cpu=float(cpu), rss=int(rss) / 1024.0,
                                               bad=bad, self_=self_, sent=sent))
def median(values):
    return statistics.median(values) if values else 0
for mib in order:
    size = mib * 1048576
    print("== %d MiB, median of %d rounds" % (mib, max(len(v) for v in rows[mib].values())))
    print("%-20s %8s %9s %8s %9s %10s %10s" % ("tool", "wall s", "MiB/s", "CPU s", "peak MiB", "read/size", "max read"))
    for name, runs in rows[mib].items():
        good = [x for x in runs if not x["bad"]]
        failed = len(runs) - len(good)
        print("%-20s %8.2f %9.1f %8.2f %9.1f %10.3f %10.3f%s" % (
            name, median([x["wall"] for x in good]), median([size / x["wall"] / 1048576 for x in good]),
            median([x["cpu"] for x in good]), median([x["rss"] for x in good]),
            median([x["sent"] / size for x in good]), max([x["sent"] / size for x in good] or [0]),
            "  FAILED %d" % failed if failed else ""))
    def thr(name, rnd):
        for x in rows[mib].get(name, []):
            if x["round"] == rnd and not x["bad"]:
                return size / x["wall"]
        return 0
    rounds = sorted({x["round"] for runs in rows[mib].values() for x in runs})
    for engine, other in (("kyvdrive (default)", "aria2c -x5 -s5"), ("kyvdrive (1 conn)", "aria2c -x1"),
                          ("kyvdrive (default)", "raw reader (5)"), ("kyvdrive (1 conn)", "raw reader (1)"),
                          ("raw reader (5)", "aria2c -x5 -s5"), ("raw reader (1)", "aria2c -x1")):
        ratios = [thr(engine, r) / thr(other, r) for r in rounds if thr(engine, r) and thr(other, r)]
        if ratios:
            print("ratio %-20s / %-16s %5.2f  (rounds: %s)" % (engine, other, median(ratios),
                                                            " ".join("%.2f" % q for q in ratios)))
    for name, runs in rows[mib].items():
        for x in runs:
            if x["self_"] or name.startswith("kyvdrive"):
                print("%-20s r%d read/size=%.4f %s" % (name, x["round"], x["sent"] / size, x["self_"]))
print("wall time of the driver includes starting and stopping the engine under Wine; peak memory is")
print("the process's maximum RSS (for the driver: the Wine process; its own figures are in 'summary');")
print("read/size: body bytes nginx sent for the run over the file size (median, and the largest;")
print("each round's own in its line).")
PY
