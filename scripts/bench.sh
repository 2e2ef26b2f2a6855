#!/usr/bin/env bash
# Builds (optimised) and runs the benchmarks; figures are recorded in BENCHMARKS.md.
#   scripts/bench.sh [corpus|sim|scan|point|compare|https|report|openloop|workload|trace]...   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
b=build-bench
scripts/setup.sh "$b" -DCMAKE_BUILD_TYPE=Release -DCORVEL_BENCH=ON
# want NAME [SELECTED...]: true when nothing was selected or NAME was.
want() { local name=$1; shift; [ $# -eq 0 ] || [[ " $* " == *" $name "* ]]; }
sel=("$@")
run() { echo "== $*"; "$@"; }
if want corpus "${sel[@]}"; then run "$b/bench/corpus/corpus_bench"; fi
if want sim "${sel[@]}"; then run "$b/bench/sim/sim_stream_bench" --streams 1024 --tokens 256 --seconds 5; fi
if want scan "${sel[@]}"; then run "$b/bench/generator/generator_scan_bench" --benchmark_min_time=1; fi
if want point "${sel[@]}"; then
  # SIM CONCURRENCY NUM_PROMPTS MAX_TOKENS GAP_MS
  run "$b/bench/generator/generator_point_bench" "$b/sim/gpu-corvel-sim" 256 1024 128 20
  run "$b/bench/generator/generator_point_bench" "$b/sim/gpu-corvel-sim" 1024 2048 64 20
fi
if want compare "${sel[@]}"; then
  # Harness CPU per piece beside the floor and Python clients, alternated in one run.
  if [ -e "${CORVEL_REF_CLIENTS:-../shared/bench}/floor_client.c" ]; then
    run bench/generator/compare.sh --build "$b"
  else
    echo "== compare skipped: no reference clients in ${CORVEL_REF_CLIENTS:-../shared/bench}"
  fi
fi
if want https "${sel[@]}"; then
  # Harness CPU per piece over https, the simulated engine serving TLS.
  run bench/generator/https_cpu.sh --build "$b" --rounds 5
fi
if want report "${sel[@]}"; then run "$b/bench/report/report_bench" --benchmark_min_time=2; fi
if want workload "${sel[@]}"; then run "$b/bench/workload/workload_bench" --benchmark_min_time=1; fi
if want openloop "${sel[@]}"; then
  # SIM RATE REQUESTS_PER_DISTRIBUTION BACKGROUND_STREAMS
  run "$b/bench/openloop/openloop_bench" "$b/sim/gpu-corvel-sim" 200 1000 256
fi
if want trace "${sel[@]}"; then
  # CORPUS_DIR LINES WINDOW, then BUILD RATE LINES SPEEDUP
  run "$b/bench/trace/trace_bench" prompt-corpus/bench-v2 1000000 1000
  run bench/trace/replay.sh "$b" 200 4000 2
fi
