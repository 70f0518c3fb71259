#!/usr/bin/env python3
"""Checks one run of peer-utp-path-netns.sh from its work folder: the tracker fixture's packet log
(packets.jsonl), the UTP relay's capture (capture.jsonl) and counts (relay.json), and the
leecher's progress lines. The leecher (A) is 127.0.0.1:8091, the seeder (B) 127.0.0.1:8090; "ab"
is A to B through the relay.
  peer-utp-path-check.py nat4|nat0|nosyn|traversal3|reset|layouts WORK"""
import json
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "fixtures"))
import utp_wire  # noqa: E402

LEECH, SEED = 8091, 8090
MAX_PAYLOAD = 1408


class Run:
    def __init__(self, work):
        self.work = work
        self.packets = [json.loads(line) for line in open(os.path.join(work, "packets.jsonl"))]
        for p in self.packets:
            p["bytes"] = bytes.fromhex(p["hex"])
        self.capture = []
        for line in open(os.path.join(work, "capture.jsonl")):
            try:
                row = json.loads(line)
            except ValueError:
                continue  # a line cut short when the relay was stopped
            row["bytes"] = bytes.fromhex(row["hex"])
            row["p"] = utp_wire.parse(row["bytes"])
            self.capture.append(row)
        self.relay = json.load(open(os.path.join(work, "relay.json")))["dirs"]
        self.logins = {}  # TCP port of the login -> (peer id, own NAT type)
        for p in self.packets:
            b = p["bytes"]
            if p["dir"] == "in" and len(b) >= 36 and b[2:4] == b"\x03\x01":
                self.logins[struct.unpack(">H", b[32:34])[0]] = (b[8:28], b[34])
        self.info_hash = bytes.fromhex(re.sub(r"\.trt$", "", os.listdir(os.path.join(work, "trt"))[0]))

    def requests(self, kind, sender_port=LEECH):
        """Tracker requests of a type (two bytes) that the fixture received from an engine."""
        return [p for p in self.packets if p["dir"] == "in" and p["bytes"][2:4] == kind and
                p["peer"].endswith(":%d" % sender_port)]

    def out(self, kind):
        return [p for p in self.packets if p["dir"] == "out" and p["bytes"][2:4] == kind]

    def traversals(self):
        return self.requests(b"\x05\x17")

    def count(self, direction, cls, fate=None):
        per = self.relay.get(direction, {}).get(cls, {})
        return per.get(fate, 0) if fate else sum(per.values())

    def first(self, direction, cls, fate="sent"):
        for row in self.capture:
            if row["dir"] == direction and row["class"] == cls and (fate is None or row["fate"] == fate):
                return row
        return None


def peer_bytes(run):
    """Bytes the leecher took from peers, from its last progress line."""
    rows = [l for l in open(os.path.join(run.work, "leech.txt"), errors="replace") if l.startswith("[")]
    return int(dict(re.findall(r"(\w+)=(\d+)", rows[-1])).get("peer", 0)) if rows else 0


def expect(cond, text):
    if not cond:
        raise SystemExit("FAIL: " + text)
    print("ok  ", text)


def counts_line(run):
    for d in ("ab", "ba"):
        print("relay %s: %s" % (d, ", ".join("%s %s" % (k, v) for k, v in sorted(run.relay.get(d, {}).items()))))


def check_traversal_request(run, req):
    """The 72-byte request: type 0x0517, own peer id, the seeder's peer id, the task's hash, the
    listening port when own NAT type is 0, own NAT type."""
    b = req["bytes"]
    own_id, own_nat = run.logins[LEECH]
    expect(len(b) == 72 and struct.unpack(">HH", b[:4]) == (72, 0x0517) and b[4:8] != bytes(4),
           "traversal request: 72 bytes, type 0x0517, a sequence value")
    expect(b[8:28] == own_id and b[28:48] == b"KyvP0000" + run.logins[SEED][0][8:] and b[48:68] == run.info_hash,
           "traversal request: own peer id, the seeder's as its list entry gives it (KyvP0000 + tail), the info hash")
    port = struct.unpack(">H", b[68:70])[0]
    expect(b[70] == own_nat and b[71] == 0 and port == (LEECH if own_nat == 0 else 0),
           "traversal request: NAT type %d and port %d (the listening port when NAT type 0)" % (b[70], port))


