#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need, from Debian 12
# packages only. Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build pkg-config make
  libboost1.81-dev libssl-dev openssl libnghttp2-dev zlib1g-dev libidn2-dev
  libgtest-dev googletest
  python3 python3-pytest python3-h2 python3-cryptography
  curl openssl tinyproxy microsocks stunnel4 nghttp2-server nghttp2-client
  g++-mingw-w64-x86-64
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
