#!/bin/sh
# Runs one fuzz target (or all) for a given time and reports, per target,
# the executions, the code edges covered and the corpus size. The corpus
# grows in <build>/fuzz/corpus/<target>/ from run to run.
# Usage: fuzz/run_long.sh TARGET|all SECONDS [build-dir]
# KV_FUZZ_WORKERS runs that many fuzzing processes per target at once
# (default 1), all on the one corpus (each takes up what the others add);
# the executions are then the sum over the workers, exec/s the mean per
# worker, cov and ft the most any worker reached. Each worker's log is
# <build>/fuzz/<target>.long.<n>.log.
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
[ "$workers" -gt 1 ] && echo "($workers workers per target: executions summed, exec/s per worker)"
for name in $targets; do
    bin="$build/fuzz/$name"
    corpus="$build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=
    [ -d "$src/fuzz/seeds/$name" ] && seeds="$src/fuzz/seeds/$name"
    dict=
    [ -f "$src/fuzz/dicts/$name.dict" ] && dict="-dict=$src/fuzz/dicts/$name.dict"
    result=ok
    rm -f "$build/fuzz/$name".long.*.log "$build/fuzz/$name.long.log"
    if [ "$workers" -gt 1 ]; then
        # libFuzzer writes job n's output to fuzz-n.log in the working directory
        jobdir="$build/fuzz/$name.jobs"
        rm -rf "$jobdir"
        mkdir -p "$jobdir"
        # shellcheck disable=SC2086
        (cd "$jobdir" && "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -jobs="$workers" -workers="$workers" \
            -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds) >"$build/fuzz/$name.long.log" 2>&1 || result=FAILED
        i=0
        while [ $i -lt "$workers" ]; do
            mv "$jobdir/fuzz-$i.log" "$build/fuzz/$name.long.$i.log" 2>/dev/null || result=FAILED
            i=$((i + 1))
        done
        rmdir "$jobdir" 2>/dev/null || true
        logs=$(ls "$build/fuzz/$name".long.*.log 2>/dev/null || true)
    else
        # shellcheck disable=SC2086
        "$bin" $dict -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds >"$build/fuzz/$name.long.log" 2>&1 || result=FAILED
        logs="$build/fuzz/$name.long.log"
    fi
    runs=0 speeds=0 count=0 cov=0 ft=0
    for log in $logs; do
        # a worker that crashed, leaked or tripped a sanitizer says so
        if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|^artifact_prefix=|Test unit written to' "$log"; then
            result=FAILED
        fi
        # the final statistics give the executions; the last status line
        # ("#N ... cov: C ft: F ... exec/s: E") the rest
        last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        [ -n "$n" ] || n=$(printf '%s\n' "$last" | sed -n 's/^#\([0-9]*\).*/\1/p')
        e=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
        [ -n "$e" ] || e=$(printf '%s\n' "$last" | sed -n 's/.*exec\/s: \([0-9]*\).*/\1/p')
        c=$(printf '%s\n' "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
        f=$(printf '%s\n' "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
        runs=$((runs + ${n:-0}))
        speeds=$((speeds + ${e:-0}))
        count=$((count + 1))
        [ "${c:-0}" -gt "$cov" ] && cov=$c
        [ "${f:-0}" -gt "$ft" ] && ft=$f
    done
    speed=0
    [ "$count" -gt 0 ] && speed=$((speeds / count))
    [ "$result" = ok ] || status=1
    printf '%-18s %12s %10s %8s %8s  %s\n' "$name" "$runs" "$speed" "$cov" "$ft" "$result"
    [ "$result" = ok ] || echo "  see $logs $build/fuzz/$name.long.log"
done
exit $status
