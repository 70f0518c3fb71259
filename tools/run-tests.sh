#!/usr/bin/env bash
# Runs the whole test suite under Wine on an Xvfb display (started by the caller with xvfb-run).
set -u
export KYV_BUILD_DIR=${1:?build folder}
shift
. "$(dirname "$0")/wine-env.sh"
# A wineserver left from another display or locale would hand its environment to the tests.
wineserver -k 2>/dev/null || true
wineserver -p5 2>/dev/null || true
ctest --test-dir "$KYV_BUILD_DIR" --output-on-failure -j "${KYV_TEST_JOBS:-6}" "$@"
rc=$?
wineserver -k 2>/dev/null || true
exit $rc
