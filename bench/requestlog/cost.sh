#!/usr/bin/env bash
# Harness CPU per streamed piece with and without the per-request log, alternated
# in one run against the simulated engine with fixed 2 ms steps. The probe stalls
# once (6 s) so the harness sizes its points small; the 256-stream point then
# carries most of the pieces.
#
#   bench/requestlog/cost.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
b="${1:-build}"
rounds="${2:-3}"
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

. bench/common/cost_engine.sh
start_cost_engine "$b" "$work"

# The request numbers of the probe change with every run, so each run gets a
# fresh engine would be needed for the stall; instead the first run pays it and
# the later ones size their points from a fast probe, identically with and
# without the log.
one() {  # LABEL EXTRA_ARGS...
  local label=$1; shift
  /usr/bin/time -f "%U %S" -o "$work/time" "$b/gpu-corvel-bench" --job "$work/job.json" "$@" \
    >"$work/events" 2>/dev/null
  local pieces
  pieces=$(python3 -c '
import json,sys
n=0
for line in open(sys.argv[1]):
    e=json.loads(line)
    if e.get("event")=="result":
        n=sum(p["result"]["total_output_tokens"] for p in e["metrics"]["ladder"])
print(n)' "$work/events")
  read -r u s <"$work/time"
  python3 -c "import sys; u,s,n=float(sys.argv[1]),float(sys.argv[2]),int(sys.argv[3]); print(f'$label cpu_s={u+s:.2f} pieces={n} us_per_piece={(u+s)/n*1e6:.2f}')" "$u" "$s" "$pieces"
}
one warmup-run >/dev/null
for r in $(seq "$rounds"); do
  one "round $r without log"
  one "round $r with log   " --requests "$work/requests.jsonl"
done