def nat4(run):
    counts_line(run)
    reqs = run.traversals()
    expect(len(reqs) >= 1, "the leecher sent %d traversal request(s) naming the seeder" % len(reqs))
    check_traversal_request(run, reqs[0])
    expect(run.count("ab", "syn") == 0, "no SYN from the leecher to the NAT 4 seeder")
    notes = [p for p in run.out(b"\x03\x12") if p["bytes"][28:48] == run.logins[LEECH][0] and p["t"] >= reqs[0]["t"]]
    expect(notes, "the fixture's notify named the leecher to the seeder")
    syn = run.first("ba", "syn")
    expect(syn is not None and syn["wall"] >= notes[0]["t"] - 0.5, "the seeder connected in with a SYN after the notify")
    expect(run.count("ab", "syn-answer") >= 1 and run.count("ba", "data") > 0, "the leecher answered it, data came back")
    expect(peer_bytes(run) > 0, "the leecher took %d bytes from the seeder over that connection" % peer_bytes(run))


def nat0(run):
    counts_line(run)
    syn = run.first("ab", "syn")
    expect(syn is not None and run.count("ab", "syn") == 1, "one SYN at once to the reachable seeder")
    expect(run.count("ba", "syn-answer") >= 1, "the seeder answered it")
    expect(not run.traversals(), "no traversal request once the answer arrived")
    end = float(open(os.path.join(run.work, "leech.end")).read())
    expect(end - syn["wall"] >= 6, "the leecher ran %.1f s past its SYN (past the 5 s timer)" % (end - syn["wall"]))
    expect(run.count("ba", "syn") == 0, "the seeder never connected in")


def nosyn(run):
    counts_line(run)
    syn = run.first("ab", "syn", "dropped")
    expect(syn is not None and run.count("ab", "syn", "sent") == 0, "every SYN of the leecher dropped by the relay")
    reqs = run.traversals()
    expect(len(reqs) >= 1, "a traversal request followed")
    gap = reqs[0]["t"] - syn["wall"]
    expect(4.8 <= gap <= 30, "the traversal request %.2f s after the first SYN (timer 5 s)" % gap)
    check_traversal_request(run, reqs[0])
    expect(run.count("ba", "syn") >= 1, "the notified seeder connected in")
    expect(run.count("ab", "syn-answer") >= 1 and run.count("ba", "data") > 0, "the leecher answered it, data came back")
    expect(peer_bytes(run) > 0, "the leecher took %d bytes from the seeder over that connection" % peer_bytes(run))


def traversal3(run):
    counts_line(run)
    reqs = run.traversals()
    # Requests of a later connection to the seeder (the peer manager trying again) are not this one's.
    logs = os.path.join(run.work, "leech", "TidewellLog")
    text = "".join(open(os.path.join(logs, n), errors="replace").read() for n in os.listdir(logs))
    connects = len(re.findall(r"connect to 127\.0\.0\.2:20002 ", text))
    expect(connects >= 1, "the leecher connected %d time(s) to the seeder" % connects)
    if connects > 1:
        reqs = reqs[:4]
    times = ["%.2f" % (r["t"] - reqs[0]["t"]) for r in reqs]
    print("traversal requests at %s s (UTPTRAVERSAL 3, UTPTRAVERSAL_BASE 500)" % ", ".join(times))
    expect(len(reqs) == 4, "%d requests: the first and three retries, the fourth retry ends the connection" % len(reqs))
    expect(len({r["bytes"][4:8] for r in reqs}) == 4, "each with a sequence value of its own")
    for k in range(1, len(reqs)):
        gap = reqs[k]["t"] - reqs[k - 1]["t"]
        expect(gap >= 0.5 * k - 0.05, "retry %d after %.2f s (at least %d x 500 ms)" % (k, gap, k))
    expect(not run.out(b"\x05\x17"), "the fixture answered none")
    expect(run.count("ab", "syn") == 0, "no SYN to the NAT 4 seeder")


def layout_row(name, row, note=""):
    p, b = row["p"], row["bytes"]
    ext = "+".join("%d:%d" % (k, len(v)) for k, v in p["extensions"]) or "-"
    check = "0 (none)" if p["checksum"] == 0 else ("ok" if p["checksum_ok"] else "BAD")
    print("| %-10s | %s | %4d | 0x%02x | %-4s | %5d | %5d | %5d | %4d | %7d | %-8s | %s |" % (
        name, row["dir"], len(b), b[8], ext, p["conn_id"], p["seq"], p["ack"], p["payload_length"], p["window"],
        check, note))


