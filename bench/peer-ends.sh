#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): which end bounds a peer transfer over TCP. One file goes
# four ways, each twice: engine seeder -> engine leecher, native seeder (bench/wire_peer.py) ->
# engine leecher, engine seeder -> native leecher, native -> native (the Python ceiling). Inside
# a network namespace of its own (tools/netns-run.sh) with the swarm fixtures (tracker, STUN,
# nginx); the native seeder logs in to the tracker and shares the file like an engine, so the
# engine leecher finds it through its peer query. Each row: MB/s over the transfer (the driver's
# data_throughput, the native leecher's first request to last byte), and the CPU seconds over the
# run of the engine side (leecher: its process tree; seeder: its processes, sampled from /proc),
# of the wineserver and of the Python side.
#   bench/peer-ends.sh [build folder] [MiB]   (default: build, 256)
# KYV_ENDS_RUNS: runs per row (default 2); KYV_ENDS_DEPTH: the native leecher's requests in
# flight (default 128, as an engine leecher keeps). KYV_ENDS_QUEUES=1: how full the socket queues
# were during each native -> engine run (bench/tcp-queues.py). KYV_ENDS_PROFILE=fds also counts
# the leecher's calls per block in each native -> engine run (under strace: read the kinds, not
# the rates).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
mib=${2:-256}
if [ "${KYV_NETNS:-}" != 1 ]; then
  [ -x "$build/bin/kyvdrive.exe" ] || { echo "no $build/bin/kyvdrive.exe: make build BUILD=..." >&2; exit 1; }
  exec bash "$here/tools/netns-run.sh" "$build" bash "$here/bench/peer-ends.sh" "$build" "$mib"
