#!/usr/bin/env bash
# Benchmark, run by hand (not by ctest): a file from a seeding engine driver to a leeching one
# (a task with peers only) over TCP and over UTP on the bare lo of a network namespace of its
# own (tools/netns-run.sh), UTP through the UTP relay at 20 and 50 ms each way, both at once
# through a 40 Mbit/s tbf bottleneck on lo (UTP should yield to TCP and keep the delay it adds
# near UTPDELAY_TARGET), and the plain datagram pump tools/rawudp under the same Wine as the
# platform's limit (draining the socket at each FD_READ, and one datagram per FD_READ).
# Three seeders, one file each: A over TCP, B through the relay, C over UTP (their leechers set
# UTPENABLE_NAT0=1: a reachable peer is reached over UTP only). A driver that stops asking for
# blocks is ended after 30 s and its run made again. A warm-up run of each kind first; then
# each measured run: MB/s over the transfer alone (the driver's data_seconds) and the wall
# time, CPU seconds of the leecher's process tree (wait4), of the seeder and of the wineserver
# over the run, the share of re-sent bytes (TCP: the namespace's RetransSegs/OutSegs; UTP:
# data sequence numbers seen twice on lo by bench/lo-flows.py), datagrams dropped at full UDP receive buffers, the delay added on the
# path as the UTP connection reckons it (its acknowledgements' timestamp difference less its
# smallest value), and the ratios against the targets (UTP at least 0.7 of TCP on lo, or 0.8 of
# the raw datagram limit).
#   bench/utp-vs-tcp.sh [build folder] [MiB]   (default: build, 128)
# Settings: KYV_BENCH_RUNS (kinds of run: raw tcp utp relay tbf, default all), KYV_BENCH_PROFILE=1
# (the profile below instead of the table), KYV_BENCH_PEERLOG=1 (UTP detail lines in the engine
# logs), KYV_BENCH_WORK (work folder, default BUILD/bench-utp), KYV_KEEP_WORK=1 (keep it),
# KYV_SWARM_DRIVER (another build's kyvdrive.exe), KYV_BENCH_TBF (the bottleneck's rate, 40mbit),
# KYV_BENCH_PROFILE=fds (only where the leecher's and the raw pump's socket reads go: recvmsg,
# recvfrom and read calls by the kind of file they read - the UDP socket, the wineserver's
# sockets and pipes, the X11 display - per data datagram received).
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
if [ "${KYV_NETNS:-}" != 1 ]; then
  for p in kyvdrive rawudp; do
    [ -x "$build/bin/$p.exe" ] || { echo "no $build/bin/$p.exe: make build BUILD=..." >&2; exit 1; }
  done
  exec bash "$here/tools/netns-run.sh" "$build" bash "$here/bench/utp-vs-tcp.sh" "$build" "$@"