def layout_head():
    print("| packet     | dir | size | b8   | ext  | id    | seq   | ack   | len  | window  | checksum | notes |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")


def sealed(p):
    return p["checksum"] != 0 and p["checksum_ok"] and p["marker"] == bytes(4) and p["ok"]


def layouts(run):
    own_id = run.logins[LEECH][0]
    syn = run.first("ab", "syn")
    answer = run.first("ba", "syn-answer")
    expect(syn and answer, "a SYN and its answer in the capture")
    sid = syn["p"]["conn_id"]
    rows = []
    # SYN: header, extension 3 = the task's info hash and the leecher's peer id.
    p = syn["p"]
    expect(len(syn["bytes"]) == 72 and sealed(p) and syn["bytes"][8] == 0x41 and syn["bytes"][9] == 3 and
           p["seq"] == 1 and p["ack"] == 0 and p["payload_length"] == 0 and p["window"] > 0,
           "SYN: 72 bytes, checksum, type 4 version 1, first extension 3, seq 1, ack 0, no payload, a window")
    expect(p["extensions"] == [(3, run.info_hash + own_id)] and syn["bytes"][30:32] == b"\x00\x28",
           "SYN: extension 3 = {next 0, length 40, info hash, the leecher's PeerId}")
    rows.append(("SYN", syn, "ext 3 = info hash + PeerId"))
    # The answer: an ack with extension 2 of eight zero bytes, acknowledging the SYN.
    p = answer["p"]
    expect(len(answer["bytes"]) == 40 and sealed(p) and answer["bytes"][8] == 0x21 and answer["bytes"][9] == 2 and
           p["conn_id"] == sid and p["ack"] == syn["p"]["seq"] and p["seq"] == 1 and p["payload_length"] == 0 and
           p["extensions"] == [(2, bytes(8))],
           "SYN answer: 40 bytes, ack type, the SYN's id, acknowledges the SYN, seq 1 not consumed, ext 2 = 8 zeros")
    rows.append(("SYN answer", answer, "ext 2 = 8 zero bytes"))
    # Data both ways: 30 + n, no extension, ids: the SYN's from the seeder, one more from the leecher.
    for d, cid, first_seq in (("ba", sid, 1), ("ab", (sid + 1) & 0xFFFF, 2)):
        data = [r for r in run.capture if r["dir"] == d and r["class"] == "data" and r["fate"] in ("sent", "dropped")]
        expect(data, "%s: data in the capture" % d)
        ok = all(len(r["bytes"]) == 30 + r["p"]["payload_length"] and r["bytes"][8] == 0x01 and r["bytes"][9] == 0 and
                 sealed(r["p"]) and r["p"]["conn_id"] == cid and 0 < r["p"]["payload_length"] <= MAX_PAYLOAD
                 for r in data)
        expect(ok, "%s: %d data packets, each 30 + n bytes (n <= 1408), checksum, id %d" % (d, len(data), cid))
        expect(data[0]["p"]["seq"] == first_seq, "%s: the first data packet has sequence number %d" % (d, first_seq))
        full = [r for r in data if r["p"]["payload_length"] == MAX_PAYLOAD]
        rows.append(("data", full[0] if full else data[0], "30 + n, n <= 1408"))
    # Plain acknowledgements: 30 bytes.
    acks = [r for r in run.capture if r["class"] == "ack"]
    expect(acks and all(len(r["bytes"]) == 30 and r["bytes"][8] == 0x21 and r["bytes"][9] == 0 and sealed(r["p"]) and
                        r["p"]["payload_length"] == 0 for r in acks), "%d acks, each 30 bytes with a checksum" % len(acks))
    rows.append(("ack", next(r for r in acks if r["dir"] == "ab"), ""))
    # Selective acknowledgements while a lost data packet of the seeder is missing.
    lost = {r["p"]["seq"] for r in run.capture if r["dir"] == "ba" and r["class"] == "data" and
            r["fate"] in ("lost", "dropped")}
    expect(lost, "the relay lost %d data packets of the seeder" % len(lost))
    sacks = [r for r in run.capture if r["dir"] == "ab" and r["class"] == "sack"]
    expect(sacks, "%d selective acknowledgements from the leecher" % len(sacks))
    passed = set()
    at = 0
    gaps = []
    for r in sacks:
        while at < len(run.capture) and run.capture[at] is not r:
            c = run.capture[at]
            if c["dir"] == "ba" and c["class"] == "data" and c["fate"] == "sent":
                passed.add(c["p"]["seq"])
            at += 1
        p = r["p"]
        bits = p["extensions"][0][1] if p["extensions"] else b""
        if not (len(r["bytes"]) == 36 and sealed(p) and r["bytes"][9] == 1 and len(p["extensions"]) == 1 and
                len(bits) == 4 and r["bytes"][30] == 0):
            expect(False, "SACK: 36 bytes, ext 1 of 4 bytes, last in the chain (%s)" % r["hex"])
        held = [(p["ack"] + 2 + i) & 0xFFFF for i in range(32) if bits[i // 8] >> (i % 8) & 1]
        if not held or not all(s in passed for s in held):
            expect(False, "SACK ack %d: bits %s name packets that passed the relay" % (p["ack"], bits.hex()))
        if (p["ack"] + 1) & 0xFFFF in lost:
            gaps.append(r)
    expect(True, "every SACK: 36 bytes, ext 1 of 4 bytes last in the chain, its bits name only packets that passed")
    expect(gaps, "%d SACKs acknowledge up to a lost packet (ack + 1 lost) and name what came after" % len(gaps))
    rows.append(("SACK", gaps[0], "ext 1: bit i = ack + 2 + i held"))
    # FIN: 30 + n, type 1, the sequence number after the last data packet of its side.
    fins = [r for r in run.capture if r["class"] == "fin" and r["fate"] == "sent"]
    expect(fins, "%d FIN(s) in the capture" % len(fins))
    for fin in fins[:2]:
        before = [r["p"]["seq"] for r in run.capture[:run.capture.index(fin)] if r["dir"] == fin["dir"] and
                  r["class"] == "data"]
        p = fin["p"]
        expect(len(fin["bytes"]) == 30 + p["payload_length"] and fin["bytes"][8] == 0x11 and fin["bytes"][9] == 0 and
               sealed(p) and (not before or p["seq"] == (max(before) + 1) & 0xFFFF),
               "%s FIN: 30 + %d bytes, type 1, seq %d after the last data packet" % (fin["dir"], p["payload_length"], p["seq"]))
    rows.append(("FIN", fins[0], ""))
    print()
    layout_head()
    for name, row, note in rows:
        layout_row(name, row, note)
    print()


def reset(run):
    counts_line(run)
    injected = run.first("ba", "rst", "injected")
    expect(injected is not None, "the relay sent the leecher a RESET in the seeder's name")
    at = run.capture.index(injected)
    answers = [r for r in run.capture[at:] if r["dir"] == "ab" and r["class"] == "rst" and r["fate"] == "sent"]
    expect(answers, "the leecher's demultiplexer answered the seeder's later datagrams with %d RESET(s)" % len(answers))
    later = [r for r in run.capture[at:] if r["dir"] == "ba" and r["class"] != "rst"]
    for r in answers[:3]:
        p, b = r["p"], r["bytes"]
        offending = [c for c in later if c["p"]["conn_id"] == p["conn_id"] and c["p"]["seq"] == p["ack"] and
                     c["t"] <= r["t"]]
        expect(len(b) == 30 and b[:8] == bytes(8) and b[8] == 0x31 and b[9] == 0 and p["timestamp"] == 0 and
               p["timestamp_diff"] == 0 and p["window"] == 0 and p["payload_length"] == 0,
               "RESET: 30 bytes, no checksum, type 3 version 1, timestamps and window 0")
        expect(offending, "RESET id %d ack %d: the id and sequence number of a datagram of the seeder's" %
               (p["conn_id"], p["ack"]))
    print()
    layout_head()
    layout_row("RESET", answers[0], "ack = the offending seq")
    layout_row("RESET", injected, "the relay's, in the seeder's name")
    print()


def main():
    mode, work = sys.argv[1], sys.argv[2]
    run = Run(work)
    {"nat4": nat4, "nat0": nat0, "nosyn": nosyn, "traversal3": traversal3, "reset": reset, "layouts": layouts}[mode](run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
