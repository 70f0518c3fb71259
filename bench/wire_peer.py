#!/usr/bin/env python3
"""A native KyvP peer over TCP for benchmarks: the engine's wire (handshake, scrambled message
heads, requests and pieces) spoken from Python, without Wine, to tell which end of a peer
transfer bounds it.

  wire_peer.py seed FILE --hash HEX --port P [--tracker 127.0.0.1:80] [--torrent T] [--seconds S]
      logs in to the tracker (UDP) and shares HEX, then answers every connection on
      127.0.0.1:P: its handshake, a bit-field of every piece, unchoke, and each run of requests
      that one read brings with one pread and one sendall of the pieces.
  wire_peer.py leech --hash HEX --size N --port P [--depth 128] [--verify FILE]
      connects to a seeding engine on 127.0.0.1:P, says interested, keeps DEPTH requests of
      16 KiB in flight in file order and prints one line: "wire: bytes=... seconds=... MB/s=...
      cpu=..." (seconds from the first request to the last byte).
  wire_peer.py selftest
      the scrambler against byte rows the engine's own tests hold.
Loopback only; every wait is bounded (--seconds).
"""
import argparse
import hashlib
import os
import resource
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "swarm"))
from make_torrent import piece_length  # noqa: E402  (the engine's piece-size rule)

BLOCK = 0x4000
_PIECE_HEAD = struct.Struct(">IBII")
HEAD = 20
ROTATIONS = (7, 13, 3, 29, 11, 19, 5, 23)
MASK = 0x5A3C96E1
PEER_ID = b"KyvP0063PyWirePeer01"
NAME = b"KyvP protocol"


def _tail(out, n):
    tail = n % 4
    if tail:
        out[n - 1] ^= 0xA7
        if tail >= 2:
            out[n - 2] ^= 0x3D
        if tail == 3:
            out[n - 3] ^= 0x6B


_WORDS = [struct.Struct("<%dI" % n) for n in range(6)]


