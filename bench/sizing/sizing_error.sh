#!/bin/bash
# How close replayed trace prompts come to their input_length as the engine
# counts them, and what exact sizing costs: a generated trace replayed by the
# whole program against the simulated engine, with and without its /tokenize,
# under its 4-byte rule and its words-and-punctuation rule.
#
# usage: bench/sizing/sizing_error.sh [BUILD_DIR] [LINES] [API]
set -euo pipefail
BUILD=${1:-build}
LINES=${2:-300}
API=${3:-completions}
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$BUILD" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"
"$BUILD/tools/tracegen/corvel-tracegen" --lines "$LINES" --rate 50 --input-median 800 --input-max 4000 \
  --output-median 8 --output-max 16 --block-tokens 64 --seed 5 --out trace.jsonl

run() {
  # The engine ends when this shell's sleep ends its standard input.
  rm -f sim.out
  ("$BUILD/sim/gpu-corvel-sim" --time-scale 0 --exit-on-stdin-eof "$@" >sim.out 2>/dev/null < <(sleep 600) &)
  for _ in $(seq 50); do [ -s sim.out ] && break; sleep 0.1; done
  local url
  url=$(sed 's/.*"url":"\([^"]*\)".*/\1/' sim.out)
  printf '{"baseUrl":"%s","model":"sim-model","profile":"balanced","workload":{"api":"%s"},"arrival":{"trace":{"path":"trace.jsonl","blockTokens":64,"speedup":100}}}\n' \
    "$url" "$API" >job.json
  local start end
  start=$(date +%s.%N)
  "$BUILD/gpu-corvel-bench" --job job.json --corpus-dir "$REPO/prompt-corpus/bench-v2" --requests req.jsonl \
    >events.jsonl 2>err.txt
  end=$(date +%s.%N)
  echo "== engine options: $*"
  grep -E '^\[bench\] (sized|sizing|the engine does not answer)' err.txt || true
  /usr/bin/python3 - <<'PY'
import json, statistics
off, rel = [], []
for l in open('req.jsonl'):
    j = json.loads(l)
    if j['phase'] != 'trace' or j['prompt_tokens'] is None:
        continue
    d = j['prompt_tokens'] - j['input_length']
    off.append(d)
    rel.append(100.0 * d / j['input_length'])
off.sort(); rel.sort()
print(f"  {len(off)} prompts, tokens over input_length: median {statistics.median(off):g}, "
      f"min {off[0]}, max {off[-1]}; relative median {statistics.median(rel):.1f} %, max {rel[-1]:.1f} %")
PY
  echo "  whole run $(echo "$end - $start" | bc) s"
}

run
run --no-tokenize
run --word-tokens
run --word-tokens --no-tokenize
