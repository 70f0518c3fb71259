#!/usr/bin/env bash
# Runs the whole test suite under Wine on an Xvfb display (started by the caller with xvfb-run).
set -u
export KYV_BUILD_DIR=${1:?build folder}
shift
. "$(dirname "$0")/wine-env.sh"
# A wineserver left from another display or locale would hand its environment to the tests.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
# One wineserver for the whole run, and Wine's own processes (services, plug and play, RPC)
# started here with their output detached. Started by a test's first Wine process, they would
# inherit that test's output pipe, and ctest would wait for the pipe (so for the whole run)
# before it saw that test end.
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
ctest --test-dir "$KYV_BUILD_DIR" --output-on-failure -j "${KYV_TEST_JOBS:-6}" "$@"
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
