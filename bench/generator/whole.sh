#!/usr/bin/env bash
# The whole harness process beside the floor and the Rust client on the same
# points: a throughput run (ceiling 256 streams, distortion watch and live view
# on, warm-up and probe included) against the simulated engine with fixed 20 ms
# steps, then the floor and the Rust client at each of the run's ladder points
# (same concurrency, requests and pieces per request). CPU per streamed piece,
# rounds alternated.
#
#   bench/generator/whole.sh [--build DIR] [--rounds N] [--rust BIN] [--no-floor]
#                            [--harness NAME=BIN[@VAR=VALUE]]...
#
# Each --harness adds a harness binary to every round (one before/after pair
# alternated in one run: --harness before=OLD --harness after=NEW); @VAR=VALUE
# runs it with that variable set (say @CORVEL_IO_THREADS=1). Without one, the
# harness is DIR/gpu-corvel-bench. Ratios are taken within a round, against
# the first harness of the round for the floor and Rust client.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build-bench
rounds=2
rust=${CORVEL_RUST_CLIENT:-}
refs=${CORVEL_REF_CLIENTS:-$repo/../shared/bench}
# A git worktree sits one folder deeper than the main checkout.
[ -d "$refs" ] || refs=$repo/../../shared/bench
floor=1
harnesses=()
usage="usage: $0 [--build DIR] [--rounds N] [--rust BIN] [--no-floor] [--harness NAME=BIN[@VAR=VALUE]]..."
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --rust) rust=$2; shift 2 ;;
    --no-floor) floor=; shift ;;
    --harness) harnesses+=("$2"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ ${#harnesses[@]} -gt 0 ] || harnesses=("harness=$build/gpu-corvel-bench")
cd "$repo"  # the harness finds its corpus from the checkout
. "$repo/bench/common/scratch.sh"
scratch_dir whole
work=$scratch
gcc -O2 -o "$work/floor_client" "$refs/floor_client.c"

"$build/sim/gpu-corvel-sim" --port 0 --max-running 4096 --kv-blocks 1000000 --step-base-ms 20 \
  --step-per-seq-ms 0 --prefill-ms-per-token 0 >"$work/engine-out" 2>/dev/null &
engine_pid=$!
for _ in $(seq 50); do [ -s "$work/engine-out" ] && break; sleep 0.1; done
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/engine-out" | head -n1)
port=${url##*:}
printf '{"baseUrl":"%s","model":"sim-model","profile":"balanced","objective":"throughput","maxParallel":256}\n' \
  "$url" >"$work/job.json"

cpu_of() {  # COMMAND...: user+system seconds of the command, its output kept in $work/out
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >"$work/out" 2>"$work/err"
  awk '{print $1 + $2}' "$work/time"
}
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$work/out" "$1"; }

echo "# load: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$rounds"); do
  line="round $r:"
  first_us=; names=(); uss=()
  for h in "${harnesses[@]}"; do
    name=${h%%=*}; entry=${h#*=}; bin=${entry%%@*}; env_set=()
    [ "$entry" != "$bin" ] && env_set=("${entry#*@}")
    harness_cpu=$(cpu_of env "${env_set[@]}" "$bin" --job "$work/job.json")
    # concurrency, requests and pieces of each ladder point
    python3 - "$work/out" >"$work/points-$name" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "result":
        for p in e["metrics"]["ladder"]:
            n, t = p["result"]["completed"], p["result"]["total_output_tokens"]
            print(p["concurrency"], n, t // max(n, 1), t)
PY
    pieces=$(awk '{s += $4} END {print s}' "$work/points-$name")
    us=$(python3 -c "print($harness_cpu/$pieces*1e6)")
    names+=("$name"); uss+=("$us")
    line="$line $name $(python3 -c "print(f'{$us:.2f}')") us/piece ($pieces pieces),"
    if [ -z "$first_us" ]; then first_us=$us; cp "$work/points-$name" "$work/points"; first_name=$name
    else line="$line $name/$first_name $(python3 -c "print(f'{$us/$first_us:.3f}')"),"; fi
  done
  h_us=$first_us
  for client in floor rust; do
    [ $client = floor ] && [ -z "$floor" ] && continue
    [ $client = rust ] && [ -z "$rust" ] && continue
    total=0; n=0
    while read -r c reqs per _; do
      if [ $client = floor ]; then
        cpu_of "$work/floor_client" 127.0.0.1 "$port" "$c" "$reqs" "$per" >/dev/null
      else
        cpu_of "$rust" "$url" "$c" "$reqs" "$per" >/dev/null
      fi
      total=$(python3 -c "print($total + $(field cpu_s))")
      n=$((n + $(field pieces)))
    done <"$work/points"
    c_us=$(python3 -c "print($total/$n*1e6)")
    line="$line $client $(python3 -c "print(f'{$c_us:.2f}')") us/piece,"
    if [ $client = floor ]; then line="$line $first_name/floor $(python3 -c "print(f'{$h_us/$c_us:.2f}')"),"
    else
      for i in "${!names[@]}"; do line="$line rust/${names[$i]} $(python3 -c "print(f'{$c_us/${uss[$i]}:.2f}')"),"; done
    fi
  done
  echo "${line%,}"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
