#!/usr/bin/env bash
# What scraping the engine's gauges costs the measurement: harness CPU per
# streamed piece, and the 256-stream point's TTFT and inter-token gap
# percentiles, with and without --server-metrics, alternated in one run
# against the simulated engine with fixed 2 ms steps (so every gap should read
# 2 ms, and anything the harness adds shows in the p99). The probe stalls once
# (6 s) so the harness sizes its points small; the 256-stream point then
# carries most of the pieces. INTERVAL_MS sets the scrape interval (default
# 1000, the harness's own; 100 is the fastest it allows).
#
#   bench/servermetrics/cost.sh [BUILD_DIR] [ROUNDS] [INTERVAL_MS]
set -euo pipefail
cd "$(dirname "$0")/../.."
b="${1:-build}"
rounds="${2:-3}"
interval="${3:-1000}"
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

. bench/common/cost_engine.sh
start_cost_engine "$b" "$work"

one() {  # LABEL EXTRA_ARGS...
  local label=$1; shift
  CORVEL_SERVER_METRICS_MS="$interval" /usr/bin/time -f "%U %S" -o "$work/time" "$b/gpu-corvel-bench" \
    --job "$work/job.json" "$@" >"$work/events" 2>/dev/null
  read -r u s <"$work/time"
  python3 - "$work/events" "$u" "$s" "$label" "$work/metrics.jsonl" <<'PY'
import json, os, sys
events, u, s, label, metrics = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
pieces, top = 0, None
for line in open(events):
    e = json.loads(line)
    if e.get("event") == "result":
        for p in e["metrics"]["ladder"]:
            pieces += p["result"]["total_output_tokens"]
            if p["concurrency"] == 256:
                top = p["result"]
scrapes = sum(1 for _ in open(metrics)) if "without" not in label and os.path.exists(metrics) else 0
f = lambda k: top[k] if top and top.get(k) is not None else float("nan")
print(f"{label} cpu_s={u+s:.2f} pieces={pieces} us_per_piece={(u+s)/pieces*1e6:.2f} "
      f"c256: ttft_p50={f('median_ttft_ms'):.2f} ttft_p99={f('p99_ttft_ms'):.2f} "
      f"itl_p50={f('median_itl_ms'):.3f} itl_p99={f('p99_itl_ms'):.3f} scrapes={scrapes}")
PY
}
one warmup-run >/dev/null
for r in $(seq "$rounds"); do
  rm -f "$work/metrics.jsonl"
  one "round $r without scraping"
  one "round $r with scraping   " --server-metrics "$work/metrics.jsonl"
done
