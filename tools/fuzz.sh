#!/bin/bash
# Fuzzes every host target for SECONDS, all at once (one job per target, at most FUZZ_JOBS or
# nproc at a time). New corpus entries go to BUILD_DIR/host/fuzz-corpus/<target>/ (the
# committed seeds in tests/fuzz/corpus/<target>/ are read, never written); crashes, leaks,
# sanitizer reports and slow inputs are kept as files in BUILD_DIR/host/crashes/<target>/.
# Prints per target the executions, coverage (cov:, ft:) and the findings; exits 1 when any
# target found something.
# Usage: tools/fuzz.sh BUILD_DIR SECONDS
set -u
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(mkdir -p "$1" && cd "$1" && pwd)
SECONDS_EACH=$2
HOST="$BUILD/host"

# The same configure and build as the replay (which also proves the seeds clean).
bash "$SRC/tools/host-test.sh" "$BUILD" >/dev/null || { echo "fuzz: the host build or its corpus replay fails" >&2; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$HOST/fuzz-logs"

run_one() {
    local target=$1
    local work="$HOST/fuzz-corpus/$target" crashes="$HOST/crashes/$target"
    mkdir -p "$work" "$crashes"
    "$HOST/bin/$target" "$work" "$SRC/tests/fuzz/corpus/$target" \
        -max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$crashes/" -close_fd_mask=1 >"$HOST/fuzz-logs/$target.log" 2>&1
    echo $? >"$HOST/fuzz-logs/$target.rc"
}
export -f run_one
export HOST SRC SECONDS_EACH

jobs=${FUZZ_JOBS:-$(nproc)}
echo "fuzzing $(wc -l <"$HOST/targets.txt") targets for ${SECONDS_EACH}s each, $jobs at a time"
grep -v '^$' "$HOST/targets.txt" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

found=0
printf '%-24s %12s %8s %8s %8s %s\n' target executions cov ft corpus findings
while read -r target; do
    [ -n "$target" ] || continue
    log="$HOST/fuzz-logs/$target.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -n1)
    last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -n1)
    cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*')
    ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*')
    corp=$(echo "$last" | grep -o 'corp: [0-9]*' | grep -o '[0-9]*')
    n=$(find "$HOST/crashes/$target" -type f | wc -l)
    rc=$(cat "$HOST/fuzz-logs/$target.rc" 2>/dev/null || echo '?')
    note="$n"
    if [ "$n" -gt 0 ] || [ "$rc" != 0 ]; then
        found=1
        note="$n (exit $rc; $(find "$HOST/crashes/$target" -type f -printf '%f ' | head -c 200))"
    fi
    printf '%-24s %12s %8s %8s %8s %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$note"
done < "$HOST/targets.txt"
[ "$found" -eq 0 ]
