#!/usr/bin/env python3
# Benchmark helper, run by hand: reads strace -f -yy logs (one per process: leecher, seeder,
# wineserver) and prints, per 16 KiB block, each busy thread's calls by kind: wineserver
# requests (a write of a request pipe; a read of a reply pipe is its answer), socket calls
# (TCP, and the unix sockets of the server and the display), file calls and the rest.
#   thread-calls.py BLOCKS LOG...
import collections, os, re, sys
blocks = max(1, int(sys.argv[1]))
line_re = re.compile(r"^(\d+)\s+(\w+)\((\d+)<([^>]*)>")
bare_re = re.compile(r"^(\d+)\s+(\w+)\(")
for path in sys.argv[2:]:
    who = os.path.basename(path).split(".", 1)[1]
    calls = collections.defaultdict(collections.Counter)
    for line in open(path, errors="replace"):
        m = line_re.match(line)
        if not m:
            m = bare_re.match(line)
            if not m:
                continue
            # A call on no descriptor (futex, the poll family with their sets): counted by name.
            calls[m.group(1)][m.group(2)] += 1
            continue
        tid, call, target = m.group(1), m.group(2), m.group(4)
        if target.startswith("pipe"):
            kind = "pipe"
        elif target.startswith("TCP"):
            kind = "TCP"
        elif target.startswith("UDP"):
            kind = "UDP"
        elif target.startswith("UNIX"):
            kind = "unix"
        elif target.startswith("/"):
            kind = "file"
        else:
            kind = "other"
        if "EAGAIN" in line:
            kind += "(EAGAIN)"
        calls[tid][call + " " + kind] += 1
    busy = sorted(calls.items(), key=lambda kv: -sum(kv[1].values()))
    total = sum(sum(c.values()) for _, c in busy)
    print("%s: %.2f calls per block in all" % (who, total / blocks))
    for tid, c in busy[:6]:
        n = sum(c.values())
        if n < blocks / 20:
            continue
        top = ", ".join("%s %.2f" % (k, v / blocks) for k, v in c.most_common(9))
        print("  tid %-7s %6.2f per block: %s" % (tid, n / blocks, top))
