#!/usr/bin/env python3
"""The demultiplexer's table against the engine: waits for the engine's login at the tracker
fixture (its sender is the shared UDP port), then sends crafted datagrams with the scripted UTP
endpoint.  default: a version-2 datagram is dropped unanswered; an unknown datagram gets one
RESET (acknowledging its sequence number), its repeat none, the same datagram 11 s later a RESET
again; a RESET is never answered.  disabled (UTPENABLE_UP 0): every datagram, repeats included,
gets a RESET."""
import json
import os
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import utp_endpoint  # noqa: E402
import utp_wire  # noqa: E402


def engine_port(log, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            for line in open(log):
                row = json.loads(line)
                data = bytes.fromhex(row["hex"])
                if row["dir"] == "in" and row.get("via") != "tcp" and data[2:4] == b"\x03\x01":
                    host, _, port = row["peer"].rpartition(":")
                    return host, int(port)
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise SystemExit("the engine never logged in")


def check(cond, text):
    if not cond:
        raise SystemExit("FAIL: " + text)
    print("ok  ", text)


def is_reset_for(got, conn_id, seq):
    if got is None:
        return False
    parsed, data = got
    return (len(data) == 30 and data[:8] == bytes(8) and data[8] == 0x31 and parsed["conn_id"] == conn_id and
            parsed["ack"] == seq and parsed["payload_length"] == 0 and parsed["window"] == 0)


def main():
    name, log = sys.argv[1], sys.argv[2]
    host, port = engine_port(log)
    print("engine's shared port %s:%d" % (host, port))
    ep = utp_endpoint.Endpoint(("127.0.0.1", port), ("127.0.0.2", 0))
    unknown = utp_wire.build("data", 0x1234, seq=77, ack=1, payload=b"hello")
    if name == "default":
        ep.send(utp_wire.build("data", 0x1234, seq=77, ack=1, version=2))
        check(ep.quiet(1.5), "version 2: dropped unanswered")
        ep.send(unknown)
        got = ep.receive(3)
        check(is_reset_for(got, 0x1234, 77), "unknown datagram: a RESET acknowledging its sequence number")
        print("      RESET", got[1].hex())
        ep.send(unknown)
        check(ep.quiet(1.5), "its repeat: nothing")
        time.sleep(11 - 1.5)
        ep.send(unknown)
        check(is_reset_for(ep.receive(3), 0x1234, 77), "11 s later: a RESET again")
        ep.send(utp_wire.build("rst", 0x4321, seq=5, ack=1, seal=False))
        check(ep.quiet(1.5), "an unknown RESET: nothing")
    else:
        for kind in ("data", "data", "ack", "fin"):
            ep.send(utp_wire.build(kind, 0x2222, seq=9, ack=1))
            check(is_reset_for(ep.receive(3), 0x2222, 9), "UTPENABLE_UP 0: %s gets a RESET" % kind)
        ep.send(utp_wire.syn(0x3000, bytes(20), b"KyvP0063ABCDEF012345", seq=300))
        check(is_reset_for(ep.receive(3), 0x3000, 300), "UTPENABLE_UP 0: a SYN gets a RESET")
        ep.send(utp_wire.build("rst", 0x2222, seq=5, ack=1, seal=False))
        check(ep.quiet(1.5), "UTPENABLE_UP 0: a RESET gets nothing")
    ep.close()


if __name__ == "__main__":
    main()
