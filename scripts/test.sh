#!/usr/bin/env bash
# Builds korvud and runs every test (unit, integration, interop; short fuzz runs when clang is present).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
build="$here/build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
(cd "$build" && ctest --output-on-failure -j "$jobs")
if command -v clang++ >/dev/null 2>&1 && [ -x "$here/fuzz/run_short.sh" ]; then
  "$here/fuzz/run_short.sh"
fi
