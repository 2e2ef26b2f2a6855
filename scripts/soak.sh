#!/usr/bin/env bash
# Soak: the harness runs serving jobs with up to 512 parallel streams against the
# simulated engine, which fails a small share of requests on purpose, back to
# back for MINUTES (default 30; a run is not cut, and none is started that
# would not end in the time left, judged by the previous run's length). Every 10 s the running harness's resident
# memory and open descriptors are read from /proc. At the end: the samples as a
# table, and per run whether every request of every point is accounted for
# (completed + failed = sent, from the point event lines). Figures and the
# command go to RELIABILITY.md. Not part of the test suite.
#
#   scripts/soak.sh [MINUTES] [BUILD_DIR]      (BUILD_DIR defaults to build)
# Exit status 1 when a run did not end with its result line or lost a request.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
build=${2:-build}
bench="$build/gpu-corvel-bench"
sim="$build/sim/gpu-corvel-sim"
[[ "$minutes" =~ ^[0-9]+$ ]] || { echo "usage: scripts/soak.sh [MINUTES] [BUILD_DIR]" >&2; exit 2; }
[ -x "$bench" ] && [ -x "$sim" ] || cmake --build "$build" --target gpu-corvel-bench gpu-corvel-sim

work=$(mktemp -d /tmp/corvel-soak-XXXXXX)
echo "soak: $minutes min, files in $work"

# Enough distinct prompts that a point of 512 streams is never cut short by the corpus.
python3 - "$work/balanced.jsonl" <<'EOF'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(4000):
        f.write(json.dumps({"prompt": f"Describe item {i} of the inventory in two short sentences."}) + "\n")
EOF

# A step costs more the more sequences run, so the points at hundreds of streams
# are the long ones; about 3 % of requests meet one of five faults.
coproc SIM { exec "$sim" --port 0 --exit-on-stdin-eof --threads 1 --max-running 1024 --kv-blocks 1000000 \
  --step-base-ms 2 --step-per-seq-ms 0.5 --prefill-ms-per-token 0 --jitter 0.2 \
  --fault http_error=503,64@share:0.01 --fault cut_after=3@share:0.005 --fault reset_head@share:0.005 \
  --fault bad_chunked@share:0.005 --fault no_done@share:0.005 2>"$work/sim.err"; }
read -r listening <&"${SIM[0]}"
url=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$listening")
cat >"$work/job.json" <<EOF
{"baseUrl": "$url", "model": "sim-model", "profile": "balanced", "objective": "serving", "maxParallel": 512}
EOF

samples="$work/samples.tsv"
printf 'elapsed_s\trun\trss_mb\tfds\n' >"$samples"
end=$((SECONDS + minutes * 60))
run=0
status=0
last=0  # how long the previous run took: a run is started only if one that long still fits
while ((SECONDS + last <= end)) && { ((run == 0)) || ((SECONDS < end)); }; do
  run=$((run + 1))
  started=$SECONDS
  "$bench" --job "$work/job.json" --corpus-dir "$work" >"$work/run$run.out" 2>"$work/run$run.err" &
  pid=$!
  # Sample every 10 s on the soak's own clock, while this run lives; a run is
  # not cut short when the time is up.
  while kill -0 "$pid" 2>/dev/null; do
    if [ -r "/proc/$pid/status" ]; then
      rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status" 2>/dev/null || true)
      fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
      [ -n "$rss" ] && printf '%d\t%d\t%s\t%d\n' "$SECONDS" "$run" "$rss" "$fds" >>"$samples"
    fi
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null && sleep 0.5; done
  done
  wait "$pid" || true
  last=$((SECONDS - started))
done
echo "soak: $run run(s) in $SECONDS s"
exec {SIM[1]}>&-
wait "$SIM_PID" 2>/dev/null || true

python3 - "$work" "$run" "$samples" <<'EOF' || status=1
import json, sys
work, runs, samples = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [l.rstrip("\n").split("\t") for l in open(samples)][1:]
print("\nSamples (every 10 s):")
print(f"{'elapsed':>8}  {'run':>3}  {'RSS MB':>7}  {'fds':>5}")
for e, r, rss, fds in rows:
    print(f"{int(e):>7}s  {int(r):>3}  {float(rss):>7.1f}  {int(fds):>5}")
bad = False
print("\nRuns:")
print(f"{'run':>3}  {'points':>6}  {'sent':>7}  {'completed':>9}  {'failed':>6}  {'accounted':>9}  result  "
      f"{'RSS MB min..max':>15}  {'fds max':>7}")
for k in range(1, runs + 1):
    points, sent, done, failed, ok, result = 0, 0, 0, 0, True, False
    for line in open(f"{work}/run{k}.out"):
        e = json.loads(line)
        if e.get("event") == "result":
            result = True
        if e.get("event") != "point":
            continue
        points += 1
        s = e["summary"]
        c = int(s.get("completed") or 0)
        f = sum(int(v) for v in (s.get("failure_counts") or {}).values())
        sent += e["num_prompts"]
        done += c
        failed += f
        ok = ok and c + f == e["num_prompts"]
    mine = [r for r in rows if int(r[1]) == k]
    rss = [float(r[2]) for r in mine] or [0.0]
    fds = [int(r[3]) for r in mine] or [0]
    print(f"{k:>3}  {points:>6}  {sent:>7}  {done:>9}  {failed:>6}  {'yes' if ok else 'NO':>9}  "
          f"{'yes' if result else 'NO':>6}  {min(rss):>7.1f}..{max(rss):<7.1f}  {max(fds):>7}")
    bad = bad or not ok or not result
sys.exit(1 if bad else 0)
EOF
echo "soak files: $work"
exit $status
