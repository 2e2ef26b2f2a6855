#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (unit and end-to-end tests).
#
#   scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cd build
ctest --output-on-failure -j 2 --timeout 300
