#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then
# configures and builds. Idempotent; runs as root on a fresh Debian 12 machine.
#
#   scripts/setup.sh [build-dir] [extra cmake args...]          everything: programs, tests, benchmarks
#   scripts/setup.sh --demo [build-dir] [extra cmake args...]   only the programs the demo runs
#
# Extra CMake arguments are applied to an existing build folder too.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
fi

# What the harness, the simulated engine and the report program need to build.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libsimdjson-dev zlib1g-dev
)
if ((!demo)); then
  packages+=(
    # Tests, benchmarks, fuzzing and sanitizers.
    libpng-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev openssl python3 liburing-dev
    # Tests only: the report page in a real browser, a real gateway in front of the
    # simulated engine, stacks of a hung child, the Python reference client.
    chromium nginx-light gdb python3-aiohttp
    # Tests only: the HTTP stacks real engines serve on (tests/stacks).
    python3-fastapi python3-uvicorn nodejs
  )
fi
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
# Configure a new folder; reconfigure an existing one when arguments are given,
# or when it was configured before GoogleTest was installed (after a demo).
if [ ! -f "$build/build.ninja" ] || (($#)) ||
   { ((!demo)) && grep -q 'GTest_DIR-NOTFOUND' "$build/CMakeCache.txt" 2>/dev/null; }; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
# Two cores and heavy Beast translation units: two jobs keep memory in hand.
if ((demo)); then
  cmake --build "$build" -j "${CORVEL_JOBS:-2}" --target gpu-corvel-bench gpu-corvel-sim gpu-corvel-report
else
  cmake --build "$build" -j "${CORVEL_JOBS:-2}"
fi
