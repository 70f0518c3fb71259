#!/usr/bin/env python3
"""Checks one demo run against what its scenario expects (the scenario's "expect" block; the
plain demo expects exit code 2 with every product of its setup.ini installed). Prints the
result and exits 1 when the run did not end as expected.

    demo_expect.py DEMO_DIR [SCENARIO.json]

DEMO_DIR is the run's folder (BUILD/demo or BUILD/demo-<name>), holding run/summary.json.
"""

import json
import os
import pwd
import sys

DEFAULT_EXPECT = {"exit": 2, "installed": "all"}


def failures_of(demo_dir, summary, expect):
    requests = summary["requests"]
    status = [r["target"] for r in requests if r["kind"] == "status"]
    downloads = [r["target"] for r in requests if r["kind"] == "download"]
    packages = [r for r in requests if r["kind"] == "package"]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    if "exit" in expect:
        check(summary["exit"] == expect["exit"], f"exit code {summary['exit']}, expected {expect['exit']}")
    for key in expect.get("installed", []):
        check(key in summary["installed"], f"{key} is not installed")
    for key in expect.get("not_installed", []):
        check(key not in summary["installed"], f"{key} is installed")
    for text in expect.get("status_has", []):
        check(any(text in s for s in status), f"no status report with {text!r}")
    if expect.get("status_any"):
        check(any(t in s for s in status for t in expect["status_any"]),
              f"no status report with any of {expect['status_any']}")
    for text in expect.get("status_lacks", []):
        check(not any(text in s for s in status), f"a status report with {text!r}")
    for text, n in expect.get("status_count", {}).items():
        got = sum(text in s for s in status)
        check(got == n, f"{got} status reports with {text!r}, expected {n}")
    for text in expect.get("download_has", []):
        check(any(text in d for d in downloads), f"no download report with {text!r}")
    if "download_count" in expect:
        check(len(downloads) == expect["download_count"],
              f"{len(downloads)} download reports, expected {expect['download_count']}")
    for pkg in expect.get("package_gone", []):
        temp = os.path.join(demo_dir, "wineprefix", "drive_c", "users",
                            pwd.getpwuid(os.getuid()).pw_name, "Temp", pkg)
        check(not os.path.exists(temp), f"{pkg} is still in the temporary folder")
    temp_dir = os.path.join(demo_dir, "wineprefix", "drive_c", "users", pwd.getpwuid(os.getuid()).pw_name, "Temp")
    for pkg in expect.get("engine_files_gone", []):
        # The engine's download file (package + ".P2P") and side files ("<path>.mem", ".trt").
        left = [f for f in (os.listdir(temp_dir) if os.path.isdir(temp_dir) else [])
                if pkg.lower() in f.lower() and f.lower().endswith((".p2p", ".mem", ".trt"))]
        check(not left, f"the engine's files of {pkg} are still in the temporary folder: {left}")
    setups = summary["setups"]
    if "setups_started" in expect:
        got = sum(s["event"] == "start" for s in setups)
        check(got == expect["setups_started"], f"{got} setups started, expected {expect['setups_started']}")
    if "setups_ended" in expect:
        got = sum(s["event"] == "end" for s in setups)
        check(got == expect["setups_ended"], f"{got} setups ended, expected {expect['setups_ended']}")
    if "package_order" in expect:
        first = []
        for r in packages:
            key = r["target"].rsplit("/", 1)[-1].replace("Setup.exe", "")
            if key not in first:
                first.append(key)
        check(first == expect["package_order"], f"packages asked for in the order {first}")
    if "download_during_setup" in expect:
        later, running = expect["download_during_setup"]
        start = [s["time"] for s in setups if s["key"] == running and s["event"] == "start"]
        end = [s["time"] for s in setups if s["key"] == running and s["event"] == "end"]
        asked = [r["time"] for r in packages if later + "Setup.exe" in r["target"]]
        # The installer asks for the next package as soon as the setup's process exists; the
        # setup logs its own start a moment later, so the start is taken with a second of slack.
        check(bool(start and end and asked) and start[0] - 1.0 < asked[0] < end[0],
              f"{later} was not downloaded while the setup of {running} ran "
              f"(setup {start[:1]}-{end[:1]}, download {asked[:1]})")

    return failures


def main():
    demo_dir = sys.argv[1]
    name = "demo"
    expect = DEFAULT_EXPECT
    if len(sys.argv) > 2 and sys.argv[2]:
        name = os.path.splitext(os.path.basename(sys.argv[2]))[0]
        expect = json.load(open(sys.argv[2], encoding="utf-8")).get("expect", {})
    try:
        summary = json.load(open(os.path.join(demo_dir, "run", "summary.json"), encoding="utf-8"))
    except (OSError, ValueError) as e:
        print(f"\n== scenario {name}: FAILED\n   - no run summary ({e})")
        return 1
    if expect.get("installed") == "all":
        expect = dict(expect, installed=summary.get("products", []))
    failures = failures_of(demo_dir, summary, expect)
    print(f"\n== scenario {name}: " + ("passed" if not failures else "FAILED"))
    for f in failures:
        print("   - " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
