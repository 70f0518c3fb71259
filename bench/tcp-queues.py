#!/usr/bin/env python3
# Benchmark helper, run by hand: samples /proc/net/tcp (of the namespace it runs in) every 0.5 ms
# until the stop file exists and writes how full the send and receive queues of the connection
# to and from PORT (the seeder's listening port) were, as shares of the samples by size.
#   tcp-queues.py STOP-FILE PORT OUT-FILE
import os, sys, time, collections
stop, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
seed_tx = collections.Counter(); leech_rx = collections.Counter(); leech_tx=collections.Counter(); seed_rx=collections.Counter()
n = 0
def b(v):  # bucket in KiB
    k = v // 1024
    for lim in (0, 16, 64, 128, 192, 256, 384, 512, 1024, 4096):
        if k <= lim: return lim
    return 99999
while not os.path.exists(stop):
    with open("/proc/net/tcp") as f:
        next(f)
        active = False
        for line in f:
            p = line.split()
            lp = int(p[1].split(":")[1], 16); rp = int(p[2].split(":")[1], 16)
            tx, rx = (int(x, 16) for x in p[4].split(":"))
            if p[3] != "01": continue
            if lp == port:
                seed_tx[b(tx)] += 1; seed_rx[b(rx)] += 1; active = True
            elif rp == port:
                leech_rx[b(rx)] += 1; leech_tx[b(tx)] += 1
        if active: n += 1
    time.sleep(0.0005)
with open(out, "w") as o:
    for name, c in (("seeder send queue", seed_tx), ("leecher recv queue", leech_rx), ("leecher send queue", leech_tx), ("seeder recv queue", seed_rx)):
        tot = sum(c.values()) or 1
        o.write("%s (%d samples): %s\n" % (name, tot, ", ".join("<=%dK %.0f%%" % (k, 100.0 * v / tot) for k, v in sorted(c.items()))))
