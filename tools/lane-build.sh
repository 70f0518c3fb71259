#!/usr/bin/env bash
# Builds the folder that the test lane runs and prints its path on the last line: the product's
# own build folder in the i686 lane, BUILD-x86_64 in the 64-bit lane.
#   lane-build.sh ROOT BUILD_DIR ARCH [GENERATOR] [CMAKE_ARGS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${1:?source folder}; build=${2:?build folder}; arch=${3:-auto}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
lane=$(bash "$here/test-lane.sh" "$arch")
if [ "$lane" = x86_64 ]; then
  bash "$here/cmake-build.sh" "$root" "$build-x86_64" x86_64 "${4:-Ninja}" "${5:-}" >&2
  echo "$build-x86_64"
else
  echo "$build"
fi
