#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own: each
# folder of src/ may use only the folders below it (the order of KV_LAYERS in
# CMakeLists.txt, lowest first).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
layers=$(sed -n 's/^set(KV_LAYERS \(.*\))$/\1/p' "$here/CMakeLists.txt")
[ -n "$layers" ] || { echo "check_layers: no KV_LAYERS in CMakeLists.txt" >&2; exit 1; }
declare -A rank
i=0
for l in $layers; do rank[$l]=$i; i=$((i + 1)); done
bad=0
for dir in $layers; do
  [ -d "$here/src/$dir" ] || continue
  for f in "$here/src/$dir"/*.h "$here/src/$dir"/*.cpp; do
    [ -e "$f" ] || continue
    while IFS= read -r used; do
      [ -n "${rank[$used]+x}" ] || continue
      if [ "${rank[$used]}" -gt "${rank[$dir]}" ]; then
        echo "${f#$here/}: includes a header of $used/, which is above $dir/" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\)\/.*/\1/p' "$f" | sort -u)
  done
done
[ "$bad" = 0 ] && echo "layers: every include points down or sideways within its folder"
exit "$bad"
