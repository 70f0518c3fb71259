#!/usr/bin/env bash
# make test: the host build's sanitizer replays, then the whole suite under Wine in the lane
# this machine can run (tools/test-lane.sh), on an Xvfb display.
#   test.sh ROOT BUILD_DIR ARCH [GENERATOR] [CMAKE_ARGS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:?source folder}; build=${2:?build folder}; arch=${3:-auto}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
lane=$(bash "$here/test-lane.sh" "$arch") || exit 2
echo "make test: $lane lane (the product is the i686 build in $build)"
dir=$(bash "$here/lane-build.sh" "$root" "$build" "$arch" "${4:-Ninja}" "${5:-}" | tail -n 1) || exit 1
rc=0
if [ -f "$here/host-test.sh" ]; then
  bash "$here/host-test.sh" "$build" || rc=1
fi
bash "$here/wine-prefix.sh" "$dir" || exit 1
xvfb-run -a -s "-screen 0 1024x768x24" bash "$here/run-tests.sh" "$dir" || rc=1
echo "make test: tested the $lane lane in $dir"
exit $rc
