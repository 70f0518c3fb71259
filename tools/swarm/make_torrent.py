#!/usr/bin/env python3
"""Torrent maker for tests: the engine's .trt of one file, and its info hash.

The torrent is a bencoded dictionary for exactly one file: its length, the piece length the
engine's piece-size rule gives for that length, the SHA-1 of every piece in piece order, the
file's name and a checksum over the piece hashes and the length. The info hash is the SHA-1 of
the concatenated piece hashes (not of a bencoded dictionary), written as 40 hexadecimal digits.

  make_torrent.py FILE [--out PATH | --out-dir DIR] [--name NAME] [--no-checksum]

--out-dir writes DIR/<HASH>.trt, the path the torrent server serves. The info hash is printed
in upper case on stdout. Python 3 only, no packages.
"""
import argparse
import hashlib
import math
import os
import struct
import sys

MASK = 0xFFFFFFFF
MAX_LENGTH = 0x7FFFFFFF  # a length is a signed 32-bit integer in this format


def piece_length(size):
    """The engine's piece size for a file of this size (from the low 32 bits of the size)."""
    value = size & MASK
    if value <= 0x200000:
        return 16384
    root = math.isqrt(value // 4096) & 0xFFFF
    for bit in range(12, -1, -1):
        if root & (1 << bit):
            return (1 << bit) * 1024
    return 16384


def rotl(x, n):
    n %= 32
    return ((x << n) | (x >> (32 - n))) & MASK if n else x


def checksum(hashes, length):
    """Consistency value of the torrent: four MD5-style steps over the SHA-1 of the hashes."""
    w0, w1, w2, w3, w4 = struct.unpack("<5I", hashlib.sha1(hashes).digest())
    steps = (
        (w0 & w1) | (~w0 & MASK & w2),        # F
        (w0 & w2) | (w1 & ~w2 & MASK),        # G
        w0 ^ w1 ^ w2,                         # H
        (w1 ^ (w0 | (~w2 & MASK))) & MASK,    # I
    )
    acc = 0
    for x in steps:
        acc = (w0 + rotl((acc + x + w3 + (length & MASK)) & MASK, w4 % 32)) & MASK
    return acc


def bstr(data):
    return str(len(data)).encode() + b":" + data


def bint(value):
    return b"i%de" % value


def piece_hashes(path, size, plen):
    out = bytearray()
    with open(path, "rb") as f:
        for _ in range((size + plen - 1) // plen):
            block = f.read(plen)
            out += hashlib.sha1(block).digest()
    return bytes(out)


def make(path, name=None, with_checksum=True):
    """(torrent bytes, info hash text) of the file."""
    size = os.path.getsize(path)
    if size == 0 or size > MAX_LENGTH:
        raise ValueError("a torrent needs a length of 1 to %d bytes, not %d" % (MAX_LENGTH, size))
    plen = piece_length(size)
    hashes = piece_hashes(path, size, plen)
    name = name if name is not None else os.path.basename(path)
    try:
        name_bytes, encoding = name.encode("gbk"), b"GBK"
    except UnicodeEncodeError:
        name_bytes, encoding = name.encode("utf-8"), b"UTF-8"
    info = (b"d" + bstr(b"length") + bint(size) + bstr(b"name") + bstr(name_bytes) +
            bstr(b"piece length") + bint(plen) + bstr(b"pieces") + bstr(hashes) + b"e")
    top = b"d"
    if with_checksum:
        value = checksum(hashes, size)
        # Written as the signed 32-bit value the reader takes.
        top += bstr(b"checksum") + bint(value - (1 << 32) if value & 0x80000000 else value)
    top += bstr(b"encoding") + bstr(encoding) + bstr(b"info") + info + b"e"
    return top, hashlib.sha1(hashes).hexdigest().upper()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--out")
    where.add_argument("--out-dir")
    parser.add_argument("--name")
    parser.add_argument("--no-checksum", action="store_true")
    args = parser.parse_args()
    try:
        torrent, info_hash = make(args.file, args.name, not args.no_checksum)
    except (OSError, ValueError) as e:
        print("make_torrent: %s" % e, file=sys.stderr)
        return 1
    out = args.out or os.path.join(args.out_dir, info_hash + ".trt")
    with open(out + ".tmp", "wb") as f:
        f.write(torrent)
    os.replace(out + ".tmp", out)
    print(info_hash)
    return 0


if __name__ == "__main__":
    sys.exit(main())
