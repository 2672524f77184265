#!/bin/sh
# Builds the fuzz targets with clang in their own build directory and runs
# each one for a short while, two at a time, starting from
# fuzz/seeds/<target>/ and with fuzz/dicts/<target>.dict when they exist.
# Without clang++ there is nothing to do.
# Usage: fuzz/run_short.sh [build-dir] [seconds-per-target]
# KV_FUZZ_JOBS sets how many targets run at once (default 2).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-fuzz}
secs=${2:-15}
jobs=${KV_FUZZ_JOBS:-2}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "run_short: clang++ not found, fuzzing skipped"
    exit 0
fi
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$src" -B "$build" $generator -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON >/dev/null
targets=
for target in "$src"/fuzz/*_fuzz.cpp; do targets="$targets $(basename "$target" .cpp)"; done
# shellcheck disable=SC2086
cmake --build "$build" --parallel 4 --target $targets

# One target: its own corpus directory, the seeds and dictionary of the
# repository; a failure leaves its log and the artifact beside it.
run_one() {
    name=$1
    bin="$build/fuzz/$name"
    corpus="$build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=
    [ -d "$src/fuzz/seeds/$name" ] && seeds="$src/fuzz/seeds/$name"
    dict=
    [ -f "$src/fuzz/dicts/$name.dict" ] && dict="-dict=$src/fuzz/dicts/$name.dict"
    # shellcheck disable=SC2086
    if "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds >"$build/fuzz/$name.log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz/$name.log" | tail -n 1)
        echo "run_short: $name ok (${secs}s, ${runs:-?} executions)"
    else
        echo "run_short: $name FAILED (see $build/fuzz/$name.log)"
        tail -n 40 "$build/fuzz/$name.log"
        return 1
    fi
}

status=0
set -- $targets
while [ $# -gt 0 ]; do
    pids=
    i=0
    while [ $i -lt "$jobs" ] && [ $# -gt 0 ]; do
        run_one "$1" &
        pids="$pids $!"
        shift
        i=$((i + 1))
    done
    for pid in $pids; do wait "$pid" || status=1; done
done
exit $status