fi
mib=${1:-128}
size=$((mib * 1024 * 1024))
. "$here/tools/swarm/swarm-lib.sh"
work=${KYV_BENCH_WORK:-$build/bench-utp}
rm -rf "$work"
mkdir -p "$work"
SWARM_WORK=$work
# Ports: seeders A 8100, B 8110 (behind the relay), C 8120; leechers one above.
SA=8100 SB=8110 SC=8120
relay_pid=
seeders=()
cleanup() {
  tc qdisc del dev lo root 2>/dev/null
  ip link set lo mtu 65536 2>/dev/null
  touch "$work/stop"
  local p _
  for p in "${seeders[@]}"; do
    for _ in $(seq 150); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  [ -n "$relay_pid" ] && { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; }
  swarm_stop
  [ -n "${KYV_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# Every leecher is listed at a closed port: a seeder's own connection to it fails at once, and
# only the leecher's connection carries the file (when both connect at once, a link can come up
# before the leecher has its torrent and never ask for a block). Seeder B at the relay's face.
cat > "$work/tracker.json" <<JSON
{"addresses": {$(for s in $SA $SB $SC; do for k in 1 2 3 4 5 6; do printf '"127.0.0.1:%d": "127.0.0.1:9", ' $((s + k)); done; done)
               "127.0.0.1:$SB": "127.0.0.2:20002"}}
JSON
python3 "$here/tools/fixtures/tracker_fixture.py" --no-agent --script "$work/tracker.json" \
  --log "$work/packets.jsonl" --ready "$work/tracker.ready" --max-seconds 7200 &
SWARM_PIDS+=($!)
python3 "$here/tools/fixtures/stun_responder.py" --mode normal --ready "$work/stun.ready" --seconds 7200 &
SWARM_PIDS+=($!)
# The seeders take about 4 s whatever the size (nginx's /slow/ at mib x 50 KiB/s a connection):
# a seeder that completes before its torrent has arrived never shares its blocks.
bash "$here/tools/swarm/swarm-nginx.sh" start "$work/nginx" "$((mib * 50))k" || exit 1
for _ in $(seq 100); do
  [ -f "$work/tracker.ready" ] && [ -f "$work/stun.ready" ] && break
  sleep 0.05
done
[ -f "$work/tracker.ready" ] && [ -f "$work/stun.ready" ] || { echo "fixtures did not start" >&2; exit 1; }

declare -A HASH SHA
for f in A B C; do
  swarm_file "f$f.bin" "$size" || exit 1
  HASH[$f]=$SWARM_HASH
  SHA[$f]=$SWARM_SHA1
done

# The seeders download from nginx's /slow/ (not measured), then share.
declare -A SPID SDIR
for f in A B C; do
  eval "port=\$S$f"
  dir=$(swarm_driver "seeder$f" "$port") || exit 1
  # KYV_BENCH_PEERLOG=1: the UTP connections' detail lines in the engine logs (slower).
  [ "${KYV_BENCH_PEERLOG:-}" = 1 ] && printf '[LimitControl]\r\nPeerLog=1\r\n' >> "$dir/livep.dat"
  SDIR[$f]=$dir
  wine "$dir/kyvdrive.exe" --quiet --timeout 900 --seed 7200 ${KYV_BENCH_PEERLOG:+--log-level 1} --stop-file "$(swarm_dos "$work/stop")" \
    --done-file "$(swarm_dos "$work/seeder$f.done")" \
    "VUXEL://http://127.0.0.1/slow/f$f.bin|B2=$size|P2=${HASH[$f]}" "$(swarm_dos "$dir/seed.bin")" \
    > "$work/seeder$f.txt" 2>&1 &
  SPID[$f]=$!
  seeders+=($!)
done
for f in A B C; do
  swarm_wait_file "$work/seeder$f.done" 900 "${SPID[$f]}" || { echo "seeder $f did not complete" >&2; cat "$work/seeder$f.txt"; exit 1; }
  SWARM_HASH=${HASH[$f]}
  swarm_wait_share 30 || { echo "seeder $f did not share its file" >&2; exit 1; }
done
echo "seeders ready: A ${HASH[A]} (TCP), B ${HASH[B]} (relay), C ${HASH[C]} (UTP)"

# Leechers: TCP of A; UTP of B (through the relay) and of C.
declare -A LDIR
LDIR[A]=$(swarm_driver leecherA $((SA + 1))) || exit 1
for f in B C; do
  eval "port=\$S$f"
  LDIR[$f]=$(swarm_driver "leecher$f" $((port + 1))) || exit 1
  printf '[PolicyControl1]\r\nUTPENABLE_NAT0=1\r\n' >> "${LDIR[$f]}/livep.dat"
  [ "${KYV_BENCH_PEERLOG:-}" = 1 ] && printf '[LimitControl]\r\nPeerLog=1\r\n' >> "${LDIR[$f]}/livep.dat"
done

# Counters of the namespace and the CPU ticks of the seeders and the wineserver.
wineserver_pid() {
  local p
  for p in $(pgrep wineserver); do
    { tr '\0' '\n' < "/proc/$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && { echo "$p"; return; }
  done
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
snap() {
  local ws
  ws=$(wineserver_pid)
  awk '/^Tcp: [0-9]/ {out=$12; re=$13} /^Udp: [0-9]/ {rb=$6} END {printf "%s %s %s", out, re, rb}' /proc/net/snmp
  printf ' %s %s %s %s\n' "$(ticks "${SPID[A]}")" "$(ticks "${SPID[B]}")" "$(ticks "${SPID[C]}")" "$(ticks "${ws:-0}")"
}

# drive OUTFILE COMMAND...: one process, timed with wait4 (wall s, user+sys s, peak RSS, exit
# code, the program's summary line) into OUTFILE. An engine driver whose done bytes stand still
# for 30 s is ended (exit code 124): a peer link that never asks for a block stays so.
drive() {
  local out=$1; shift
  python3 - "$@" > "$out" <<'PY'
import os, re, sys, time, subprocess, tempfile
log = tempfile.TemporaryFile()
start = time.time()
# A file, not a pipe: Wine's helper processes inherit the handle and outlive the program.
p = subprocess.Popen(sys.argv[1:], stdout=log, stderr=subprocess.STDOUT)
done, moved, stalled = None, time.time(), False
guard = any("kyvdrive" in a for a in sys.argv[1:])
while True:
    pid, status, ru = os.wait4(p.pid, os.WNOHANG)
    if pid:
        break
    time.sleep(0.5)
    log.seek(0)
    seen = re.findall(rb"done=(\d+)", log.read())
    if seen and seen[-1] != done:
        done, moved = seen[-1], time.time()
    elif guard and time.time() - moved > 30 and not stalled:
        stalled = True
        p.kill()
wall = time.time() - start
log.seek(0)
summary = ""
for l in log.read().decode(errors="replace").splitlines():
    if l.startswith("summary:"):
        summary = l
code = 124 if stalled else os.waitstatus_to_exitcode(status)
print("%.3f %.3f %d %d|%s" % (wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, code, summary))
PY
}

# leech FILE: the driver's command for a peer-only task of that file into the leecher's got.bin.
leech() {
  local f=$1
  echo wine "${LDIR[$f]}/kyvdrive.exe" --timeout 900 ${KYV_BENCH_PEERLOG:+--log-level 1} "VUXEL://B2=$size|P2=${HASH[$f]}" \
    "$(swarm_dos "${LDIR[$f]}/got.bin")"
}
check() {
  local f=$1 got
  got=$(sha1sum < "${LDIR[$f]}/got.bin" 2>/dev/null | cut -d' ' -f1)
  rm -f "${LDIR[$f]}/got.bin" "${LDIR[$f]}/got.bin.P2P"
  [ "$got" = "${SHA[$f]}" ] || echo "SHA1 MISMATCH"
}

# sniff_start / sniff_stop: bench/lo-flows.py around a run (seeder ports).
sniff_start() {
  rm -f "$work/flows.json" "$work/flows.ready"
  python3 "$here/bench/lo-flows.py" --out "$work/flows.json" --seeder "$SA,$SB,$SC" --ready "$work/flows.ready" \
    --seconds 1800 &
  sniff_pid=$!
  for _ in $(seq 50); do [ -f "$work/flows.ready" ] && break; sleep 0.1; done
}
sniff_stop() {
  kill "$sniff_pid" 2>/dev/null
  wait "$sniff_pid" 2>/dev/null
}

# run NAME KIND FILE COMMAND...: one measured run; a line of results for the table.
results=()
run() {
  local name=$1 kind=$2 f=$3; shift 3
  [ "$kind" = raw ] || rm -f "${LDIR[$f]}/got.bin" "${LDIR[$f]}/got.bin.P2P"
  sync
  local before after line bad=
  local try
  for try in 1 2 3; do
    sniff_start
    before=$(snap)
    drive "$work/run.txt" "$@"
    after=$(snap)
    sniff_stop
    line=$(cat "$work/run.txt")
    case $line in *" 124|"*) echo "  $name: stalled (no block for 30 s), again"; rotate "$f" ;; *) break ;; esac
  done
  [ "$kind" = raw ] || bad=$(check "$f")
  results+=("$name|$kind|$f|$line|$before|$after|$(cat "$work/flows.json" 2>/dev/null)|$bad")
  echo "  $name: ${line%%|*} $bad"
}

# rotate FILE: the leecher of FILE moves to its next listening and UDP port. A stalled driver
# ends without a close, and the seeder keeps its link (a UTP one until its idle end, 75 s) and
# would take the next driver from the same port for the same peer.
declare -A LPORT=([A]=$((SA + 1)) [B]=$((SB + 1)) [C]=$((SC + 1)))
rotate() {
  local f=$1 base
  eval "base=\$S$f"
  LPORT[$f]=$((LPORT[$f] + 1))
  [ "${LPORT[$f]}" -le $((base + 6)) ] || LPORT[$f]=$((base + 1))
  sed -i "s/TcpPort=[0-9]*/TcpPort=${LPORT[$f]}/" "${LDIR[$f]}/livep.dat"
  [ "$f" = B ] && [ -n "$relay_pid" ] && relay "$relay_spec" "$relay_tag"
  sleep 1
}
relay_spec= relay_tag=
relay() {
  [ -n "$relay_pid" ] && { kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; relay_pid=; }
  [ -n "${1:-}" ] || return 0
  rm -f "$work/relay.ready"
  relay_spec=${1:-} relay_tag=${2:-}
  python3 "$here/tools/fixtures/utp_relay.py" --a "127.0.0.1:${LPORT[B]}" --b 127.0.0.1:$SB --face-a 127.0.0.3:20003 \
    --face-b 127.0.0.2:20002 --ab "$1" --ba "$1" --seed 17 --stats "$work/relay-$2.json" \
    --ready "$work/relay.ready" --max-seconds 1800 &
  relay_pid=$!
  for _ in $(seq 50); do [ -f "$work/relay.ready" ] && break; sleep 0.1; done
}

# With KYV_BENCH_PROFILE=1: where the time goes, instead of the table. The raw pump, TCP lo and
# UTP lo once each with strace -c on the wineserver (each request from a client is one read of
# its request pipe, so its reads count the requests of the leecher, the seeder and the others
# of the prefix), then once under perf (the leecher and the seeder, by shared object).
profile() {
  local name=$1 f=$2 seeder=$3 out=$work/profile-$1 ws
  shift 3
  [ "$f" = - ] || rm -f "${LDIR[$f]}/got.bin"
  ws=$(wineserver_pid)
  strace -c -o "$out.wineserver" -p "$ws" 2>/dev/null &
  local wsp=$!
  sleep 0.5
  drive "$out.run" "$@"
  kill -INT "$wsp"; wait "$wsp" 2>/dev/null
  grep -q " 124|" "$out.run" && echo "== $name: the driver stalled (no block for 30 s); its figures cover a part"
  [ "$f" = - ] || check "$f" >/dev/null
  echo "== $name: wineserver system calls per MiB over the run (read: one per request)"
  awk -v mib="$mib" '$NF ~ /^(read|write|epoll_wait|epoll_ctl|poll|sendmsg|recvfrom|writev)$/ {
      calls = ($5 ~ /^[0-9]+$/ && NF == 6) ? $4 : $4; printf "  %-12s %9.0f\n", $NF, calls / mib }' "$out.wineserver"
  [ "$f" = - ] && return
  # Each side's own system calls over a whole run (strace -f -c; the leecher started under it,
  # the seeder attached): a wineserver request is one write or writev of the client's request
  # pipe and one read of its reply; sendto/recvfrom are the datagrams' own; clock_gettime
  # outside the vdso shows as a call too. Slowed down by strace: counts, not times.
  rm -f "${LDIR[$f]}/got.bin"
  strace -f -c -o "$out.seeder.strace" -p "$seeder" 2>/dev/null &
  local ssp=$!
  sleep 0.5
  drive "$out.strace.run" strace -f -c -o "$out.leecher.strace" "$@"
  kill -INT "$ssp"; wait "$ssp" 2>/dev/null
  check "$f" >/dev/null
  local side
  for side in leecher seeder; do
    echo "   $side: system calls per MiB over the run (strace -f -c)"
    awk -v mib="$mib" '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $4 / mib >= 20 {
        printf "     %-18s %9.0f\n", $NF, $4 / mib }' "$out.$side.strace" | sort -k2 -n -r | head -n 14
  done
  drive "$out.run" "$@" &
  local lp=$!
  sleep 1.5
  local kp
  kp=$(pgrep -f "${LDIR[$f]}/kyvdrive.exe" | head -n 1)
  perf record -q -F 499 -o "$out.perf" -p "${kp:-$lp},$seeder" -- sleep 4 >/dev/null 2>&1
  wait "$lp"
  check "$f" >/dev/null
  echo "   perf, 4 s of the transfer (leecher and seeder), by shared object"
  perf report -i "$out.perf" --no-children --sort dso --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 12
}
# fds <name> <datagrams> <command...>: the command under strace -f -yy, its reads by the file.
fds() {
  local name=$1 grams=$2 out=$work/fds-$1
  shift 2
  drive "$out.run" strace -f -yy -e trace=recvmsg,recvfrom,read -o "$out.strace" "$@"
  echo "== $name: reads by file, per data datagram ($grams datagrams), then all calls"
  python3 - "$out.strace" "$grams" <<'PY'
import collections, re, sys
calls = collections.Counter()
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"\b(recvmsg|recvfrom|read)\((\d+)<([^>]*)>", line)
    if not m:
        continue
    target = m.group(3)
    if target.startswith("UDP"):
        kind = "UDP socket"
    elif "X11-unix" in target:
        kind = "X11 display"
    elif target.startswith("pipe"):
        kind = "pipe (wineserver request/reply)"
    elif target.startswith("UNIX"):
        kind = "unix socket fd %s" % m.group(2)
    elif target.startswith("TCP"):
        kind = "TCP socket"
    else:
        kind = "file " + target.split("/")[-1][:30]
    eagain = " (EAGAIN)" if "EAGAIN" in line else ""
    calls[(m.group(1), kind + eagain)] += 1
