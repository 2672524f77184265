#!/usr/bin/env bash
# Benchmark: builds korvud (release), installs the peer FTP server from
# Debian when missing, and prints side-by-side figures of both on loopback.
# A benchmark, not a test: it prints, it never passes or fails on speed.
# Options are handed to bench.py (--size-mib, --small, --entries, --rounds, --logins).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
"$here/scripts/deps.sh"
if ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ]; then
  echo "installing the peer server (vsftpd)"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq vsftpd >/dev/null
  # the package may start its own daemon on port 21; the benchmark runs its own copies
  $SUDO systemctl stop vsftpd 2>/dev/null || true
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" korvud kvstrings >/dev/null
exec python3 "$here/bench/bench.py" --build "$build" --peer "$(command -v vsftpd || echo /usr/sbin/vsftpd)" "$@"
