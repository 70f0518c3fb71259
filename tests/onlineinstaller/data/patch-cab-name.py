#!/usr/bin/env python3
"""Renames one entry of a cabinet in place: patch-cab-name.py CAB OLD NEW (same length).
The names in CFFILE records are not covered by any checksum, so the cabinet stays valid."""
import sys

path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
if len(old) != len(new):
    sys.exit("names must have the same length")
data = open(path, "rb").read()
if data.count(old + b"\0") != 1:
    sys.exit("entry %r not found once" % old)
open(path, "wb").write(data.replace(old + b"\0", new + b"\0"))
