#!/usr/bin/env python3
"""One scripted demo run as a test: runs KyvInst.exe " /S" against the demo server with a
scenario of tools/demo/scenarios/, from a fresh Wine prefix of its own; run-demo.sh checks the
scenario's "expect" block against what the run left behind (demo_expect.py) and fails when it
does not hold. Prints the report URLs as they arrived, byte for byte.

    fault_test.py BUILD_DIR SCENARIO_NAME
"""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def main():
    build, name = sys.argv[1], sys.argv[2]
    scenario_path = os.path.join(here, "scenarios", name + ".json")
    env = dict(os.environ, DEMO_RESET="1", DEMO_NAME="demo-" + name, DEMO_TIMEOUT="240")
    run = subprocess.run(["bash", os.path.join(here, "run-demo.sh"), build, scenario_path], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    sys.stdout.write(run.stdout)
    if "cannot listen on" in run.stdout:
        print("\n== the report servers' address cannot be taken here: skipped")
        return 77
    if run.returncode:
        return 1
    # A passed run keeps its logs; its prefix is made afresh by the next run anyway.
    subprocess.run(["bash", os.path.join(here, "..", "drop-prefix.sh"),
                    os.path.join(build, "demo-" + name, "wineprefix")])
    return 0


if __name__ == "__main__":
    sys.exit(main())
