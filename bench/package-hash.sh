#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): the installer's package hash (MD5 only, as the install
# check asks it, and with the info hash) of an 800 MB file under Wine, against md5sum and
# sha1sum. A warm-up run of each comes first (page cache, Wine's first start); each row is the
# median of 3 runs. Prints the times and the ratio of the package hash to md5sum.
#   bench/package-hash.sh [build folder] [size in MB]   (default: build, 800)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mb=${2:-800}
exe="$build/bin/pkghash.exe"
[ -x "$exe" ] || { echo "no $exe: make build BUILD=..." >&2; exit 1; }
[ -f "$build/wineprefix/.kyv-ready" ] || bash "$here/tools/wine-prefix.sh" "$build"
work="$build/bench-hash"
mkdir -p "$work"
file="$work/p${mb}.bin"
size=$((mb * 1000 * 1000))
[ "$(stat -c %s "$file" 2>/dev/null)" = "$size" ] || head -c "$size" /dev/urandom > "$file"
trap 'rm -rf "$work"' EXIT
export KYV_BUILD_DIR="$build"
. "$here/tools/wine-env.sh"
wineserver -k 2>/dev/null; wineserver -p30
dos="Z:${file//\//\\}"

# seconds COMMAND...: wall time of one run, in seconds ("FAIL" when it failed, unless
# KYV_ANY_EXIT is set: the Wine start row runs the driver on a file that does not exist).
seconds() { python3 -c 'import os,subprocess,sys,time
t=time.time(); r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL); d=time.time()-t
print("%.3f" % d if r.returncode==0 or os.environ.get("KYV_ANY_EXIT") else "FAIL")' "$@"; }
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
row() {  # NAME COMMAND...: warm-up, then the median of 3 runs
  local name=$1; shift
  seconds "$@" >/dev/null
  local a b c
  a=$(seconds "$@"); b=$(seconds "$@"); c=$(seconds "$@")
  printf '%s|%s\n' "$name" "$(median "$a" "$b" "$c")"
}

want=$(md5sum < "$file" | cut -d' ' -f1)
got=$(wine "$exe" "$dos" 2>/dev/null | tr -d '\r' | sed -n 's/^md5: //p' | tr 'A-F' 'a-f')
[ "$got" = "$want" ] || echo "MD5 MISMATCH: package hash $got, md5sum $want"
rows=()
rows+=("$(row "md5sum" md5sum "$file")")
rows+=("$(row "sha1sum" sha1sum "$file")")
rows+=("$(KYV_ANY_EXIT=1 row "wine start (no file)" wine "$exe" "Z:\\nonexistent.bin")")
rows+=("$(row "package hash (md5)" wine "$exe" "$dos")")
rows+=("$(row "package hash (md5+info)" wine "$exe" "$dos" --info)")
# The driver's own figure: the hash alone, without Wine's start.
inner=$(for i in 1 2 3; do wine "$exe" "$dos" 2>/dev/null | tr -d '\r' | sed -n 's/^ms: //p'; done | sort -n | sed -n 2p)
wineserver -k 2>/dev/null
python3 - "$mb" "$inner" "${rows[@]}" <<'PY'
import sys
mb, inner = int(sys.argv[1]), sys.argv[2]
rows = [r.split("|") for r in sys.argv[3:]]
t = {n: (float(v) if v != "FAIL" else None) for n, v in rows}
print("== %d MB file, median of 3 after a warm-up" % mb)
print("%-26s %8s %9s" % ("run", "wall s", "MB/s"))
for n, v in rows:
    s = t[n]
    rate = "%.0f" % (mb / s) if s and not n.startswith("wine start") else "-"
    print("%-26s %8s %9s" % (n, "%.2f" % s if s else "FAILED", rate))
inner_s = float(inner) / 1000 if inner else None
if inner_s:
    print("%-26s %8.2f %9.0f" % ("package hash (md5), inside", inner_s, mb / inner_s))
md5 = t.get("md5sum")
for n in ("package hash (md5)", "package hash (md5+info)"):
    if md5 and t.get(n):
        print("ratio %-24s / md5sum %5.2f" % (n, t[n] / md5))
if md5 and inner_s:
    print("ratio %-24s / md5sum %5.2f  (the hash alone, without Wine's start)" % ("package hash (md5)", inner_s / md5))
start = t.get("wine start (no file)")
if md5 and start and t.get("package hash (md5)"):
    print("ratio %-24s / md5sum %5.2f  (the process less an empty Wine start)" %
          ("package hash (md5)", (t["package hash (md5)"] - start) / md5))
print("target: package hash (md5) at 1.1x md5sum or better")
PY
