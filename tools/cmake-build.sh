#!/usr/bin/env bash
# Configures (once) and builds one build folder for one architecture.
#   cmake-build.sh ROOT BUILD_DIR i686|x86_64 [GENERATOR] [CMAKE_ARGS]
set -euo pipefail
root=${1:?source folder}; build=${2:?build folder}; arch=${3:?architecture}
generator=${4:-Ninja}; args=${5:-}
cache=${KYV_DEPS_CACHE:-/var/cache/kyvinst-deps}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
# Once: later builds re-run CMake by themselves when a CMakeLists.txt changed.
if [ ! -f "$build/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G "$generator" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tools/wine-run.sh" \
    -DKYV_DEPS_CACHE="$cache" $args >/dev/null
fi
cmake --build "$build" -- -j"$(nproc)"
