#!/usr/bin/env bash
# Installs the Debian packages korvud needs to build, test and run, when missing.
set -euo pipefail
need=()
for p in cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcrypt-dev libgtest-dev libgmock-dev \
         python3 curl lftp rclone wget ncftp tnftp openssl systemd procps busybox-static strace; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
# The Debian package (cpack -G DEB) takes its dependencies from dpkg-shlibdeps.
dpkg -s dpkg-dev >/dev/null 2>&1 || need+=(dpkg-dev)
if [ "${KV_WITH_FUZZ:-1}" = 1 ]; then
  for p in clang libclang-rt-dev; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The Node FTP client of the interop matrix, only where Node is already there.
if command -v npm >/dev/null 2>&1 && [ ! -d "${KV_NPM_DIR:=$(cd "$(dirname "$0")/.." && pwd)/build/npm}/node_modules/basic-ftp" ]; then
  timeout 120 npm install --silent --no-audit --no-fund --prefix "$KV_NPM_DIR" basic-ftp@5 >/dev/null 2>&1 ||
    echo "basic-ftp not installed: the Node rows of the interop matrix will be skipped" >&2
fi
