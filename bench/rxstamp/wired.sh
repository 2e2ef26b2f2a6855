#!/usr/bin/env bash
# The receive stamp as the harness uses it, before against after, alternated
# round by round with engine and harness on the same CPUs:
#   point   generator_point_bench at 16, 256 and 1,024 streams (20 ms steps):
#           TTFT excess and gap error against the engine's own write instants,
#           reading lateness, lag, CPU per piece
#   suite   one throughput job (maxParallel 64, 20 ms steps) per binary: the
#           ladder points' median and p99 TTFT and ITL from standard output,
#           and any distortion line from standard error
# BEFORE and AFTER are build directories configured with -DCORVEL_BENCH=ON.
#
#   bench/rxstamp/wired.sh point|suite BEFORE AFTER [--rounds N] [--cpus 8,9]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 3 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2; }
mode=$1 before=$2 after=$3
shift 3
rounds=3
cpus=8,9
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
sim=$after/sim/gpu-corvel-sim
tmp=$(mktemp -d /tmp/corvel-wired-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
echo "# engine and harness on CPUs $cpus; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  if [ "$mode" = point ]; then
    for cfg in "16 64 128 20" "256 1024 128 20" "1024 2048 64 20"; do
      for lab in before after; do
        dir=$before; [ $lab = after ] && dir=$after
        echo "== round=$r label=$lab streams,prompts,tokens,gap=$cfg"
        (cd "$repo" && taskset -c "$cpus" "$dir/bench/generator/generator_point_bench" "$sim" $cfg 2>&1 |
           grep -E "cpu_us|ttft_excess|gap_abs|stamped|lag_p|failed")
      done
    done
  else
    for lab in before after; do
      dir=$before; [ $lab = after ] && dir=$after
      /usr/bin/python3 - "$lab" "$r" "$dir/gpu-corvel-bench" "$sim" "$cpus" "$tmp" "$repo" <<'PY'
import json, subprocess, sys
lab, rnd, binary, sim, cpus, tmp, repo = sys.argv[1:]
pin = ["taskset", "-c", cpus]
eng = subprocess.Popen(pin + [sim, "--port", "0", "--max-running", "64", "--step-base-ms", "20", "--step-per-seq-ms",
                              "0", "--prefill-ms-per-token", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
try:
    url = json.loads(eng.stdout.readline())["url"]
    job = tmp + "/job.json"
    json.dump({"baseUrl": url, "model": "sim-model", "profile": "balanced", "objective": "throughput",
               "maxParallel": 64}, open(job, "w"))
    run = subprocess.run(pin + [binary, "--job", job], cwd=repo, capture_output=True, text=True)
finally:
    eng.terminate()
    eng.wait()
for line in run.stdout.splitlines():
    e = json.loads(line)
    if e.get("event") != "result":
        continue
    for p in e["metrics"]["ladder"]:
        m = p["result"]
        print(json.dumps({"label": lab, "round": int(rnd), "concurrency": p["concurrency"],
                          **{k: round(m[k], 3) for k in ("median_ttft_ms", "p99_ttft_ms", "median_itl_ms",
                                                         "p99_itl_ms", "median_e2el_ms")}}))
for line in run.stderr.splitlines():
    if ": harness " in line or ": bursty" in line:
        print("  ", lab, line)
PY
    done
  fi
done
