#!/usr/bin/env bash
# The connect cost a harness pays inside TTFT when it gives up a connection
# after every answer: two harness builds, alternated round by round, each a
# throughput run to MAX_PARALLEL against the same engine that writes a
# stream's chunked terminator in a write of its own (the simulated engine with
# --end-apart and fixed steps, or the uvicorn app of tests/stacks).
#
#   bench/generator/connect_cost.sh [--rounds N] [--max-parallel N] [--engine sim|uvicorn|uvicorn-nagle]
#       --sim build/sim/gpu-corvel-sim  NAME=HARNESS [NAME=HARNESS ...]
#
# Prints, per round and harness, each ladder point's mean and median TTFT and,
# against uvicorn, the connections the engine took from the harness.
# uvicorn-nagle: the app with Nagle's algorithm left on (uvicorn on Debian's
# plain asyncio loop), whose small writes wait for delayed ACKs.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=3 max_parallel=4 engine=sim sim="" harnesses=()
while (($#)); do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --max-parallel) max_parallel=$2; shift 2 ;;
    --engine) engine=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    *=*) harnesses+=("$1"); shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
((${#harnesses[@]})) || { echo "give at least one NAME=HARNESS" >&2; exit 2; }
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT
for i in $(seq 0 19); do echo "{\"prompt\":\"Tell a short story about bridge number $i.\"}"; done >"$work/balanced.jsonl"

# The engine ends when this script does (its standard input closes).
mkfifo "$work/in"
if [ "$engine" = sim ]; then
  [ -n "$sim" ] || { echo "--sim is needed with --engine sim" >&2; exit 2; }
  "$sim" --exit-on-stdin-eof --end-apart --step-base-ms 1 --step-per-seq-ms 0 --jitter 0 \
    --prefill-ms-per-token 0 <"$work/in" >"$work/engine.out" 2>/dev/null &
else
  nagle=()
  [ "$engine" = uvicorn-nagle ] && nagle=(--nagle)
  /usr/bin/python3 tests/stacks/uvicorn_app.py --gap-ms 0.5 "${nagle[@]}" <"$work/in" >"$work/engine.out" 2>/dev/null &
fi
exec 3>"$work/in"
for _ in $(seq 100); do grep -q 'http://' "$work/engine.out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*' "$work/engine.out" | head -1)
port=${url##*:}
echo "engine: $engine at $url"

connections() {
  [ "$engine" != sim ] || { echo "-"; return; }
  /usr/bin/python3 -c "import json,urllib.request;print(json.load(urllib.request.urlopen('$url/stats'))['connections'])"
}

for r in $(seq "$rounds"); do
  for h in "${harnesses[@]}"; do
    name=${h%%=*} bin=${h#*=}
    printf '{"baseUrl":"%s","model":"sim-model","profile":"balanced","objective":"throughput","maxParallel":%d}' \
      "$url" "$max_parallel" >"$work/job.json"
    before=$(connections)
    "$bin" --job "$work/job.json" --corpus-dir "$work" >"$work/out.jsonl" 2>/dev/null || true
    after=$(connections)
    opened="-"
    [ "$before" = "-" ] || opened=$((after - before))
    /usr/bin/python3 - "$work/out.jsonl" "$r" "$name" "$opened" <<'EOF'
import json, sys
path, rnd, name, opened = sys.argv[1:]
for line in open(path):
    e = json.loads(line)
    if e.get("event") != "result":
        continue
    for p in e["metrics"]["ladder"]:
        res = p["result"]
        print(f"round {rnd} {name:>8} c={p['concurrency']:<3} requests={res['completed']:<4} "
              f"ttft mean={res['mean_ttft_ms']:.3f} median={res['median_ttft_ms']:.3f} ms  connections={opened}")
EOF
  done
done
