#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): a file from a seeding engine driver to a leeching one
# over TCP (a task with peers only), beside the same file fetched from nginx by the driver (HTTP
# only, one connection and the default) and by a raw Winsock reader under the same Wine (one and
# five connections: the platform's limit). Inside a network namespace of its own (the tracker
# fixture and nginx on 127.0.0.1:80, STUN on 3478), through tools/netns-run.sh. The seeder first
# downloads the file from nginx (not measured), then a warm-up run of each kind; then each run is
# measured: MB/s over the wall time and over the transfer alone (the driver's data_seconds: from
# the first poll that saw data to the poll that saw the completion, both polled every 10 ms; the
# raw reader's own timing, from its performance counter), CPU seconds and peak memory of the
# process tree (wait4), and the ratios: peer to the raw copy over one connection (target 0.8),
# peer to the driver's HTTP over one connection, the driver to the raw reader. Several sizes show
# whether memory stays flat in the file size.
#   bench/peer-download.sh [build folder] [sizes in MiB...]   (default: build, 64 256)
# Rounds: each round is a leecher's warm-up and two measured peer runs, with the anchors measured
# between them: the raw reader over one connection KYV_BENCH_RAW_SAMPLES times (default 5; it
# positions and writes its file as the engine's disk thread does), curl and aria2c -x1 (native,
# over the wall time), and the raw reader from tools/rawsender (a plain Winsock sender in the same
# prefix) KYV_BENCH_WINE_SAMPLES times (default 3): "raw Wine copy (1)", a copy with both of its
# ends under this Wine like a peer transfer between two engines, and the same copy read in the
# engine's style ("engine-style copy (1)": rawreader --toplevel --handoff --requests, the way the
# engine's network thread must read, without the engine). Each round prints its peer runs over the median of its raw reader
# samples, and the end the median of those ratios and the spread of the raw reader's samples.
# KYV_BENCH_ROUNDS rounds (default 1). The raw reader's receive buffer is the engine's (131072
# bytes): KYV_BENCH_RAW_ARGS="--rcvbuf 0" leaves it to Linux, whose growing of it depends on
# the first round trips and moved the copy by 2x between runs.
# KYV_BENCH_BASE=<another build folder> pairs the peer runs: in each round a seeder and a leecher
# of each build in turn (the other build's seeder stopped and logged out first), rows
# "peer (TCP) base" beside "peer (TCP)".
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
if [ "${KYV_NETNS:-}" != 1 ]; then
  [ -x "$build/bin/kyvdrive.exe" ] || { echo "no $build/bin/kyvdrive.exe: make build BUILD=..." >&2; exit 1; }
  [ -x "$build/bin/rawreader.exe" ] || { echo "no $build/bin/rawreader.exe: make build BUILD=..." >&2; exit 1; }
  exec bash "$here/tools/netns-run.sh" "$build" bash "$here/bench/peer-download.sh" "$build" "$@"
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256)
. "$here/tools/swarm/swarm-lib.sh"
work=$build/bench-peer
rm -rf "$work"
seeders=()
cleanup() {
  touch "$work/stop"
  local f
  for f in "$work"/stop-*; do [ -e "$f" ] || touch "$f"; done 2>/dev/null
  for f in "$work"/stop.*; do touch "$f"; done 2>/dev/null
  local p _
  for p in "${seeders[@]}"; do
    for _ in $(seq 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  swarm_stop
  rm -rf "$work"
}
trap cleanup EXIT
swarm_start "$work" 7200 || exit 1

# KYV_BENCH_THREADS=1: each peer run also prints the CPU seconds of every busy thread of the
# leecher and of the seeder over the run (bench/thread-cpu.py samples /proc).
# KYV_BENCH_KEEP_LOGS=<folder>: the engine logs of each paired seeder and leecher are kept there;
# KYV_BENCH_LEECH_ARGS: more driver options for the paired measured runs (--log-level 1).
# KYV_BENCH_PROFILE=fds: each peer run also runs under strace -f -yy (the leecher started under
# it, the seeder attached), and prints per 16 KiB block, for every busy thread of each side, its
# wineserver requests (writes of the request pipe, reads of the reply pipe), socket calls and
# file calls, and the wineserver's own reads (one per request of any client). Slowed down by
# strace: counts, not times.
# KYV_BENCH_PERF=1: each peer run also counts, with perf stat, the CPU time, context switches
# and system calls of the leecher (its process tree), of the seeder and of the prefix's
# wineserver, printed per 16 KiB block.
perf_pids() {
  local p
  for p in $(pgrep -f "$1"); do
    tr '\0' '\n' < /proc/$p/environ 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done | paste -sd, -
}

# run NAME OUTFILE COMMAND...: wall s, user+sys s and peak RSS of the process tree (wait4), the
# exit code and the program's own summary line; the output must be byte-identical.
results=()
_round=0
run() {
  local name=$1 out=$2; shift 2
  rm -f "$out" "$out".P2P
  sync
  local line got perfs=()
  if [ -n "${KYV_BENCH_PERF:-}" ] && [ "${name#peer}" != "$name" ]; then
    local who pids
    for who in wineserver "seeder$mib"; do
      pids=$(perf_pids "$who")
      [ -n "$pids" ] || continue
      perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$pids" -o "$work/perf.$who" &
      perfs+=($!)
    done
    set -- perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -o "$work/perf.leecher" "$@"
  fi
  local straces=()
  if [ "${KYV_BENCH_PROFILE:-}" = fds ] && [ "${name#peer}" != "$name" ]; then
    local who pids
    for who in wineserver "seeder$mib"; do
      pids=$(perf_pids "$who")
      [ -n "$pids" ] || continue
      strace -f -yy -e trace=read,write,writev,readv,recvmsg,sendmsg,recvfrom,sendto,pread64,pwrite64,preadv,pwritev \
        -o "$work/fds.$who" $(printf -- '-p %s ' ${pids//,/ }) 2>/dev/null &
      straces+=($!)
    done
    sleep 0.5
    set -- strace -f -yy -e trace=read,write,writev,readv,recvmsg,sendmsg,recvfrom,sendto,pread64,pwrite64,preadv,pwritev \
      -o "$work/fds.leecher" "$@"
  fi
  local sampler=
  if [ -n "${KYV_BENCH_THREADS:-}" ] && [ "${name#peer}" != "$name" ]; then
    rm -f "$work/threads.stop" "$work/threads.txt"
    python3 "$here/bench/thread-cpu.py" "$work/threads.stop" "$work/threads.txt" &
    sampler=$!
  fi
  line=$(python3 - "$@" <<'PY'
import os, sys, time, subprocess, tempfile
log = tempfile.TemporaryFile()
start = time.time()
# A file, not a pipe: Wine's helper processes inherit the handle and outlive the program.
p = subprocess.Popen(sys.argv[1:], stdout=log, stderr=subprocess.STDOUT)
_, status, ru = os.wait4(p.pid, 0)
wall = time.time() - start
log.seek(0)
summary = ""
for l in log.read().decode(errors="replace").splitlines():
    if l.startswith("summary:"):
        summary = l
print("%.3f %.3f %d %d|%s" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, os.waitstatus_to_exitcode(status), summary))
PY
)
  if [ -n "$sampler" ]; then
    touch "$work/threads.stop"
    wait "$sampler"
    sed 's/^/    /' "$work/threads.txt"
  fi
  if [ ${#perfs[@]} -gt 0 ]; then
    kill -INT "${perfs[@]}" 2>/dev/null
    wait "${perfs[@]}" 2>/dev/null
    local f
    for f in "$work"/perf.*; do
      awk -F, -v who="${f##*/perf.}" -v blocks=$((mib * 64)) \
        '$3 ~ /task-clock/ {c=$1} $3 ~ /context-switches/ {x=$1} $3 ~ /sys_enter/ {y=$1}
         END {printf "    perf %-12s CPU %.2f s, %.1f context switches and %.1f system calls per block\n", who, c/1000, x/blocks, y/blocks}' "$f"
      rm -f "$f"
    done
  fi
  if [ ${#straces[@]} -gt 0 ]; then
    kill -INT "${straces[@]}" 2>/dev/null
    wait "${straces[@]}" 2>/dev/null
    python3 "$here/bench/thread-calls.py" $((mib * 64)) "$work"/fds.* | sed 's/^/    /'
    rm -f "$work"/fds.*
  fi
  got=$(sha1sum < "$out" 2>/dev/null | cut -d' ' -f1)
  [ "$got" = "$SWARM_SHA1" ] || line="$line|SHA1 MISMATCH"
  rm -f "$out" "$out".P2P
  results+=("$mib|$_round|$name|$line")
  echo "  $name: ${line%%|*}"
}

port=0
for mib in "${sizes[@]}"; do
  size=$((mib * 1024 * 1024))
  swarm_file "f${mib}m.bin" "$size" || exit 1
  path=/files/f${mib}m.bin
  url=http://127.0.0.1$path
  echo "== $mib MiB, info hash $SWARM_HASH"
  # start_seeder TAG DRIVER: a seeder of that driver, complete from nginx and sharing.
  start_seeder() {
    local tag=$1
    seeder=$(KYV_SWARM_DRIVER=$2 swarm_driver "seeder$mib$tag" $((8100 + port))) || return 1
    port=$((port + 1))
    seed_stop=$work/stop.$mib$tag
    rm -f "$seed_stop" "$work/seeder$mib$tag.done"
    wine "$seeder/kyvdrive.exe" --quiet --timeout 600 --seed 7200 --stop-file "$(swarm_dos "$seed_stop")" \
      --done-file "$(swarm_dos "$work/seeder$mib$tag.done")" "VUXEL://http://127.0.0.1/seed/f${mib}m.bin|B2=$size|P2=$SWARM_HASH" \
      "$(swarm_dos "$seeder/seed.bin")" > "$work/seeder$mib$tag.txt" 2>&1 &
    seeders+=($!)
    swarm_wait_file "$work/seeder$mib$tag.done" 600 "${seeders[-1]}" || { cat "$work/seeder$mib$tag.txt"; return 1; }
    swarm_wait_share 30 || { echo "the seeder did not share its file" >&2; return 1; }
  }
  # stop_seeder: the last seeder ends (it logs out, so the tracker forgets its share).
  stop_seeder() {
    local p=${seeders[-1]} _
    touch "$seed_stop"
    for _ in $(seq 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    wait "$p" 2>/dev/null
  }
  # peer_runs TAG DRIVER: a leecher of that driver, a warm-up, then two measured peer-only runs.
  peer_runs() {
    local tag=$1 name="peer (TCP)${1:+ $1}"
    leecher=$(KYV_SWARM_DRIVER=$2 swarm_driver "leecher$mib$tag" $((8100 + port))) || return 1
    port=$((port + 1))
    out=$leecher/got.bin
    wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$peer_address" "$(swarm_dos "$out")" >/dev/null 2>&1
    rm -f "$out"
    run "$name"       "$out" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 ${KYV_BENCH_LEECH_ARGS:-} "$peer_address" "$(swarm_dos "$out")"
    anchors "$leecher/anchor.bin"
    run "$name again" "$out" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 ${KYV_BENCH_LEECH_ARGS:-} "$peer_address" "$(swarm_dos "$out")"
    if [ -n "${KYV_BENCH_KEEP_LOGS:-}" ]; then
      mkdir -p "$KYV_BENCH_KEEP_LOGS/$mib-${tag:-new}$_round"
      cp -r "$leecher/TidewellLog" "$KYV_BENCH_KEEP_LOGS/$mib-${tag:-new}$_round/leecher"
      cp -r "$seeder/TidewellLog" "$KYV_BENCH_KEEP_LOGS/$mib-${tag:-new}$_round/seeder"
    fi
  }
  # anchors FILE: beside the peer runs, the raw reader over one connection (several samples),
  # curl and aria2c -x1, each into FILE.
  anchors() {
    local a=$1 dir i
    dir=$(dirname "$a")
    for i in $(seq "${KYV_BENCH_RAW_SAMPLES:-5}"); do
      run "raw reader (1)" "$a" wine "$build/bin/rawreader.exe" ${KYV_BENCH_RAW_ARGS:-} 127.0.0.1 80 "$path" "$size" 1 "$(swarm_dos "$a")"
    done
    # The same copy with both ends under this Wine (a Winsock sender in the prefix's wineserver
    # too), as in a peer transfer between two engines.
    if [ -n "$rawsender" ]; then
      for i in $(seq "${KYV_BENCH_WINE_SAMPLES:-3}"); do
        run "raw Wine copy (1)" "$a" wine "$build/bin/rawreader.exe" ${KYV_BENCH_RAW_ARGS:-} 127.0.0.1 8200 "$path" "$size" 1 "$(swarm_dos "$a")"
        # The same copy read the way the engine's network thread must (a hidden top-level
        # window on its thread, each read handed to a writing thread, which has the reader
        # send the next requests): what this Wine leaves of the raw copy for that way.
        run "engine-style copy (1)" "$a" wine "$build/bin/rawreader.exe" --toplevel --handoff --requests \
          127.0.0.1 8200 "$path" "$size" 1 "$(swarm_dos "$a")"
      done
    fi
    if command -v curl >/dev/null; then
      run "curl" "$a" curl -s -o "$a" -w 'summary: bytes=%{size_download} seconds=%{time_total}\n' "$url"
    fi
    if command -v aria2c >/dev/null; then
      run "aria2c -x1" "$a" aria2c -q -x1 -s1 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
        -d "$dir" -o "$(basename "$a")" "$url"
    fi
  }
  peer_address="VUXEL://B2=$size|P2=$SWARM_HASH"
  # The reader's warm-up: Wine's first start in this prefix, nginx's page cache of the file.
  wine "$build/bin/rawreader.exe" ${KYV_BENCH_RAW_ARGS:-} 127.0.0.1 80 "$path" "$size" 1 "$(swarm_dos "$work/warm.bin")" >/dev/null 2>&1
  rm -f "$work/warm.bin"
  rawsender=
  if [ -x "$build/bin/rawsender.exe" ]; then
    rm -f "$work/stop.rawsender" "$work/rawsender.ready"
    wine "$build/bin/rawsender.exe" 127.0.0.1 8200 "$(swarm_dos "$SWARM_FILE")" "$(swarm_dos "$work/stop.rawsender")" \
      "$(swarm_dos "$work/rawsender.ready")" > "$work/rawsender.txt" 2>&1 &
    rawsender=$!
    swarm_wait_file "$work/rawsender.ready" 60 "$rawsender" || { cat "$work/rawsender.txt"; exit 1; }
    wine "$build/bin/rawreader.exe" ${KYV_BENCH_RAW_ARGS:-} 127.0.0.1 8200 "$path" "$size" 1 "$(swarm_dos "$work/warm.bin")" >/dev/null 2>&1
    rm -f "$work/warm.bin"
  fi
  if [ -n "${KYV_BENCH_BASE:-}" ]; then
    for _round in $(seq "${KYV_BENCH_ROUNDS:-1}"); do
      for tag in base ""; do
        driver=$build/bin/kyvdrive.exe
        [ "$tag" = base ] && driver=$KYV_BENCH_BASE/bin/kyvdrive.exe
        start_seeder "$tag$_round" "$driver" || exit 1
        peer_runs "$tag" "$driver" || exit 1
        stop_seeder
      done
    done
    start_seeder "" "$build/bin/kyvdrive.exe" || exit 1
  else
    # One seeder for every round and the HTTP runs after them.
    start_seeder "" "$build/bin/kyvdrive.exe" || exit 1
    for _round in $(seq "${KYV_BENCH_ROUNDS:-1}"); do
      peer_runs "" "$build/bin/kyvdrive.exe" || exit 1
    done
  fi
  _round=0
  leecher=$(swarm_driver "leecher$mib" $((8100 + port))) || exit 1
  port=$((port + 1))
  out=$leecher/got.bin
  # Warm-up: Wine's first start in this prefix, the page cache of both sources; not measured.
  wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "VUXEL://$url|P6=1" "$(swarm_dos "$out")" >/dev/null 2>&1
  rm -f "$out"
  run "kyvdrive http (1)" "$out" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "VUXEL://$url|H7=1|P6=1" "$(swarm_dos "$out")"
  run "kyvdrive http (5)" "$out" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "VUXEL://$url|P6=1" "$(swarm_dos "$out")"
  run "raw reader (5)"    "$out" wine "$build/bin/rawreader.exe" ${KYV_BENCH_RAW_ARGS:-} 127.0.0.1 80 "$path" "$size" 5 "$(swarm_dos "$out")"
  stop_seeder
  if [ -n "$rawsender" ]; then
    touch "$work/stop.rawsender"
    wait "$rawsender" 2>/dev/null
  fi
done

python3 - "${results[@]}" <<'PY'
import re, statistics, sys
rows, order, runs = {}, [], []
for r in sys.argv[1:]:
    parts = r.split("|")
    mib, rnd, name = int(parts[0]), int(parts[1]), parts[2]
    wall, cpu, rss, code = parts[3].split()
    summary = parts[4] if len(parts) > 4 else ""
    bad = "MISMATCH" in r or code != "0"
    size = mib * 1048576
    own = 0.0
    m = re.search(r"data_throughput=(\d+)", summary)
    if m:
        own = float(m.group(1))
    else:
        m = re.search(r"bytes=(\d+) seconds=([\d.]+)", summary)
        if m and float(m.group(2)) > 0:
            own = int(m.group(1)) / float(m.group(2))
    rate = size / float(wall) / 1e6
    if mib not in rows:
        rows[mib] = {}
        order.append(mib)
    key, n = name, 2
    while key in rows[mib]:
        key, n = "%s #%d" % (name, n), n + 1
    # A native tool without a summary of its own: its wall time is its transfer.
    run = dict(mib=mib, round=rnd, name=name, wall=float(wall), cpu=float(cpu), rss=int(rss) / 1024.0, bad=bad,
               rate=rate, own=own / 1e6 if own else rate, summary=summary)
    rows[mib][key] = run
    runs.append(run)
def med(xs):
    return statistics.median(xs) if xs else 0.0
for mib in order:
    print("== %d MiB" % mib)
    print("%-24s %8s %10s %11s %8s %9s" % ("run", "wall s", "MB/s wall", "MB/s data", "CPU s", "peak MiB"))
    for name, r in rows[mib].items():
        print("%-24s %8.2f %10.1f %11.1f %8.2f %9.1f%s" % (name, r["wall"], r["rate"], r["own"], r["cpu"], r["rss"],
                                                           "  FAILED" if r["bad"] else ""))
    ok = [r for r in runs if r["mib"] == mib and not r["bad"]]
    raw1 = [r["own"] for r in ok if r["name"] == "raw reader (1)"]
    def get(name, key):
        if name == "raw reader (1)":  # the anchor: the median of its samples
            return med([r[key] for r in ok if r["name"] == name])
        r = rows[mib].get(name)
        return r[key] if r and not r["bad"] else 0
    for a, b in (("peer (TCP)", "raw reader (1)"), ("peer (TCP) again", "raw reader (1)"),
                 ("peer (TCP) base", "raw reader (1)"), ("peer (TCP) base again", "raw reader (1)"),
                 ("peer (TCP)", "peer (TCP) base"),
                 ("peer (TCP)", "kyvdrive http (1)"), ("kyvdrive http (1)", "raw reader (1)"),
                 ("kyvdrive http (5)", "raw reader (5)")):
        if get(a, "own") and get(b, "own") and get(b, "rate"):
            print("ratio %-18s / %-18s data %5.2f   wall %5.2f" % (a, b, get(a, "own") / get(b, "own"),
                                                                   get(a, "rate") / get(b, "rate")))
    # Rounds: each peer run over the median of the raw reader's samples of its own round.
    ratios = {}
    rounds = sorted({r["round"] for r in ok if r["round"] > 0})
    for rnd in rounds:
        mine = [r for r in ok if r["round"] == rnd]
        anchor = med([r["own"] for r in mine if r["name"] == "raw reader (1)"])
        line = "round %d: raw reader (1) %s (median %.1f)" % (
            rnd, " ".join("%.1f" % r["own"] for r in mine if r["name"] == "raw reader (1)"), anchor)
        for tool in ("raw Wine copy (1)", "engine-style copy (1)", "curl", "aria2c -x1"):
            got = [r["own"] for r in mine if r["name"] == tool]
            if got:
                line += ", %s %s" % (tool, " ".join("%.1f" % g for g in got))
        print(line)
        style = [x["own"] for x in mine if x["name"] == "engine-style copy (1)"]
        if style and anchor:
            ratios.setdefault("engine-style copy (1)", []).append(med(style) / anchor)
        for r in mine:
            if not r["name"].startswith("peer") or not anchor:
                continue
            kind = r["name"].replace(" again", "")
            ratios.setdefault(kind, []).append(r["own"] / anchor)
            wine = med([x["own"] for x in mine if x["name"] == "raw Wine copy (1)"])
            if wine:
                ratios.setdefault(kind + " over raw Wine copy (1)", []).append(r["own"] / wine)
            extra = "".join(", / %s %.2f" % (t, r["own"] / med(g)) for t in ("raw Wine copy (1)", "engine-style copy (1)", "curl", "aria2c -x1")
                            for g in [[x["own"] for x in mine if x["name"] == t]] if g)
            print("  %-22s %7.1f MB/s data, / raw reader (1) %.2f%s" % (r["name"], r["own"], r["own"] / anchor, extra))
    for kind, xs in ratios.items():
        if kind.endswith(" over raw Wine copy (1)"):
            print("median %s / raw Wine copy (1) over %d runs: %.2f (%.2f-%.2f)" % (
                kind[:-len(" over raw Wine copy (1)")], len(xs), med(xs), min(xs), max(xs)))
        else:
            print("median %s / raw reader (1) over %d runs: %.2f (%.2f-%.2f)" % (kind, len(xs), med(xs), min(xs), max(xs)))
    if raw1:
        m = med(raw1)
        print("raw reader (1) over %d samples: median %.1f MB/s, %.1f-%.1f, spread (max-min)/median %.0f %%" % (
            len(raw1), m, min(raw1), max(raw1), 100.0 * (max(raw1) - min(raw1)) / m))
    for name, r in rows[mib].items():
        if r["summary"]:
            print("%-24s %s" % (name, r["summary"]))
if len(order) > 1:
    print("peak memory of the peer run by size: " +
          ", ".join("%d MiB -> %.1f MiB" % (m, rows[m].get("peer (TCP)", {}).get("rss", 0)) for m in order))
print("MB/s data: the transfer alone (driver: from its first poll that saw data to the completion, the")
print("bytes of that span, polled every 10 ms there; raw reader: its own timing, connect to last byte;")
print("curl: its time_total; aria2c: its wall time); wall: the whole process, engine start, NAT")
print("detection, login and peer query included. Peak memory: the largest RSS in the process tree.")
PY
