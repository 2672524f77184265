#!/bin/sh
# Builds the fuzz targets with clang in their own build directory and runs
# each one for a short while, starting from fuzz/seeds/<target>/ when there
# is one. Without clang++ there is nothing to do.
# Usage: fuzz/run_short.sh [build-dir] [seconds-per-target]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-fuzz}
secs=${2:-20}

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
cmake --build "$build" --parallel --target $targets

status=0
for target in "$src"/fuzz/*_fuzz.cpp; do
    name=$(basename "$target" .cpp)
    bin="$build/fuzz/$name"
    corpus="$build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=
    [ -d "$src/fuzz/seeds/$name" ] && seeds="$src/fuzz/seeds/$name"
    echo "run_short: $name for ${secs}s"
    # shellcheck disable=SC2086
    if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
            -artifact_prefix="$build/fuzz/$name-" "$corpus" $seeds >"$build/fuzz/$name.log" 2>&1; then
        echo "run_short: $name FAILED (see $build/fuzz/$name.log)"
        tail -n 40 "$build/fuzz/$name.log"
        status=1
    fi
done
exit $status
