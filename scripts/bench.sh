#!/usr/bin/env bash
# Builds (optimised) and runs every benchmark; figures go to BENCHMARKS.md by hand.
#   scripts/bench.sh [benchmark-name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build-bench -DCMAKE_BUILD_TYPE=Release -DCORVEL_BENCH=ON
for b in build-bench/bench/*/*_bench; do
  [ -x "$b" ] || continue
  if [ -n "${1:-}" ] && [[ "$b" != *"$1"* ]]; then continue; fi
  echo "== $b"
  "$b"
done
