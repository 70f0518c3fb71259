#!/bin/bash
# Host build of the pure parsers under AddressSanitizer and UndefinedBehaviorSanitizer:
# configures tests/fuzz into BUILD_DIR/host with clang, builds every fuzz target and replays
# its committed corpus (tests/fuzz/corpus/<target>/, each file once). Fails on any finding.
# Usage: tools/host-test.sh BUILD_DIR
set -u
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(mkdir -p "$1" && cd "$1" && pwd)
HOST="$BUILD/host"
CORPUS="$SRC/tests/fuzz/corpus"

if [ ! -f "$HOST/build.ninja" ]; then
    env -u CFLAGS -u CXXFLAGS -u LDFLAGS CC=clang CXX=clang++ \
        cmake -S "$SRC/tests/fuzz" -B "$HOST" -G Ninja >/dev/null || { echo "host-test: configure failed" >&2; exit 1; }
fi
cmake --build "$HOST" -- -j"${HOST_JOBS:-$(nproc)}" >"$HOST/build.log" 2>&1 || {
    tail -n 40 "$HOST/build.log" >&2
    echo "host-test: build failed" >&2
    exit 1
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
passed=0
failed=0
while read -r target; do
    [ -n "$target" ] || continue
    files=()
    if [ -d "$CORPUS/$target" ]; then
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$CORPUS/$target" -type f -print0 | sort -z)
    fi
    if [ ${#files[@]} -eq 0 ]; then
        echo "FAIL $target: no corpus in tests/fuzz/corpus/$target"
        failed=$((failed + 1))
        continue
    fi
    log="$HOST/replay-$target.log"
    if "$HOST/bin/$target" -rss_limit_mb=2048 -timeout=25 "${files[@]}" >"$log" 2>&1; then
        echo "ok   $target: ${#files[@]} inputs"
        passed=$((passed + 1))
    else
        echo "FAIL $target (log: $log)"
        grep -E 'ERROR|SUMMARY|runtime error|Running:' "$log" | tail -n 8 | sed 's/^/     /'
        failed=$((failed + 1))
    fi
done < "$HOST/targets.txt"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