def scramble(head):
    """The wire form of the first min(20, len) bytes of a message."""
    out = bytearray(head[:HEAD])
    n = len(out)
    words = _WORDS[n // 4]
    index, mixed = 0, []
    for plain in words.unpack_from(out):
        r = ROTATIONS[index]
        mixed.append((((plain >> r) | (plain << (32 - r))) & 0xFFFFFFFF) ^ MASK)
        index = plain >> 24 & 7
    words.pack_into(out, 0, *mixed)
    _tail(out, n)
    return out


def unscramble(head):
    out = bytearray(head[:HEAD])
    n = len(out)
    words = _WORDS[n // 4]
    index, plains = 0, []
    for v in words.unpack_from(out):
        v ^= MASK
        r = ROTATIONS[index]
        plain = ((v << r) | (v >> (32 - r))) & 0xFFFFFFFF
        plains.append(plain)
        index = plain >> 24 & 7
    words.pack_into(out, 0, *plains)
    _tail(out, n)
    return out


def wire(message):
    """A whole message (or the handshake) as it goes on the wire."""
    n = min(len(message), HEAD)
    return bytes(scramble(message[:n])) + bytes(message[n:])


_FULL_PIECE = 13 + BLOCK
_FULL_WORD = bytes(scramble(struct.pack(">I", _FULL_PIECE - 4)))
# The rotation of a head's second word follows the top byte of its first plain word.
_FULL_ROT = ROTATIONS[(_FULL_PIECE - 4) & 7]


def message(mid, payload=b""):
    return struct.pack(">IB", 1 + len(payload), mid) + payload


def handshake(info_hash):
    return bytes([19]) + NAME + bytes(14) + info_hash + PEER_ID


class Frames:
    """Cuts received bytes into plain messages (length field included), as the engine does."""

    def __init__(self):
        self.buf = bytearray()
        self.handshake = None

    def feed(self, data):
        self.buf += data

    def take(self, count_only=False):
        """A list of (id, plain head, offset, whole length, plain bytes of a short message); id -1
        for a keep-alive. The handshake goes to self.handshake first. count_only: a whole
        block's piece message is known by its length word alone (its id word is still checked)
        and gets no head."""
        buf, pos, end = self.buf, 0, len(self.buf)
        out = []
        if self.handshake is None:
            if end < 68:
                self._used = 0
                return out
            hs = bytearray(buf[:68])
            if hs[0] != 19:
                hs[:HEAD] = unscramble(hs[:HEAD])
            if hs[0] != 19:
                raise ValueError("not a KyvP handshake")
            self.handshake = bytes(hs)
            pos = 68
        while end - pos >= 4:
            avail = end - pos
            if count_only and avail >= _FULL_PIECE and buf[pos:pos + 4] == _FULL_WORD:
                v = (buf[pos + 4] | buf[pos + 5] << 8 | buf[pos + 6] << 16 | buf[pos + 7] << 24) ^ MASK
                if (v << _FULL_ROT | v >> (32 - _FULL_ROT)) & 0xFF == 7:
                    out.append((7, None, pos, _FULL_PIECE, None))
                    pos += _FULL_PIECE
                    continue
            head = unscramble(buf[pos:pos + min(avail, HEAD)])
            n = struct.unpack_from(">I", head)[0]
            whole = n + 4
            if n & 0x80000000 or whole > 131072:
                raise ValueError("bad message length %d" % n)
            if whole > avail:
                break
            if whole < len(head):
                head = unscramble(buf[pos:pos + whole])
            # Short messages whole and plain; piece data stays where it is (buf[pos + 20:]).
            plain = bytes(head) + bytes(buf[pos + HEAD:pos + whole]) if whole <= 64 else None
            mid = head[4] if n else -1
            out.append((mid, head, pos, whole, plain))
            pos += whole
        self._used = pos
        return out

    def drop(self):
        del self.buf[:self._used]
        self._used = 0


def recv_some(sock, deadline, chunk=1 << 20):
    left = deadline - time.time()
    if left <= 0:
        raise TimeoutError("out of time")
    ready, _, _ = select.select([sock], [], [], min(left, 1.0))
    if not ready:
        return None
    data = sock.recv(chunk)
    if not data:
        raise ConnectionError("peer closed")
    return data


# ---------------------------------------------------------------- seed

def tracker_packet(kind, pid, body):
    return struct.pack(">HHI", 8 + 20 + len(body), kind, int(time.time() * 1000) & 0xFFFFFFFF) + pid + body


def announce(tracker, port, info_hash):
    """Login (Open, this port) and share over the tracker's UDP: peer lists then name this peer."""
    host, _, tport = tracker.rpartition(":")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    login = socket.inet_aton("127.0.0.1") + struct.pack(">HB", port, 0) + bytes(1)
    udp.sendto(tracker_packet(0x0301, PEER_ID, login), (host, int(tport)))
    udp.sendto(tracker_packet(0x0304, PEER_ID, info_hash), (host, int(tport)))
    return udp


def serve(conn, fd, size, plen, info_hash, torrent, deadline):
    pieces = (size + plen - 1) // plen
    bits = bytearray((pieces + 7) // 8)
    for i in range(pieces):
        bits[i // 8] |= 0x80 >> (i % 8)
    frames = Frames()
    sent = 0
    while frames.handshake is None:
        data = recv_some(conn, deadline)
        if data:
            frames.feed(data)
            frames.take()
    if frames.handshake[28:48] != info_hash:
        return 0
    conn.sendall(wire(handshake(info_hash)) + wire(message(5, bytes(bits))) + wire(message(1)))
    frames.drop()
    while True:
        try:
            data = recv_some(conn, deadline)
        except ConnectionError:
            return sent
        if data is None:
            continue
        frames.feed(data)
        runs = []  # [file offset, bytes, [(index, begin, length)...]]
        answers = []
        for mid, head, pos, whole, plain in frames.take():
            if mid == 6 and whole == 17:
                index, begin, length = struct.unpack_from(">III", plain, 5)
                at = index * plen + begin
                if length == 0 or length > 131072 or at + length > size:
                    continue
                if runs and runs[-1][0] + runs[-1][1] == at:
                    runs[-1][1] += length
                    runs[-1][2].append((index, begin, length))
                else:
                    runs.append([at, length, [(index, begin, length)]])
            elif mid == 2:
                answers.append(wire(message(1)))
            elif mid == 9 and torrent:
                answers.append(wire(message(10, torrent)))
        frames.drop()
        # One vector of buffers per read: the answers, then each block's scrambled head and
        # the rest of its data straight from the run's read (no join copy).
        parts = list(answers)
        for at, length, blocks in runs:
            data = memoryview(os.pread(fd, length, at))
            off = 0
            for index, begin, blen in blocks:
                parts.append(scramble(_PIECE_HEAD.pack(9 + blen, 7, index, begin) + data[off:off + 7]))
                parts.append(data[off + 7:off + blen])
                off += blen
                sent += blen
        send_parts(conn, parts)


def send_parts(conn, parts):
    """sendmsg of a list of buffers, IOV_MAX at a time, until all is sent."""
    while parts:
        batch = parts[:512]
        n = conn.sendmsg(batch)
        total = sum(len(b) for b in batch)
        if n == total:
            del parts[:512]
            continue
        # A short send: drop what went, keep the rest of the buffer it stopped in.
        i = 0
        while n >= len(parts[i]):
            n -= len(parts[i])
            i += 1
        parts[i] = memoryview(parts[i])[n:]
        del parts[:i]


def seed(args):
    info_hash = bytes.fromhex(args.hash)
    size = os.path.getsize(args.file)
    plen = piece_length(size)
    torrent = open(args.torrent, "rb").read() if args.torrent else b""
    fd = os.open(args.file, os.O_RDONLY)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    udp = announce(args.tracker, args.port, info_hash) if args.tracker else None
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%d\n" % os.getpid())
    deadline = time.time() + args.seconds
    while time.time() < deadline:
        ready, _, _ = select.select([listener], [], [], 0.5)
        if not ready:
            continue
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sent = serve(conn, fd, size, plen, info_hash, torrent, deadline)
            print("wire seed: sent=%d" % sent, flush=True)
        except (OSError, ValueError, TimeoutError) as e:
            print("wire seed: connection ended: %s" % e, flush=True)
        conn.close()
    if udp:
        udp.close()


# ---------------------------------------------------------------- leech

def leech(args):
    info_hash = bytes.fromhex(args.hash)
    size, plen = args.size, piece_length(args.size)
    vfd = os.open(args.verify, os.O_RDONLY) if args.verify else None
    deadline = time.time() + args.seconds
    conn = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.setblocking(True)
    conn.settimeout(None)
    conn.sendall(wire(handshake(info_hash)))
    frames = Frames()
    unchoked = False
    while not unchoked:
        data = recv_some(conn, deadline)
        if data is None:
            continue
        frames.feed(data)
        if frames.handshake is not None and frames.handshake[28:48] != info_hash:
            raise SystemExit("wire leech: handshake for another hash")
        for mid, *_ in frames.take():
            if mid == 5:
                conn.sendall(wire(message(2)))
            elif mid == 1:
                unchoked = True
        frames.drop()
    blocks = []
    for index in range((size + plen - 1) // plen):
        plen_i = min(plen, size - index * plen)
        for begin in range(0, plen_i, BLOCK):
            blocks.append((index, begin, min(BLOCK, plen_i - begin)))
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.time()
    nxt, got, inflight = 0, 0, 0
    bad = 0

    def ask(count):
        nonlocal nxt, inflight
        out = bytearray()
        while count > 0 and nxt < len(blocks):
            out += wire(message(6, struct.pack(">III", *blocks[nxt])))
            nxt += 1
            inflight += 1
            count -= 1
        if out:
            conn.sendall(out)

    ask(args.depth)
    while got < size:
        data = recv_some(conn, deadline, args.chunk)
        if data is None:
            continue
        frames.feed(data)
        answered = 0
        for mid, head, pos, whole, plain in frames.take(vfd is None):
            if mid != 7:
                continue
            n = whole - 13
            got += n
            answered += 1
            if vfd is not None:
                index, begin = struct.unpack_from(">II", head, 5)
                body = bytes(head[13:20]) + bytes(frames.buf[pos + 20:pos + whole])
                if body != os.pread(vfd, n, index * plen + begin):
                    bad += 1
        frames.drop()
        inflight -= answered
        ask(answered)
    seconds = time.time() - start
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    conn.close()
    print("wire: bytes=%d seconds=%.3f MB/s=%.1f cpu=%.2f%s" % (got, seconds, got / seconds / 1e6, cpu,
                                                                 " BAD=%d" % bad if vfd is not None else ""))
    return 1 if bad else 0


# ---------------------------------------------------------------- self test

ROWS = [  # plain message, its first min(20, length) bytes on the wire (the engine's test rows)
    ("00000000", "E1963C5A"),
    ("0000000101", "E1963E5AA6"),
    ("000000050401020304", "E196365A81161C1AA3"),
    ("0000000305A50F", "E1963A5A6E98A8"),
    ("0000000D06000000010000400000004000", "E196265AE1563C5AE196BC58E196BC5AA7"),
    ("0000000C070000000200008000616263", "E196245AE196DC5AE1963C5F2352FA5A"),
    ("00000015090102030405060708090A0B0C0D0E0F1011121314", "E196165A81B61D1AC1BE0C62F7862E4E81FE4C22"),
    ("134B7976502070726F746F636F6C00000000000000000000000000000102030405060708090A0B0C0D0E0F1011121314"
     "4B797650303036334142434445464748494A4B4C", "7764D07CE317AFD96C7851B699F53F5AE1963C5A"),
]


def selftest(_args):
    bad = 0
    for plain, head in ROWS:
        p = bytes.fromhex(plain)
        got = scramble(p).hex().upper()
        if got != head or bytes(unscramble(bytes.fromhex(head))) != p[:HEAD]:
            print("row %s: %s, want %s" % (plain[:10], got, head))
            bad += 1
    f = Frames()
    hs = handshake(bytes(range(20)))
    piece = message(7, struct.pack(">II", 3, BLOCK) + hashlib.sha1(b"x").digest() * 900)
    f.feed(wire(hs) + wire(message(1)) + wire(piece)[:100])
    first = [(m, w) for m, _, _, w, _ in f.take()]
    f.drop()
    f.feed(wire(piece)[100:] + wire(b"\0\0\0\0"))
    second = [(m, w) for m, _, _, w, _ in f.take()]
    if f.handshake != hs or first != [(1, 5)] or second != [(7, len(piece)), (-1, 4)]:
        print("frames: %r %r" % (first, second))
        bad += 1
    full = message(7, struct.pack(">II", 2, 0) + bytes(BLOCK))
    f = Frames()
    f.feed(wire(hs) + wire(full) + wire(piece))
    counted = [(m, w) for m, _, _, w, _ in f.take(True)]
    if counted != [(7, len(full)), (7, len(piece))]:
        print("count_only: %r" % counted)
        bad += 1
    print("selftest: %s" % ("ok" if not bad else "%d failed" % bad))
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("seed")
    s.add_argument("file")
    s.add_argument("--hash", required=True)
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--tracker", default="127.0.0.1:80")
    s.add_argument("--torrent")
    s.add_argument("--ready")
    s.add_argument("--seconds", type=float, default=600)
    le = sub.add_parser("leech")
    le.add_argument("--hash", required=True)
    le.add_argument("--size", type=int, required=True)
    le.add_argument("--port", type=int, required=True)
    le.add_argument("--depth", type=int, default=128)
    le.add_argument("--verify")
    le.add_argument("--chunk", type=int, default=256 << 10, help="bytes a read takes at most")
    le.add_argument("--seconds", type=float, default=600)
    sub.add_parser("selftest")
    args = parser.parse_args()
    if args.mode == "seed":
        if args.tracker == "none":
            args.tracker = None
        seed(args)
        return 0
    if args.mode == "leech":
        return leech(args)
    return selftest(args)


if __name__ == "__main__":
    sys.exit(main())
