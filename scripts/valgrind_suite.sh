#!/bin/sh
# Runs integration tests with every session under valgrind's memcheck and
# reports the sessions with memory errors or leaks (definitely or indirectly
# lost blocks). Sessions that ended by SIGKILL leave no summary and are
# counted apart. The tests themselves may fail on the slowdown; what counts
# here is the memcheck verdict.
# Usage: scripts/valgrind_suite.sh [build-dir] [ctest -R regex]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
regex=${2:-^integration\.}
command -v valgrind >/dev/null 2>&1 || { echo "valgrind_suite: valgrind not found" >&2; exit 1; }
logs="${KV_VALGRIND_LOGS:-$build/valgrind}"
rm -rf "$logs"
mkdir -p "$logs"
(cd "$build" && KV_VALGRIND_DIR="$logs" ctest -j4 -R "$regex" --output-on-failure >"$logs/ctest.out" 2>&1) || \
    echo "valgrind_suite: some tests failed under valgrind (see $logs/ctest.out)"

checked=0 killed=0 bad=0
for log in "$logs"/korvud.*.log; do
    [ -e "$log" ] || continue
    if ! grep -q "ERROR SUMMARY:" "$log"; then
        killed=$((killed + 1))
        continue
    fi
    checked=$((checked + 1))
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
    if [ "${errors:-0}" != 0 ]; then
        bad=$((bad + 1))
        echo "valgrind_suite: $log: $errors errors"
        grep -E "^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ bytes in)" "$log" | head -n 5
    fi
done
echo "valgrind_suite: $checked sessions checked, $bad with errors or leaks, $killed killed before their summary"
[ "$bad" = 0 ]
