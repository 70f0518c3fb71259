#!/usr/bin/env python3
"""A scripted SSDP responder on loopback for the UPnP mapper's tests.

Listens for M-SEARCH datagrams on UDP 127.0.0.2 (port chosen by the system, written to
PORT_FILE), records each in SEARCH_FILE (each datagram followed by a NUL byte) and answers
every search for the WANPPPConnection service with the scripted replies, each sent from the
address it names (a socket bound to that loopback address, so the sender is real). Ends on a
datagram "QUIT", or after SECONDS. Native, so that the sender addresses are what they say:
under Wine a UDP bind to another loopback address than 127.0.0.1 is not kept.

Usage: ssdp-responder.py PORT_FILE SEARCH_FILE SECONDS REPLY_FILE
REPLY_FILE: JSON list of {"from": "127.0.0.x", "text": "..."}.
"""
import json
import os
import select
import socket
import sys
import time


def main():
    port_file, search_file, seconds, reply_file = sys.argv[1:5]
    with open(reply_file, encoding="latin-1") as f:
        replies = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.2", 0))
    senders = {}
    for reply in replies:
        if reply["from"] not in senders:
            if reply["from"] == "127.0.0.2":
                senders[reply["from"]] = listener
            else:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((reply["from"], 0))
                senders[reply["from"]] = s
    open(search_file, "wb").close()
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(tmp, port_file)
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        ready, _, _ = select.select([listener], [], [], 0.05)
        if not ready:
            continue
        data, sender = listener.recvfrom(65535)
        if data == b"QUIT":
            break
        with open(search_file, "ab") as f:
            f.write(data + b"\0")
        if b"WANPPPConnection" not in data:
            continue
        for reply in replies:
            senders[reply["from"]].sendto(reply["text"].encode("latin-1"), sender)


if __name__ == "__main__":
    main()