grams = max(1, int(sys.argv[2]))
for (call, kind), n in calls.most_common(14):
    print("  %-9s %-42s %9d  %6.2f" % (call, kind, n, n / grams))
PY
}
if [ "${KYV_BENCH_PROFILE:-}" = fds ]; then
  # shellcheck disable=SC2046
  drive "$work/warm.txt" $(leech C); check C >/dev/null
  # The raw pump moves 1400-byte datagrams, a UTP data packet carries 1408 bytes.
  fds "raw udp (one)" $((size / 1400)) wine "$build/bin/rawudp.exe" "$mib" one
  fds "raw udp (drain)" $((size / 1400)) wine "$build/bin/rawudp.exe" "$mib" all
  rm -f "${LDIR[C]}/got.bin"
  # shellcheck disable=SC2046
  fds "UTP lo" $(( (size + 1407) / 1408 )) $(leech C)
  check C
  exit 0
fi
if [ "${KYV_BENCH_PROFILE:-}" = 1 ]; then
  # shellcheck disable=SC2046
  drive "$work/warm.txt" $(leech A); check A >/dev/null
  # shellcheck disable=SC2046
  drive "$work/warm.txt" $(leech C); check C >/dev/null
  profile "raw udp (one)" - - wine "$build/bin/rawudp.exe" "$mib" one
  # shellcheck disable=SC2046
  profile "TCP lo" A "${SPID[A]}" $(leech A)
  # shellcheck disable=SC2046
  profile "UTP lo" C "${SPID[C]}" $(leech C)
  exit 0
