#!/usr/bin/env bash
# What a new user sees: clones HEAD into a temporary folder and runs `make test` there with an
# empty dependency cache of its own, so that every install and cross-build step runs as on a
# fresh machine. Too slow for every CI run; run it whenever the build, install or dependency
# scripts changed.
#   fresh-check.sh [make arguments, e.g. ARCH=x86_64]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kyv-fresh.XXXXXX")
keep=${KEEP_FRESH:-0}
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
git clone -q "$root" "$work/src"
export KYV_DEPS_CACHE="$work/deps"
echo "fresh-check: clone of $(git -C "$root" rev-parse --short HEAD) in $work/src, dependency cache $KYV_DEPS_CACHE"
start=$(date +%s)
rc=0
make -C "$work/src" test "$@" || rc=$?
echo "fresh-check: make test $* exited $rc after $(( $(date +%s) - start )) s"
exit $rc
