#!/usr/bin/env bash
# Runs one Windows program under the project's Wine prefix and returns its exit code.
# Used as CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs every test executable through it.
set -u
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"
