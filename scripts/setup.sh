#!/usr/bin/env bash
# Installs every Debian package the project needs (only those missing), then
# configures and builds. Idempotent; runs as root on a fresh Debian 12 machine.
#
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libsimdjson-dev
  libpng-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev openssl python3 liburing-dev
  # Tests only: the report page in a real browser, a real gateway in front of the
  # simulated engine, stacks of a hung child, the Python reference client.
  chromium nginx-light gdb python3-aiohttp
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="${1:-build}"
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
# Two cores and heavy Beast translation units: two jobs keep memory in hand.
cmake --build "$build" -j "${CORVEL_JOBS:-2}"
