#!/usr/bin/env bash
# Replays a generated trace against the simulated engine (fixed 20 ms steps)
# with the whole program and prints the send lag the rate point recorded and,
# from the engine's ground-truth log, how late each request arrived against
# timestamp / speedup.
#   bench/trace/replay.sh BUILD_DIR [RATE] [LINES] [SPEEDUP]     (defaults 200, 4000, 1)
set -euo pipefail
b=$1 rate=${2:-200} lines=${3:-4000} speedup=${4:-1}
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# The trace's own rate is RATE / SPEEDUP, so the replay sends at RATE.
trace_rate=$(python3 -c "print($rate / $speedup)")
"$b/tools/tracegen/corvel-tracegen" --lines "$lines" --rate "$trace_rate" --input-median 64 --input-max 256 \
  --output-median 16 --output-max 16 --block-tokens 16 --seed 5 --out "$tmp/trace.jsonl"
port=18957
"$b/sim/gpu-corvel-sim" --port "$port" --step-base-ms 20 --step-per-seq-ms 0 --max-running 4096 \
  --kv-blocks 1000000 --ground-truth "$tmp/truth.jsonl" > "$tmp/sim.out" 2>&1 &
sim=$!
sleep 0.5
cat > "$tmp/job.json" <<JOB
{"baseUrl":"http://127.0.0.1:$port","model":"sim-model","profile":"balanced",
 "arrival":{"trace":{"path":"trace.jsonl","speedup":$speedup,"blockTokens":16}}}
JOB
"$b/gpu-corvel-bench" --job "$tmp/job.json" --corpus-dir "$repo/prompt-corpus/bench-v2" \
  --requests "$tmp/requests.jsonl" > "$tmp/events.jsonl" 2> "$tmp/err.txt" || { cat "$tmp/err.txt"; exit 1; }
python3 - "$tmp" <<'PY'
import json, sys
d = sys.argv[1]
point = [json.loads(l) for l in open(d + "/events.jsonl") if '"rate_point"' in l][0]
s = point["summary"]
print("replayed %d lines over %.1f s at speedup %s: target %.1f requests/s, achieved %.1f" %
      (point["trace_lines"], point["trace_span_s"], point["speedup"], s["target_rate"], s["achieved_rate"]))
print("send_lag_ms p50 %.4f  p99 %.4f   completed %d" % (s["send_lag_ms"]["p50"], s["send_lag_ms"]["p99"], s["completed"]))
reqs = [json.loads(l) for l in open(d + "/requests.jsonl")]
trace = [r for r in reqs if r["phase"] == "trace"]
arrivals = sorted(json.loads(l)["arrival_ns"] for l in open(d + "/truth.jsonl"))[-len(trace):]
# The engine's clock and the harness's differ by the first request's lag only.
t0 = arrivals[0] / 1e9 - trace[0]["sent_s"]
late = sorted((a / 1e9 - t0 - r["intended_s"]) * 1000 for a, r in zip(arrivals, trace))
q = lambda p: late[min(len(late) - 1, int(p / 100 * len(late)))]
print("engine-side arrival after timestamp / speedup: p50 %.3f ms  p99 %.3f ms  max %.3f ms" % (q(50), q(99), late[-1]))
PY