fi
. "$here/tools/swarm/swarm-lib.sh"
runs=${KYV_ENDS_RUNS:-2}
depth=${KYV_ENDS_DEPTH:-128}
work=$build/bench-ends
rm -rf "$work"
pids=()
cleanup() {
  local f p _
  for f in "$work"/stop.*; do [ -e "$f" ] || touch "$f"; done 2>/dev/null
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  swarm_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"
# KYV_ENDS_PROFILE=perf: the engine seeder's samples during each engine -> native run and the
# engine leecher's during each native -> engine run (perf record, cpu-clock), by thread and
# function (the program's own through its symbol table).
cat > "$work/symbols.py" <<'PY'
# The samples by thread and by function: the program's own code through its symbol
# table (loaded at its preferred base), everything else by library.
import bisect, collections, subprocess, sys
syms = []
for line in subprocess.run(["i686-w64-mingw32-nm", "-C", "--defined-only", sys.argv[1]], capture_output=True,
                           text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[1] in "tT":
        syms.append((int(parts[0], 16), parts[2]))
syms.sort()
addrs = [a for a, _ in syms]
by = collections.defaultdict(collections.Counter)
for line in sys.stdin:
    f = line.split()
    if len(f) < 3:
        continue
    tid, ip, dso = f[0], int(f[1], 16), f[-1].strip("()")
    if dso.lower().endswith("kyvdrive.exe"):
        i = bisect.bisect_right(addrs, ip) - 1
        name = syms[i][1] if i >= 0 else hex(ip)
    elif "kallsyms" in dso and len(f) > 3:
        name = "kernel " + f[2]
    else:
        name = dso.rsplit("/", 1)[-1]
    by[tid][name[:90]] += 1
for tid, c in sorted(by.items(), key=lambda kv: -sum(kv[1].values())):
    n = sum(c.values())
    if n < 50:
        continue
    print("tid %s: %d samples" % (tid, n))
    for name, k in c.most_common(14):
        print("  %5.1f%% %s" % (100.0 * k / n, name))
PY
swarm_start "$work" 3600 || exit 1
size=$((mib * 1024 * 1024))
swarm_file "f${mib}m.bin" "$size" || exit 1
wire="python3 $here/bench/wire_peer.py"
address="VUXEL://B2=$size|P2=$SWARM_HASH"
echo "== $mib MiB, info hash $SWARM_HASH"

# cpu_of PATTERN: CPU seconds so far of this prefix's processes whose command line holds PATTERN.
cpu_of() {
  python3 - "$1" <<'PY'
import os, sys
want, prefix = sys.argv[1].encode(), b"WINEPREFIX=" + os.environ.get("WINEPREFIX", "").encode()
hz, total = os.sysconf("SC_CLK_TCK"), 0
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        cmd = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ")
        env = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
        stat = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if want in cmd and prefix in env:
        total += int(stat[11]) + int(stat[12])
print("%.2f" % (total / hz))
PY
}

# measure NAME SEEDER-PATTERN COMMAND...: runs the command (a leecher) and records MB/s, its own
# CPU (wait4), the seeder's and the wineserver's CPU over the run.
rows=()
measure() {
  local name=$1 seedpat=$2; shift 2
  local s0 w0 s1 w1 line
  s0=$(cpu_of "$seedpat"); w0=$(cpu_of wineserver)
  line=$(python3 - "$@" <<'PY'
import os, re, sys, time, subprocess, tempfile
log = tempfile.TemporaryFile()
start = time.time()
p = subprocess.Popen(sys.argv[1:], stdout=log, stderr=subprocess.STDOUT)
_, status, ru = os.wait4(p.pid, 0)
wall = time.time() - start
log.seek(0)
text = log.read().decode(errors="replace")
rate = 0.0
m = re.search(r"data_throughput=(\d+)", text)
if m:
    rate = float(m.group(1)) / 1e6
m = re.search(r"MB/s=([\d.]+)", text)
if m:
    rate = float(m.group(1))
ok = os.waitstatus_to_exitcode(status) == 0 and "BAD=" not in text
print("%.1f %.2f %.2f %s" % (rate, wall, ru.ru_utime + ru.ru_stime, "ok" if ok else "FAILED"))
PY
)
  s1=$(cpu_of "$seedpat"); w1=$(cpu_of wineserver)
  local seedcpu wscpu
  seedcpu=$(python3 -c "print('%.2f' % ($s1 - $s0))")
  # A wineserver that ended or started within the run (no Wine process left) gives no figure.
  wscpu=$(python3 -c "d = $w1 - $w0; print('%.2f' % d if $w0 > 0 and d >= 0 else '-')")
  rows+=("$name|$line|$seedcpu|$wscpu")
  echo "  $name: $line seeder CPU $seedcpu wineserver CPU $wscpu"
}

# start_seeder DRIVER TAG: an engine seeder of that driver, complete from nginx and sharing.
seeders=0
start_seeder() {
  seeders=$((seeders + 1))
  seeder=$(KYV_SWARM_DRIVER=$1 swarm_driver "seeder$mib$2" 8101) || return 1
  rm -f "$work/stop.seeder" "$work/seeder.done"
  wine "$seeder/kyvdrive.exe" --quiet --timeout 1800 --seed 3600 --stop-file "$(swarm_dos "$work/stop.seeder")" \
    --done-file "$(swarm_dos "$work/seeder.done")" "VUXEL://http://127.0.0.1/seed/f${mib}m.bin|B2=$size|P2=$SWARM_HASH" \
    "$(swarm_dos "$seeder/seed.bin")" > "$work/seeder.txt" 2>&1 &
  seedpid=$!
  pids+=($seedpid)
  swarm_wait_file "$work/seeder.done" 600 "$seedpid" || { cat "$work/seeder.txt"; return 1; }
  swarm_wait_share 30 || { echo "the engine seeder did not share its file" >&2; return 1; }
}
# stop_seeder: the engine seeder logs out (the tracker forgets its share) and ends.
stop_seeder() {
  touch "$work/stop.seeder"
  local _
  for _ in $(seq 300); do kill -0 "$seedpid" 2>/dev/null || break; sleep 0.2; done
  wait "$seedpid" 2>/dev/null
}
# profiled NAME COMMAND...: the command, with the seeder's threads sampled (KYV_ENDS_THREADS=1) or
# its and the wineserver's calls counted per block under strace (KYV_ENDS_PROFILE=fds).
profiled() {
  local name=$1; shift
  local sampler= straces=()
  if [ -n "${KYV_ENDS_THREADS:-}" ]; then
    rm -f "$work/threads.stop" "$work/threads.txt"
    python3 "$here/bench/thread-cpu.py" "$work/threads.stop" "$work/threads.txt" &
    sampler=$!
  fi
  if [ "${KYV_ENDS_PROFILE:-}" = fds ]; then
    local who ps
    for who in wineserver "seeder$mib"; do
      ps=$(pgrep -f "$who" | while read -r p; do
        tr '\0' '\n' < /proc/$p/environ 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"; done)
      [ -n "$ps" ] || continue
      strace -f -yy -e trace=read,write,writev,readv,recvmsg,sendmsg,recvfrom,sendto,pread64,pwrite64,preadv,pwritev \
        -o "$work/fds.$who" $(printf -- '-p %s ' $ps) 2>/dev/null &
      straces+=($!)
    done
    sleep 0.5
  fi
  local perfpid=
  if [ "${KYV_ENDS_PROFILE:-}" = perf ]; then
    local ps
    ps=$(pgrep -f "seeder$mib" | while read -r p; do
      tr '\0' '\n' < /proc/$p/environ 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"; done | paste -sd, -)
    perf record -q -e cpu-clock -F 4999 -p "$ps" -o "$work/perf.data" 2>/dev/null &
    perfpid=$!
    sleep 0.5
  fi
  measure "$name" "$@"
  if [ -n "$perfpid" ]; then
    kill -INT "$perfpid" 2>/dev/null
    wait "$perfpid" 2>/dev/null
    perf script -i "$work/perf.data" -F tid,ip,sym,dso 2>/dev/null | python3 "$work/symbols.py" "$seeder/kyvdrive.exe" |
      sed 's/^/    /'
    rm -f "$work/perf.data"
  fi
  if [ -n "$sampler" ]; then
    touch "$work/threads.stop"
    wait "$sampler"
    sed 's/^/    /' "$work/threads.txt"
  fi
  if [ ${#straces[@]} -gt 0 ]; then
    kill -INT "${straces[@]}" 2>/dev/null
    wait "${straces[@]}" 2>/dev/null
    python3 "$here/bench/thread-calls.py" $((mib * 64)) "$work"/fds.* | sed 's/^/    /'
    rm -f "$work"/fds.*
  fi
}

leecher=$(swarm_driver "leecher$mib" 8102) || exit 1
out=$leecher/got.bin
check_out() { cmp -s "$out" "$SWARM_FILE" || rows[-1]="${rows[-1]/ ok|/ FAILED|}"; rm -f "$out" "$out".P2P; }
# engine_rows TAG DRIVER: the rows of an engine seeder of that driver (the leecher is this build's).
engine_rows() {
  local tag=${1:+ $1} i
  start_seeder "$2" "$1" || exit 1
  # Warm-up: Wine's first start in this prefix and the page cache; not measured.
  wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")" >/dev/null 2>&1
  cmp -s "$out" "$SWARM_FILE" || { echo "warm-up: the leecher's file differs" >&2; exit 1; }
  rm -f "$out"
  for i in $(seq "$runs"); do
    [ -n "${KYV_ENDS_SEEDER_ONLY:-}" ] || {
      measure "engine -> engine$tag" "seeder$mib" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
      check_out
    }
    profiled "engine -> native$tag" "seeder$mib" $wire leech --hash "$SWARM_HASH" --size "$size" --port 8101 --depth "$depth"
  done
  $wire leech --hash "$SWARM_HASH" --size "$size" --port 8101 --depth "$depth" --verify "$SWARM_FILE" |
    sed "s/^/  verified: engine$tag -> native /"
  stop_seeder
}
# KYV_ENDS_BASE=<another build folder>: the engine seeder rows for that build's driver and this
# one's in turn, KYV_ENDS_ROUNDS times (rows "... base"); KYV_ENDS_SEEDER_ONLY=1: only the
# engine seeder -> native leecher rows.
if [ -n "${KYV_ENDS_BASE:-}" ]; then
  for _round in $(seq "${KYV_ENDS_ROUNDS:-1}"); do
    engine_rows base "$KYV_ENDS_BASE/bin/kyvdrive.exe"
    engine_rows "" "$build/bin/kyvdrive.exe"
  done
else
  engine_rows "" "$build/bin/kyvdrive.exe"
fi
[ -n "${KYV_ENDS_SEEDER_ONLY:-}" ] && runs=0
[ "$runs" = 0 ] || {
$wire seed "$SWARM_FILE" --hash "$SWARM_HASH" --port 8103 --seconds 1800 --ready "$work/native.ready" \
  --torrent "$SWARM_WORK/nginx/www/$SWARM_HASH.trt" > "$work/native.txt" 2>&1 &
pids+=($!)
swarm_wait_file "$work/native.ready" 30 || { cat "$work/native.txt"; exit 1; }
swarm_wait_share 30 || { echo "the native seeder did not share its file" >&2; exit 1; }
for i in $(seq "$runs"); do
  if [ "${KYV_ENDS_PROFILE:-}" = perf ]; then
    measure "native -> engine" "wire_peer.py seed" perf record -q -e cpu-clock -F 4999 -o "$work/perfl.data" -- \
      wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
    perf script -i "$work/perfl.data" -F tid,ip,sym,dso 2>/dev/null | python3 "$work/symbols.py" "$leecher/kyvdrive.exe" |
      sed 's/^/    /'
    rm -f "$work/perfl.data"
  elif [ "${KYV_ENDS_PROFILE:-}" = fds ]; then
    # The leecher's calls, and the wineserver's over the same run, per block.
    local_ws=$(pgrep -f wineserver | while read -r p; do
      tr '\0' '\n' < /proc/$p/environ 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$p"; done)
    wsstrace=
    if [ -n "$local_ws" ]; then
      strace -f -yy -e trace=read,write,writev,readv,recvmsg,sendmsg,recvfrom,sendto,pread64,pwrite64,preadv,pwritev,futex,poll,ppoll,epoll_wait,select,pselect6 \
        -o "$work/fds.wineserver" $(printf -- '-p %s ' $local_ws) 2>/dev/null &
      wsstrace=$!
      sleep 0.5
    fi
    measure "native -> engine" "wire_peer.py seed" strace -f -yy -e trace=read,write,writev,readv,recvmsg,sendmsg,recvfrom,sendto,pread64,pwrite64,preadv,pwritev,futex,poll,ppoll,epoll_wait,select,pselect6 \
      -o "$work/fds.leecher" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
    [ -z "$wsstrace" ] || { kill -INT "$wsstrace" 2>/dev/null; wait "$wsstrace" 2>/dev/null; }
    python3 "$here/bench/thread-calls.py" $((mib * 64)) "$work"/fds.* | sed 's/^/    /'
    rm -f "$work"/fds.*
  elif [ "${KYV_ENDS_PROFILE:-}" = server ]; then
    # Every wineserver request of the leecher, by thread and name (Wine's own trace, written by a
    # wineserver the leecher starts: slow).
    wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
    measure "native -> engine" "wire_peer.py seed" bash -c 'f=$1; shift; WINEDEBUG=+server exec wine "$@" 2>"$f"' _ \
      "$work/server.txt" "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
    python3 "$here/bench/server-calls.py" < "$work/server.txt" | sed 's/^/    /'
    rm -f "$work/server.txt"
  elif [ "${KYV_ENDS_PROFILE:-}" = sched ]; then
    # Every thread's switches and wake-ups over the run (the whole namespace's processes).
    perf record -q -a -e sched:sched_switch -e sched:sched_wakeup -o "$work/sched.data" 2>/dev/null &
    schedpid=$!
    sleep 0.5
    measure "native -> engine" "wire_peer.py seed" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
    kill -INT "$schedpid" 2>/dev/null; wait "$schedpid" 2>/dev/null
    perf script -i "$work/sched.data" 2>/dev/null | python3 "$here/bench/sched-cycle.py" kyvdrive | sed 's/^/    /'
    perf script -i "$work/sched.data" 2>/dev/null | python3 "$here/bench/sched-cycle.py" wineserver | sed 's/^/    /'
    rm -f "$work/sched.data"
  elif [ -n "${KYV_ENDS_QUEUES:-}" ]; then
    rm -f "$work/q.stop"; python3 "$here/bench/tcp-queues.py" "$work/q.stop" 8103 "$work/q.txt" & qp=$!
    measure "native -> engine" "wire_peer.py seed" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
    touch "$work/q.stop"; wait $qp; sed 's/^/    /' "$work/q.txt"
  else
    measure "native -> engine" "wire_peer.py seed" wine "$leecher/kyvdrive.exe" --quiet --timeout 600 "$address" "$(swarm_dos "$out")"
  fi
  check_out
  measure "native -> native" "wire_peer.py seed" $wire leech --hash "$SWARM_HASH" --size "$size" --port 8103 --depth "$depth"
done
}

python3 - "${rows[@]}" <<'PY'
import sys
print("%-22s %10s %8s %12s %12s %14s" % ("run", "MB/s data", "wall s", "leecher CPU", "seeder CPU", "wineserver CPU"))
best = {}
for r in sys.argv[1:]:
    name, line, seed, ws = r.split("|")
    rate, wall, cpu, ok = line.split()
    print("%-22s %10s %8s %12s %12s %14s%s" % (name, rate, wall, cpu, seed, ws, "" if ok == "ok" else "  FAILED"))
    best.setdefault(name, []).append(float(rate) if ok == "ok" else 0.0)
med = {k: sorted(v)[len(v) // 2] for k, v in best.items()}
print("upper middle of the runs: " + ", ".join("%s %.1f" % kv for kv in med.items()))
ee, ne, en, nn = (med.get(k, 0) or 0.0 for k in ("engine -> engine", "native -> engine", "engine -> native", "native -> native"))
if nn:
    print("ratios to native -> native: engine -> engine %.2f, native -> engine %.2f, engine -> native %.2f" %
          (ee / nn, ne / nn, en / nn))
print("CPU: the leecher's process tree (wait4); the seeder's processes and the wineserver over the run")
print("(/proc). The wineserver serves every Wine process of the prefix: both engines when both run.")
PY
