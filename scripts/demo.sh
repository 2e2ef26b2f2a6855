#!/usr/bin/env bash
# The main job, end to end: installs what is missing for the programs it runs,
# builds only the harness, the simulated engine and the report program (the
# tests are left to scripts/test.sh), starts the simulated engine on a free
# loopback port with the options in examples/demo-engine.args (a GPU serving a
# small model, with a prefix cache), runs examples/demo-job.json against it with
# the bundled corpus while the terminal shows the harness's live view, stops the
# engine, and ends with the report and the path of its page of plots. The event
# lines go to their file, not the terminal: they, the per-request log, the
# engine's scraped gauges and the page stay in demo-out/ (or $CORVEL_DEMO_OUT).
#
# The job is a `serving` run of the prefill_heavy profile: 16 output tokens per
# request and 200 prompts in its corpus keep each point to seconds at
# millisecond inter-token gaps. The balanced profile's 256-token answers would
# take over a minute for the concurrency-1 point alone at those gaps.
#
#   scripts/demo.sh [job.json]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo "${CORVEL_BUILD_DIR:-build}"
job_template="${1:-examples/demo-job.json}"

work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null; rm -rf "$work"' EXIT

# The engine runs until its standard input closes, so it never outlives this script.
read -ra engine_args <<<"$(sed 's/#.*//' examples/demo-engine.args | tr '\n' ' ')"
mkfifo "$work/engine-in"
"${CORVEL_BUILD_DIR:-build}"/sim/gpu-corvel-sim --port 0 --exit-on-stdin-eof "${engine_args[@]}" \
  <"$work/engine-in" >"$work/engine-out" 2>"$work/engine-err" &
exec 3>"$work/engine-in"
for _ in $(seq 50); do [ -s "$work/engine-out" ] && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/engine-out" | head -n1)
[ -n "$url" ] || { echo "simulated engine did not start:" >&2; cat "$work/engine-err" >&2; exit 1; }
echo "[demo] simulated engine at $url" >&2

sed "s|\"baseUrl\": *\"[^\"]*\"|\"baseUrl\": \"$url\"|" "$job_template" >"$work/job.json"
out="${CORVEL_DEMO_OUT:-demo-out}"
mkdir -p "$out"
echo "[demo] running $job_template (its event lines go to $out/events.jsonl)" >&2
status=0
"${CORVEL_BUILD_DIR:-build}"/gpu-corvel-bench --job "$work/job.json" --requests "$out/requests.jsonl" \
  --server-metrics "$out/server-metrics.jsonl" >"$out/events.jsonl" || status=$?
echo "[demo] harness exit status $status" >&2
echo >&2
"${CORVEL_BUILD_DIR:-build}"/gpu-corvel-report "$out/events.jsonl" --requests "$out/requests.jsonl" \
  --server-metrics "$out/server-metrics.jsonl" --html "$out/report.html" || status=$?
echo "[demo] open $(cd "$out" && pwd)/report.html in a browser for the plots" >&2
exit $status
