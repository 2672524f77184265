#!/bin/sh
# Runs one fuzz target (or all) for a given time and reports, per target,
# the executions, the code edges covered and the corpus size. The corpus
# grows in <build>/fuzz/corpus/<target>/ from run to run.
# Usage: fuzz/run_long.sh TARGET|all SECONDS [build-dir]
# KV_FUZZ_WORKERS runs that many fuzzing processes per target (default 1).
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET|all SECONDS [build-dir]" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
which=$1
secs=$2
build=${3:-$src/build-fuzz}
workers=${KV_FUZZ_WORKERS:-1}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "run_long: clang++ not found" >&2
    exit 1
fi
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$src" -B "$build" $generator -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON >/dev/null
if [ "$which" = all ]; then
    targets=
    for target in "$src"/fuzz/*_fuzz.cpp; do targets="$targets $(basename "$target" .cpp)"; done
else
    case $which in *_fuzz) targets=$which ;; *) targets=${which}_fuzz ;; esac
    [ -f "$src/fuzz/$targets.cpp" ] || { echo "run_long: no target $targets" >&2; exit 2; }
fi
# shellcheck disable=SC2086
cmake --build "$build" --parallel 4 --target $targets

status=0
printf '%-18s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for name in $targets; do
    bin="$build/fuzz/$name"
    corpus="$build/fuzz/corpus/$name"
    log="$build/fuzz/$name.long.log"
    mkdir -p "$corpus"
    seeds=
    [ -d "$src/fuzz/seeds/$name" ] && seeds="$src/fuzz/seeds/$name"
    dict=
    [ -f "$src/fuzz/dicts/$name.dict" ] && dict="-dict=$src/fuzz/dicts/$name.dict"
    result=ok
    if [ "$workers" -gt 1 ]; then
        # shellcheck disable=SC2086
        "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -fork="$workers" -ignore_crashes=0 -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds \
            >"$log" 2>&1 || result=FAILED
    else
        # shellcheck disable=SC2086
        "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds >"$log" 2>&1 || result=FAILED
    fi
    [ "$result" = ok ] || status=1
    # the last status line carries the totals: "#N ... cov: C ft: F ... exec/s: E"
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    [ -n "$runs" ] || runs=$(printf '%s\n' "$last" | sed -n 's/^#\([0-9]*\).*/\1/p')
    speed=$(printf '%s\n' "$last" | sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p')
    cov=$(printf '%s\n' "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(printf '%s\n' "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    printf '%-18s %12s %10s %8s %8s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$result"
    [ "$result" = ok ] || echo "  see $log"
done
exit $status
