#!/usr/bin/env bash
# Builds korvud and runs every test (unit, integration, interop; short fuzz runs when clang is present).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/check_layers.sh"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_FUZZ=OFF >/dev/null
ninja -C "$build"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
# a build without tests must not pass as a green run
count=$(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p')
if [ "${count:-0}" -eq 0 ]; then echo "no tests found in $build" >&2; exit 1; fi
(cd "$build" && ctest --output-on-failure -j "$jobs")
if command -v clang++ >/dev/null 2>&1 && [ -x "$here/fuzz/run_short.sh" ]; then
  "$here/fuzz/run_short.sh"
fi
