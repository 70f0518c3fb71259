#!/usr/bin/env python3
"""Prints what one demo run left behind and writes it to <work>/summary.json: which products
are installed where (their registry value and main file in the demo prefix), the reports that
reached the demo server, the setups' trace and the installer's exit code. Runs inside the demo's
Wine environment (WINEPREFIX set)."""

import json
import os
import pwd
import re
import subprocess
import sys


def products(work):
    text = open(os.path.join(work, "cab-src", "setup.ini"), "rb").read().decode("utf-16")
    keys, mains, section = [], {}, None
    for line in text.splitlines():
        m = re.match(r"\[(.*)\]$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"(FixedProduct|OptionalProduct|OptionalProductEx)=(.*)", line)
        if m:
            for k in m.group(2).split(","):
                if k.strip() and k.strip() not in keys:
                    keys.append(k.strip())
        m = re.match(r"RegAppEntry=([^,]*)", line)
        if m and section:
            mains[section] = m.group(1).strip()
    return keys, mains


def install_folder(key):
    out = subprocess.run(["wine", "reg", "query", f"HKCU\\Software\\KyvDemo\\{key}", "/v", "InstallPath"],
                         capture_output=True, text=True, errors="replace").stdout
    m = re.search(r"InstallPath\s+REG_SZ\s+(.*)", out)
    return m.group(1).strip() if m else None


def unix_path(win):
    out = subprocess.run(["winepath", "-u", win], capture_output=True, text=True, errors="replace").stdout
    return out.strip()


def main():
    work, code, took = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if code == 255:
        code = -1  # the exit code comes back from Wine as an unsigned byte
    keys, mains = products(work)
    installed = {}
    print(f"\n== products (Wine prefix {os.environ.get('WINEPREFIX', '')})")
    for key in keys:
        folder = install_folder(key)
        main_file = mains.get(key, "")
        present = bool(folder) and os.path.exists(os.path.join(unix_path(folder), main_file))
        if folder and present:
            installed[key] = folder
            print(f"  {key:9s} installed in {folder} ({main_file})")
        else:
            print(f"  {key:9s} not installed")
    reports = []
    try:
        for line in open(os.path.join(work, "reports.jsonl"), encoding="utf-8"):
            r = json.loads(line)
            reports.append(r)
    except FileNotFoundError:
        pass
    print("\n== reports received")
    shown = [r for r in reports if r["kind"] in ("status", "download")]
    for r in shown:
        print(f"  {r['kind']:8s} {r['target']}")
    if not shown:
        print("  (none)")
    trace = []
    temp = unix_path("C:\\users\\" + pwd.getpwuid(os.getuid()).pw_name + "\\Temp\\KyvDemoSetup.log")
    if temp and os.path.exists(temp):
        for line in open(temp, encoding="utf-8", errors="replace"):
            parts = line.split()
            if len(parts) >= 3:
                trace.append({"time": float(parts[0]), "key": parts[1], "event": parts[2]})
    print(f"\n== KyvInst.exe exit code: {code} (after {took} s)")
    with open(os.path.join(work, "summary.json"), "w", encoding="utf-8") as f:
        json.dump({"exit": code, "products": keys, "installed": installed, "requests": reports, "setups": trace}, f,
                  ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