fi

echo "== warm-up (not measured)"
wine "$build/bin/rawudp.exe" 16 all >/dev/null 2>&1
for f in A C; do
  # shellcheck disable=SC2046
  drive "$work/warm.txt" $(leech $f); check $f >/dev/null
  grep -q " 124|" "$work/warm.txt" && rotate $f
done

# KYV_BENCH_RUNS: the kinds of run to make (default all: raw tcp utp relay tbf).
want() { case " ${KYV_BENCH_RUNS:-raw tcp utp relay tbf} " in *" $1 "*) return 0 ;; esac; return 1; }
echo "== $mib MiB"
if want raw; then
  run "raw udp (drain)" raw - wine "$build/bin/rawudp.exe" "$mib" all
  run "raw udp (one)" raw - wine "$build/bin/rawudp.exe" "$mib" one
fi
# shellcheck disable=SC2046
want tcp && run "TCP lo" tcp A $(leech A)
# shellcheck disable=SC2046
want utp && run "UTP lo" utp C $(leech C)
# shellcheck disable=SC2046
want tcp && run "TCP lo again" tcp A $(leech A)
# shellcheck disable=SC2046
want utp && run "UTP lo again" utp C $(leech C)
if want relay; then
  relay delay=20 20
  # shellcheck disable=SC2046
  run "UTP relay 20 ms" utp B $(leech B)
  relay delay=50 50
  # shellcheck disable=SC2046
  run "UTP relay 50 ms" utp B $(leech B)
  relay
