#!/usr/bin/env bash
# Runs each harness for a set time and prints one table: executions per second, inputs run, corpus size and
# crashes found.
#
# Usage: fuzz/run.sh BUILD_DIR SECONDS HARNESS...
#
# Each harness runs on a fresh corpus directory under BUILD_DIR/runs/<stamp>/<harness>, seeded with a copy of
# fuzz/corpus/<harness> (the repository's corpus is never written). Crash, timeout and out-of-memory inputs
# land in BUILD_DIR/runs/<stamp>/<harness>/artifacts. After a crash the harness is started again for the rest
# of its time, so the count covers the whole period.

set -u
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
stamp=$(date +%Y%m%d-%H%M%S)
runs="$build/runs/$stamp"
mkdir -p "$runs"
export ORVANE_FUZZ_WORKDIR="$runs/work"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Readable stack traces: the sanitizers want the symbolizer's real path.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
    sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
    [ -z "$sym" ] || export ASAN_SYMBOLIZER_PATH="$(readlink -f "$sym")"
fi

rows=()
failed=0
for h in "$@"; do
    bin="$build/fuzz_$h"
    dir="$runs/$h"
    corpus="$dir/corpus"
    artifacts="$dir/artifacts"
    mkdir -p "$corpus" "$artifacts"
    if [ -d "$here/corpus/$h" ]; then cp "$here/corpus/$h"/* "$corpus"/ 2>/dev/null || true; fi
    # The JSON readers get a dictionary of JSON syntax and the keys they look at. The engine harness runs
    # without leak detection: its worker threads hold their scratch for as long as they live, and about once
    # in half a million inputs the leak check reports a live worker's start-up scratch (never reproducible
    # from the input).
    case $h in
        safetensors_header | safetensors_index | model_config) extra=(-dict="$here/json.dict") ;;
        engine_calls) extra=(-detect_leaks=0) ;;
        *) extra=() ;;
    esac
    echo "== $h: ${seconds}s (log: $dir/log*.txt)"

    start=$(date +%s)
    execs=0
    run=0
    while :; do
        now=$(date +%s)
        left=$((seconds - (now - start)))
        [ "$left" -ge 1 ] || break
        run=$((run + 1))
        log="$dir/log$run.txt"
        "$bin" "$corpus" -max_total_time="$left" -rss_limit_mb=2048 -timeout=10 -close_fd_mask=3 \
            -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1
        n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
        if [ -z "$n" ]; then
            # A crash ends the run before the final statistics: take the last progress line.
            n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
        fi
        execs=$((execs + ${n:-0}))
        # Only a run that stopped on a finding is started again.
        grep -q 'Test unit written to' "$log" || break
        [ "$run" -lt 50 ] || break
    done
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -ge 1 ] || elapsed=1
    crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
    size=$(find "$corpus" -type f | wc -l)
    [ "$crashes" -eq 0 ] || failed=1
    rows+=("$(printf '%-20s %12s %12s %10s %8s' "$h" "$((execs / elapsed))" "$execs" "$size" "$crashes")")
    if [ "$crashes" -gt 0 ]; then
        find "$artifacts" -type f | sed 's/^/   finding: /'
    fi
done

echo
printf '%-20s %12s %12s %10s %8s\n' harness "execs/s" inputs corpus crashes
for r in "${rows[@]}"; do echo "$r"; done
echo "(runs in $runs)"
exit $failed
