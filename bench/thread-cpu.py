#!/usr/bin/env python3
# Benchmark helper, run by hand: samples the CPU time of every thread of the engine drivers
# (kyvdrive.exe; the seeder is the one started with --seed) and of the wineserver every 50 ms
# until the stop file exists, then writes each process's threads with the CPU they used over the sampled span.
#   thread-cpu.py STOP-FILE OUT-FILE
import os, sys, time
stop = sys.argv[1]; out = sys.argv[2]
hz = os.sysconf('SC_CLK_TCK')
seen = {}  # (pid,tid) -> [first ticks, last ticks, comm, role, first t, last t]
prefix = os.environ.get('WINEPREFIX', '').encode()
def role(pid):
    try:
        c = open('/proc/%s/cmdline' % pid, 'rb').read().split(b'\0')
        env = open('/proc/%s/environ' % pid, 'rb').read().split(b'\0')
    except OSError:
        return None
    # Only this prefix's processes: other runs may share the machine.
    if prefix and b'WINEPREFIX=' + prefix not in env: return None
    s = b' '.join(c)
    if c and b'wineserver' in c[0].rsplit(b'/', 1)[-1]: return 'wineserver'
    if b'kyvdrive.exe' not in s: return None
    if b'--seed' in s: return 'seeder'
    return 'leecher'
roles = {}
while not os.path.exists(stop):
    now = time.time()
    for pid in os.listdir('/proc'):
        if not pid.isdigit(): continue
        if pid not in roles:
            roles[pid] = role(pid)
        r = roles[pid]
        if not r: continue
        try: tids = os.listdir('/proc/%s/task' % pid)
        except OSError: continue
        for tid in tids:
            try:
                st = open('/proc/%s/task/%s/stat' % (pid, tid)).read()
            except OSError: continue
            comm = st[st.index('(')+1:st.rindex(')')]
            f = st[st.rindex(')')+2:].split()
            ticks = int(f[11]) + int(f[12])
            k = (pid, tid)
            if k not in seen: seen[k] = [ticks, ticks, comm, r, now, now]
            else: seen[k][1] = ticks; seen[k][5] = now
    time.sleep(0.05)
with open(out, 'w') as o:
    bypid = {}
    for (pid, tid), v in seen.items(): bypid.setdefault(pid, []).append((tid, v))
    for pid, lst in bypid.items():
        tot = sum(v[1]-v[0] for _, v in lst)
        if tot < 10: continue
        life = max(v[5] for _, v in lst) - min(v[4] for _, v in lst)
        o.write('pid %s %s life %.2fs cpu %.2fs\n' % (pid, lst[0][1][3], life, tot/hz))
        for tid, v in sorted(lst, key=lambda x: -(x[1][1]-x[1][0])):
            d = v[1]-v[0]
            if d >= 3:
                o.write('   tid %s %-16s %.2fs (%.0f%% of life)\n' % (tid, v[2], d/hz, 100.0*d/hz/max(life,0.01)))