fi

# Both at once through a 40 Mbit/s bottleneck (KYV_BENCH_TBF another rate; lo at an Ethernet
# MTU, a queue of 400 ms): UTP first, TCP 5 s later.
tbf_rate=${KYV_BENCH_TBF:-40mbit}
want tbf || set -- skip
[ "${1:-}" = skip ] || {
ip link set lo mtu 1500
tc qdisc add dev lo root tbf rate "$tbf_rate" burst 16kb latency 400ms || echo "tc: no tbf here"
for try in 1 2 3; do
  rm -f "${LDIR[A]}/got.bin" "${LDIR[C]}/got.bin"
  sniff_start
  before=$(snap)
  # shellcheck disable=SC2046
  drive "$work/tbf-utp.txt" $(leech C) &
  utp_driver=$!
  sleep 5
  # shellcheck disable=SC2046
  drive "$work/tbf-tcp.txt" $(leech A)
  wait "$utp_driver"
  after=$(snap)
  sniff_stop
  grep -q " 124|" "$work/tbf-utp.txt" "$work/tbf-tcp.txt" || break
  echo "  tbf: a driver stalled (no block for 30 s), again"
  rotate A
  rotate C
done
tc qdisc del dev lo root 2>/dev/null
ip link set lo mtu 65536
flows=$(cat "$work/flows.json" 2>/dev/null)
results+=("tbf $tbf_rate: UTP|utp|C|$(cat "$work/tbf-utp.txt")|$before|$after|$flows|$(check C)")
results+=("tbf $tbf_rate: TCP|tcp|A|$(cat "$work/tbf-tcp.txt")|$before|$after|$flows|$(check A)")
echo "  tbf: UTP $(cut -d'|' -f1 "$work/tbf-utp.txt"), TCP $(cut -d'|' -f1 "$work/tbf-tcp.txt")"
}
for d in 20 50; do
  [ -f "$work/relay-$d.json" ] && echo "relay $d ms: $(cat "$work/relay-$d.json")"
