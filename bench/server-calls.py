#!/usr/bin/env python3
# Benchmark helper, run by hand: reads a WINEDEBUG=+server trace (stdin) and prints each busy
# thread's wineserver requests by name, per recv_socket request of the busiest receiving thread
# (one read of a peer socket), and in all.
import collections, re, sys
req_re = re.compile(r"^([0-9a-f]{4}): (\w+)\(")
by = collections.defaultdict(collections.Counter)
for line in sys.stdin:
    m = req_re.match(line)
    if m:
        by[m.group(1)][m.group(2)] += 1
reads = max((c["recv_socket"] for c in by.values()), default=0) or 1
print("recv_socket requests of the busiest reader: %d" % reads)
for tid, c in sorted(by.items(), key=lambda kv: -sum(kv[1].values())):
    n = sum(c.values())
    if n < reads / 10:
        continue
    print("thread %s: %d requests, %.2f per read: %s" % (tid, n, n / reads, ", ".join(
        "%s %.2f" % (k, v / reads) for k, v in c.most_common(10))))
