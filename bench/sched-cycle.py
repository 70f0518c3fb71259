#!/usr/bin/env python3
# Benchmark helper, run by hand: reads `perf script` output of a recording with the events
# sched:sched_switch, sched:sched_wakeup and cpu-clock (program symbols resolved by the caller's
# symbol file, optional) and prints, for each busy thread of the processes whose command names
# hold PATTERN: its time on CPU, how often it went to sleep, how long it slept (percentiles), and
# who woke it (by thread, with the waker's command name).
#   sched-cycle.py PATTERN < perf-script-output
import collections, re, sys
pattern = sys.argv[1]
sw_re = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+sched:sched_switch:\s+prev_comm=(.*?) prev_pid=(\d+) .*?prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)")
wk_re = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+sched:sched_wakeup:\s+comm=(.*?) pid=(\d+)")
comm = {}
on_since = {}
run = collections.Counter()
sleeps = collections.defaultdict(list)
asleep_at = {}
wakers = collections.defaultdict(collections.Counter)
for line in sys.stdin:
    m = sw_re.match(line)
    if m:
        t = float(m.group(3))
        prev, nxt = int(m.group(5)), int(m.group(8))
        comm[prev], comm[nxt] = m.group(4), m.group(7)
        if prev in on_since:
            run[prev] += t - on_since.pop(prev)
        if m.group(6) != "R" and m.group(6) != "R+":
            asleep_at[prev] = t
        on_since[nxt] = t
        continue
    m = wk_re.match(line)
    if m:
        t = float(m.group(3))
        waker, woken = int(m.group(2)), int(m.group(5))
        comm.setdefault(waker, m.group(1))
        comm[woken] = m.group(4)
        if woken in asleep_at:
            sleeps[woken].append(t - asleep_at.pop(woken))
            wakers[woken]["%s/%d" % (comm.get(waker, "?"), waker)] += 1
def pct(v, q):
    return v[min(len(v) - 1, int(q * len(v)))] * 1e6
for tid, secs in run.most_common():
    if pattern not in comm.get(tid, "") or secs < 0.02:
        continue
    s = sorted(sleeps[tid])
    print("tid %d (%s): on CPU %.3f s, %d sleeps, slept %.3f s" % (tid, comm[tid], secs, len(s), sum(s)))
    if s:
        print("  sleep us: p10 %.0f, p50 %.0f, p90 %.0f, p99 %.0f" % (pct(s, .1), pct(s, .5), pct(s, .9), pct(s, .99)))
        print("  woken by: " + ", ".join("%s %d" % kv for kv in wakers[tid].most_common(5)))