done

python3 - "$mib" "$SA" "$SB" "$SC" "$(getconf CLK_TCK)" "${results[@]}" <<'PY'
import json, re, sys
mib, sa, sb, sc, hz = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
size = mib * 1048576
port = {"A": sa, "B": sb, "C": sc}
rows = {}
order = []
for r in sys.argv[6:]:
    name, kind, f, timing, summary, before, after, flows, bad = r.split("|", 8)
    wall, cpu, rss, code = timing.split()
    b = [int(x) for x in before.split()]
    a = [int(x) for x in after.split()]
    fl = json.loads(flows) if flows.strip() else {}
    own = 0.0
    m = re.search(r"data_throughput=(\d+)", summary)
    if m:
        own = float(m.group(1))
    else:
        m = re.search(r"throughput=(\d+)", summary)
        own = float(m.group(1)) if m else 0.0
    seeder_cpu = 0.0
    if f in port:
        i = 3 + "ABC".index(f)
        seeder_cpu = (a[i] - b[i]) / hz
    resent = None
    delay = None
    drops = a[2] - b[2]
    if kind == "tcp" and a[0] > b[0]:
        resent = 100.0 * (a[1] - b[1]) / (a[0] - b[0])
    flow = fl.get("flows", {}).get(port.get(f, ""), {})
    if kind == "utp" and flow.get("utp_new"):
        resent = 100.0 * flow["utp_resent"] / (flow["utp_new"] + flow["utp_resent"])
        delay = flow.get("added_delay_ms")
    if kind == "raw":
        m = re.search(r"datagrams=(\d+) resent=(\d+)", summary)
        if m and int(m.group(1)):
            resent = 100.0 * int(m.group(2)) / int(m.group(1))
    rows[name] = dict(kind=kind, wall=float(wall), cpu=float(cpu), rate=size / float(wall) / 1e6, own=own / 1e6,
                      seeder=seeder_cpu, ws=(a[6] - b[6]) / hz, resent=resent, delay=delay, drops=drops,
                      bad=bool(bad.strip()) or code != "0", flow=flow, sniff_drops=fl.get("drops"))
    order.append(name)
