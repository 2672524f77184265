#!/usr/bin/env bash
# Installs the Debian packages korvud needs to build, test and run, when missing.
set -euo pipefail
need=()
for p in cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcrypt-dev libgtest-dev libgmock-dev \
         python3 curl lftp rclone openssl systemd procps busybox-static strace; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ "${KV_WITH_FUZZ:-1}" = 1 ]; then
  for p in clang libclang-rt-dev; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
