#!/usr/bin/env python3
"""Passive counter of the flows on the namespace's lo, for bench/utp-vs-tcp.sh (root inside
tools/netns-run.sh; it only listens, it never sends).

  lo-flows.py --out FILE --seeder PORT[,PORT...] [--seconds N]

For every seeder port (its shared UDP port and its TCP port are the same number):
  UTP datagrams from the port: data payload bytes sent the first time and again (a repeated
  sequence number of a connection: a re-send), datagram count;
  UTP datagrams to the port (the leecher's acknowledgements): the timestamp difference they
  carry, the one-way delay the leecher measures on the seeder's packets; less its smallest
  value in the run (the two clocks' offset) it is the delay added on the path, as the
  connection itself reckons it;
  TCP payload bytes from the port;
  and bytes per second of each, for the time line of a shared bottleneck.
Writes JSON to FILE at SIGTERM/SIGINT or after --seconds, with the socket's own drop count (a
non-zero count means the figures are a lower bound)."""
import argparse
import json
import signal
import socket
import struct
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_STATISTICS = 6


class Flow:
    def __init__(self):
        self.new_bytes = 0
        self.resent_bytes = 0
        self.datagrams = 0
        self.tcp_bytes = 0
        self.delays = []          # (t, timestamp difference in us)
        self.conns = {}           # conn id -> [last unwrapped seq, set of unwrapped seqs]
        self.utp_bins = {}
        self.tcp_bins = {}

    def data(self, conn, seq, n, t):
        state = self.conns.get(conn)
        if state is None:
            state = self.conns[conn] = [seq, set()]
        last = state[0]
        delta = ((seq - (last & 0xFFFF) + 0x8000) & 0xFFFF) - 0x8000
        full = last + delta
        if full > last:
            state[0] = full
        if full in state[1]:
            self.resent_bytes += n
        else:
            state[1].add(full)
            self.new_bytes += n
            if len(state[1]) > 200000:
                low = state[0] - 40000
                state[1] = set(s for s in state[1] if s > low)
        b = int(t)
        self.utp_bins[b] = self.utp_bins.get(b, 0) + n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--seeder", required=True)
    parser.add_argument("--seconds", type=float, default=900)
    parser.add_argument("--ready")
    args = parser.parse_args()
    ports = [int(p) for p in args.seeder.split(",")]
    flows = {p: Flow() for p in ports}
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    s.bind(("lo", 0))
    s.settimeout(0.2)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    if args.ready:
        open(args.ready, "w").close()
    start = time.monotonic()
    end = start + args.seconds
    while not stop and time.monotonic() < end:
        try:
            frame, where = s.recvfrom(70000)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if where[2] == PACKET_OUTGOING or len(frame) < 14 + 20:
            continue
        ip = frame[14:]
        if ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack_from(">H", ip, 2)[0]
        proto = ip[9]
        body = ip[ihl:total]
        if len(body) < 8:
            continue
        sport, dport = struct.unpack_from(">HH", body, 0)
        t = time.monotonic() - start
        if proto == 17:
            d = body[8:]
            if len(d) < 30 or d[:4] != b"\0\0\0\0":
                continue
            kind = d[8] >> 4
            conn, _, tsd, _, seq, _, length = struct.unpack_from(">HIIIHHH", d, 10)
            if sport in flows:
                f = flows[sport]
                f.datagrams += 1
                if kind in (0, 1) and length:
                    f.data(conn, seq, length, t)
            elif dport in flows and tsd:
                flows[dport].delays.append((round(t, 3), tsd))
        elif proto == 6 and sport in flows:
            off = (body[12] >> 4) * 4
            n = len(body) - off
            if n > 0:
                f = flows[sport]
                f.tcp_bytes += n
                b = int(t)
                f.tcp_bins[b] = f.tcp_bins.get(b, 0) + n
    try:
        packets, drops = struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    except OSError:
        packets, drops = 0, -1
    out = {"drops": drops, "seconds": round(time.monotonic() - start, 3), "flows": {}}
    for p, f in flows.items():
        delays = [d for _, d in f.delays]
        base = min(delays) if delays else 0
        added = sorted(d - base for d in delays)

        def q(x):
            return round(added[min(len(added) - 1, int(x * len(added)))] / 1000.0, 1) if added else None
        out["flows"][str(p)] = {
            "utp_new": f.new_bytes, "utp_resent": f.resent_bytes, "utp_datagrams": f.datagrams,
            "tcp_bytes": f.tcp_bytes, "delay_samples": len(added),
            "added_delay_ms": {"p10": q(0.1), "p50": q(0.5), "p90": q(0.9), "max": q(0.999)},
            "utp_bins": sorted(f.utp_bins.items()), "tcp_bins": sorted(f.tcp_bins.items()),
            "delay_line": [(t, round((d - base) / 1000.0, 1)) for t, d in f.delays[::max(1, len(f.delays) // 400)]],
        }
    with open(args.out + ".tmp", "w") as fh:
        json.dump(out, fh)
    import os
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