print("== %d MiB seeder to leecher" % mib)
print("%-22s %9s %10s %8s %9s %9s %9s %9s %7s %s" % ("run", "MB/s data", "MB/s wall", "CPU s", "seeder s",
                                                    "wineserv", "resent %", "udp drop", "sniffd", "added delay ms p10/p50/p90"))
for n in order:
    r = rows[n]
    d = r["delay"]
    print("%-22s %9.1f %10.1f %8.2f %9.2f %9.2f %9s %9d %7s %s%s" % (
        n, r["own"], r["rate"], r["cpu"], r["seeder"], r["ws"],
        "-" if r["resent"] is None else "%.2f" % r["resent"], r["drops"], r["sniff_drops"],
        "-" if not d else "%s/%s/%s" % (d["p10"], d["p50"], d["p90"]), "  FAILED" if r["bad"] else ""))


def get(n):
    r = rows.get(n)
    return r["own"] if r and not r["bad"] else 0


for a, b, target in (("UTP lo", "TCP lo", 0.7), ("UTP lo again", "TCP lo again", 0.7),
                     ("UTP lo", "raw udp (drain)", 0.8), ("UTP lo", "raw udp (one)", 0.8),
                     ("raw udp (one)", "raw udp (drain)", None), ("UTP relay 20 ms", "UTP lo", None),
                     ("UTP relay 50 ms", "UTP lo", None)):
    if get(a) and get(b):
        v = get(a) / get(b)
        print("ratio %-18s / %-16s %5.2f%s" % (a, b, v, "" if target is None else
                                                 "   (target %.1f: %s)" % (target, "met" if v >= target else "not met")))
# The shared bottleneck: each flow's MB/s in the seconds both carried data, and UTP's delay then.
u = next((r for n, r in rows.items() if n.startswith("tbf ") and n.endswith(": UTP")), None)
t = next((r for n, r in rows.items() if n.startswith("tbf ") and n.endswith(": TCP")), None)
if u and t:
    ub = dict((int(k), v) for k, v in u["flow"].get("utp_bins", []))
    tb = dict((int(k), v) for k, v in t["flow"].get("tcp_bins", []))
    both = sorted(k for k in ub if k in tb and ub[k] > 0 and tb[k] > 0)
    alone = sorted(k for k in ub if k not in tb)
    if both:
        span = both[1:-1] or both
        us = sum(ub[k] for k in span) / len(span) / 1e6
        ts = sum(tb[k] for k in span) / len(span) / 1e6
        dl = [d for tt, d in u["flow"].get("delay_line", []) if span[0] <= tt < span[-1] + 1]
        dl.sort()
        med = dl[len(dl) // 2] if dl else None
        print("tbf, %d s with both flows: UTP %.2f MB/s, TCP %.2f MB/s (UTP share %.0f %%); "
              "UTP's added delay then: median %s ms" % (len(span), us, ts, 100 * us / (us + ts), med))
    if alone:
        us = sum(ub[k] for k in alone[1:-1] or alone) / len(alone[1:-1] or alone) / 1e6
        dl = sorted(d for tt, d in u["flow"].get("delay_line", []) if int(tt) in alone)
        print("tbf, %d s UTP alone: %.2f MB/s, added delay median %s ms (target 100 ms)" % (
            len(alone), us, dl[len(dl) // 2] if dl else None))
print("MB/s data: the driver's transfer alone (from its first poll that saw data; rawudp: its own")
print("timing); wall: the whole process. CPU s: the leecher's process tree; seeder s, wineserv: CPU")
print("of the seeder and of the wineserver over the run. resent %: TCP RetransSegs/OutSegs of the")
print("namespace; UTP: data bytes whose sequence number lo already carried; rawudp: go-back-N")
print("datagrams. udp drop: datagrams dropped at full receive buffers (Udp RcvbufErrors). sniffd: the")
print("lo counter's own drops (non-zero: its UTP figures are a lower bound). Added delay: the")
print("leecher's acknowledgements' timestamp difference less its smallest value in the run.")
PY
