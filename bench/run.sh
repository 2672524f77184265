#!/usr/bin/env bash
# Benchmark: builds korvud (release), installs the two peer FTP servers from
# Debian when missing (vsftpd installed, pure-ftpd unpacked beside it: the two
# packages conflict) and prints side-by-side figures of all three on loopback,
# each started per connection by systemd-socket-activate --inetd.
# A benchmark, not a test: it prints, it never passes or fails on speed.
# Options are handed to bench.py (--size-mib, --small, --entries, --rounds,
# --logins, --sessions, --accounts, --only ...).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
peers="$build/peers"
"$here/scripts/deps.sh"
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
need_update=1
apt_update() { if [ $need_update = 1 ]; then $SUDO apt-get update -qq; need_update=0; fi; }
if [ ! -x /usr/sbin/vsftpd ]; then
  echo "installing the peer server vsftpd"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq vsftpd >/dev/null
  # the package may start its own daemon on port 21; the benchmark runs its own copies
  $SUDO systemctl stop vsftpd 2>/dev/null || true
  $SUDO systemctl disable vsftpd 2>/dev/null || true
fi
if ! command -v systemd-socket-activate >/dev/null 2>&1; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq systemd >/dev/null
fi
if [ ! -x "$peers/usr/sbin/pure-ftpd" ]; then
  echo "unpacking the peer server pure-ftpd"
  apt_update
  mkdir -p "$peers/debs"
  (cd "$peers/debs" && apt-get download pure-ftpd >/dev/null 2>&1)
  for d in "$peers"/debs/*.deb; do dpkg-deb -x "$d" "$peers"; done
fi
if ldd "$peers/usr/sbin/pure-ftpd" | grep -q "not found"; then
  echo "pure-ftpd lacks libraries:"; ldd "$peers/usr/sbin/pure-ftpd" | grep "not found"; exit 1
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" korvud kvstrings >/dev/null
exec python3 "$here/bench/bench.py" --build "$build" --vsftpd /usr/sbin/vsftpd \
  --pure-ftpd "$peers/usr/sbin/pure-ftpd" "$@"
