#!/usr/bin/env bash
# The harness beside the load generators serving teams use, against the
# simulated engine and its ground-truth log, in one alternated run.
#
# Installs AIPerf, guidellm, inference-perf and vLLM (for `vllm bench serve`)
# into throw-away virtual environments under a temporary folder, builds the
# floor client and takes the Rust client if given, then alternates rounds of:
# every client at each stream count (closed loop, 50 pieces per request, twice
# as many requests as streams; a fresh engine with fixed 20 ms steps and its own
# ground-truth log for each run), and, with --rates, every client that has an
# open loop at each rate (constant schedule, 16-piece requests, 3 s). Prints
# the table; removes the environments unless --venvs DIR was given.
#
# CPU per piece: user+system CPU of the client's whole process tree (sampled
# every 20 ms from /proc) over the engine's streaming window, from its first
# arrival to its last piece, divided by the pieces the engine wrote; the point
# benchmark (the harness) reports its own over the point. Memory: the peak of
# the tree's proportional set size (Pss) while it runs.
#
#   bench/peers/peers.sh [--build DIR] [--rounds N] [--streams "32 256 1024"]
#                        [--rates "1000 4000 12000"] [--venvs DIR] [--rust BIN]
#                        [--peers "aiperf guidellm inference-perf vllm"]
#                        [--engine-cpu 0] [--client-cpus 1,2]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build-bench
rounds=2
streams="32 256 1024"
rates=""
venvs=""
rust=${CORVEL_RUST_CLIENT:-}
refs=${CORVEL_REF_CLIENTS:-$repo/../shared/bench}
peers="aiperf guidellm inference-perf vllm"
engine_cpu=0
client_cpus=1,2
tokenizer=openai-community/gpt2
# An interpreter the peers support (3.10 or later) that can make virtual environments.
python=${CORVEL_PEERS_PYTHON:-}
if [ -z "$python" ]; then
  for p in python3.12 python3.13 python3.11 python3.10 python3 /usr/bin/python3; do
    if "$p" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then python=$p; break; fi
  done
fi
[ -n "$python" ] || { echo "no Python 3.10 or later with venv found (CORVEL_PEERS_PYTHON=...)" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --venvs) venvs=$2; shift 2 ;;
    --rust) rust=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --engine-cpu) engine_cpu=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
sim=$build/sim/gpu-corvel-sim
point=$build/bench/generator/generator_point_bench
openloop=$build/bench/openloop/openloop_bench
score=$here/score.py
for f in "$sim" "$point" "$refs/floor_client.c"; do [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }; done

. "$repo/bench/common/scratch.sh"
scratch_dir peers
tmp=$scratch
keep_venvs=1
if [ -z "$venvs" ]; then venvs=$tmp/venvs; keep_venvs=0; fi
gcc -O2 -o "$tmp/floor_client" "$refs/floor_client.c"
# The point and open-loop benchmarks start their own engine, pinned through a wrapper.
printf '#!/bin/sh\nexec taskset -c %s %q "$@"\n' "$engine_cpu" "$sim" >"$tmp/sim-pinned"
chmod +x "$tmp/sim-pinned"

# Peers: one virtual environment each, never part of the build or the tests.
declare -A pkg=([aiperf]=aiperf [guidellm]=guidellm [inference-perf]=inference-perf [vllm]=vllm)
installed=""
for p in $peers; do
  if [ ! -x "$venvs/$p/bin/python" ]; then
    echo "# installing $p into $venvs/$p" >&2
    "$python" -m venv "$venvs/$p"
    if ! timeout 1200 "$venvs/$p/bin/pip" install -q "${pkg[$p]}" >"$tmp/pip-$p.log" 2>&1; then
      echo "# $p did not install: $(tail -n 1 "$tmp/pip-$p.log")" >&2
      continue
    fi
  fi
  installed="$installed $p"
  echo "# $p $("$venvs/$p/bin/pip" show "${pkg[$p]}" 2>/dev/null | sed -n 's/^Version: //p')" >&2
done

# A fresh engine per run, so each run's ground-truth log is its own.
start_engine() {  # TRUTH_FILE
  rm -f "$1"
  coproc ENGINE { exec taskset -c "$engine_cpu" "$sim" --port 0 --max-running 8192 --step-base-ms 20 \
    --step-per-seq-ms 0 --prefill-ms-per-token 0 --jitter 0 --kv-blocks 100000000 --ground-truth "$1"; }
  engine_pid=$ENGINE_PID
  local hello
  read -r hello <&"${ENGINE[0]}"
  port=$(printf '%s' "$hello" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
  url=http://127.0.0.1:$port
}
stop_engine() {
  kill "$engine_pid" 2>/dev/null; wait "$engine_pid" 2>/dev/null || true
  engine_pid=
}

# The command line of CLIENT at STREAMS streams and REQUESTS requests of
# TOKENS pieces, closed loop (RATE empty) or at RATE requests/s, writing its
# export into OUT.
client_cmd() {  # CLIENT STREAMS REQUESTS TOKENS RATE OUT
  local c=$1 s=$2 n=$3 t=$4 rate=$5 out=$6 half=$(( ($2 + 1) / 2 ))
  case $c in
    floor) cmd=("$tmp/floor_client" 127.0.0.1 "$port" "$s" "$n" "$t") ;;
    rust) cmd=("$rust" "$url" "$s" "$n" "$t") ;;
    aiperf)
      local load=(--concurrency "$s")
      [ -z "$rate" ] || load=(--request-rate "$rate" --request-rate-mode constant)
      cmd=("$venvs/aiperf/bin/aiperf" profile --model sim-model --url "$url" --endpoint-type completions
           --streaming --tokenizer "$tokenizer" "${load[@]}" --request-count "$n" --isl 100 --osl "$t"
           --osl-stddev 0 --extra-inputs ignore_eos:true --use-legacy-max-tokens --ui none
           --export-level raw --workers-max 2 --artifact-dir "$out/art") ;;
    guidellm)
      local profile="kind=concurrent,streams=$s"
      [ -z "$rate" ] || profile="kind=constant,rate=$rate"
      cmd=(env GUIDELLM__MAX_WORKER_PROCESSES=2 "$venvs/guidellm/bin/guidellm" run
           --backend "kind=openai_http,target=$url,model=sim-model,request_format=/v1/completions,validate_backend=false"
           --profile "$profile" --tokenizer "kind=huggingface_auto,model=$tokenizer"
           --data "kind=synthetic_text,prompt_tokens=100,output_tokens=$t" --constraint "kind=max_requests,count=$n"
           --output "kind=json,path=$out/gl-out.json" --disable-progress) ;;
    inference-perf)
      local load="{type: concurrent, num_workers: 2, worker_max_concurrency: $half, stages: [{num_requests: $n, concurrency_level: $s}]}"
      [ -z "$rate" ] || load="{type: constant, num_workers: 2, worker_max_concurrency: 4096, stages: [{rate: $rate, duration: $((n / ${rate%.*}))}]}"
      cat >"$out/config.yml" <<EOF
api: {type: completion, streaming: true}
server: {type: vllm, model_name: sim-model, base_url: "$url", ignore_eos: true}
tokenizer: {pretrained_model_name_or_path: $tokenizer}
data:
  type: random
  input_distribution: {min: 100, max: 100, mean: 100, std_dev: 0, total_count: $n, type: fixed}
  output_distribution: {min: $t, max: $t, mean: $t, std_dev: 0, total_count: $n, type: fixed}
load: $load
report: {request_lifecycle: {summary: true, per_stage: false, per_request: true}}
storage: {local_storage: {path: $out/ip}}
EOF
      cmd=("$venvs/inference-perf/bin/inference-perf" -c "$out/config.yml") ;;
    vllm)
      local load=(--max-concurrency "$s" --request-rate inf)
      [ -z "$rate" ] || load=(--request-rate "$rate" --burstiness 1000000)
      cmd=("$venvs/vllm/bin/vllm" bench serve --backend openai --base-url "$url" --endpoint /v1/completions
           --model sim-model --tokenizer "$tokenizer" --dataset-name random --random-input-len 100
           --random-output-len "$t" --num-prompts "$n" "${load[@]}" --ignore-eos --num-warmups 0
           --ready-check-timeout-sec 0 --save-result --save-detailed --result-dir "$out" --result-filename vllm.json
           --disable-tqdm) ;;
  esac
}
kind_of() { case $1 in aiperf|guidellm|inference-perf|vllm) echo "$1" ;; *) echo none ;; esac; }

results=$tmp/results.jsonl
clients="floor harness"
[ -z "$rust" ] || clients="$clients rust"
clients="$clients$installed"
echo "# engine on CPU $engine_cpu, clients on CPUs $client_cpus; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq 1 "$rounds"); do
  for s in $streams; do
    for c in $clients; do
      out=$tmp/run-$r-$s-$c
      mkdir -p "$out"
      echo "# round $r, $s streams, $c" >&2
      if [ "$c" = harness ]; then
        /usr/bin/python3 "$score" run "$out" -- taskset -c "$client_cpus" "$point" "$tmp/sim-pinned" "$s" $((s * 2)) 50 20 || true
        /usr/bin/python3 - "$out" "$r" "$s" >>"$results" <<'EOF'
import json, re, sys
out, r, s = sys.argv[1:]
text = open(out + "/stdout").read()
def num(pat):
    m = re.search(pat, text)
    return float(m.group(1)) if m else None
mem = [int(l.split()[2]) for l in open(out + "/samples") if l.split()[2] != "-"]
print(json.dumps({"client": "harness", "round": int(r), "streams": int(s),
                  "cpu_us_per_piece": num(r"harness_cpu_us_per_piece=([0-9.]+)"),
                  "peak_pss_mb": round(max(mem) / 1024, 1) if mem else None,
                  "ttft_excess_median_ms": num(r"ttft_excess_ms median=([-0-9.]+)"),
                  "gap_error_p99_ms": num(r"gap_abs_error_ms median=[-0-9.]+ p99=([0-9.]+)"),
                  "failed": num(r"failed=([0-9]+)")}))
EOF
        continue
      fi
      start_engine "$out/truth.jsonl"
      client_cmd "$c" "$s" $((s * 2)) 50 "" "$out"
      /usr/bin/python3 "$score" run "$out" -- taskset -c "$client_cpus" "${cmd[@]}" || echo "# $c exited $?" >&2
      stop_engine
      # The floor and the Rust client time themselves with getrusage, finer than
      # /proc's 10 ms ticks over their short runs: their own figure is kept.
      /usr/bin/python3 "$score" score "$(kind_of "$c")" "$out" "$out/truth.jsonl" |
        /usr/bin/python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
d.update(client=sys.argv[1], round=int(sys.argv[2]), streams=int(sys.argv[3]))
if sys.argv[1] in ("floor", "rust"):
    own = json.loads(open(sys.argv[4] + "/stdout").read().strip().splitlines()[-1])
    d["tree_cpu_us_per_piece"], d["cpu_us_per_piece"] = d["cpu_us_per_piece"], own["cpu_us_per_piece"]
print(json.dumps(d))' "$c" "$r" "$s" "$out" >>"$results"
      rm -rf "$out/art" "$out/ip" "$out"/*.json
    done
  done
  behind=""
  for rate in $rates; do
    n=$((rate * 3))
    for c in harness $installed; do
      out=$tmp/rate-$r-$rate-$c
      mkdir -p "$out"
      echo "# round $r, $rate requests/s, $c" >&2
      if [ "$c" = harness ]; then
        [ -x "$openloop" ] || continue
        # Its engine writes a second ground-truth log here (the last --ground-truth
        # counts); the bench's second window is the constant schedule.
        printf '#!/bin/sh\nexec taskset -c %s %q "$@" --ground-truth %q\n' "$engine_cpu" "$sim" "$out/truth.jsonl" >"$out/sim"
        chmod +x "$out/sim"
        taskset -c "$client_cpus" "$openloop" "$out/sim" "$rate" "$n" 0 >"$out/stdout" 2>/dev/null || true
        /usr/bin/python3 "$score" lag "$out/truth.jsonl" "$rate" "$n" "$n" | /usr/bin/python3 -c '
import json, re, sys
d = json.loads(sys.stdin.read())
lag = re.search(r"constant\s+send_lag_ms p50=([0-9.]+) p99=([0-9.]+)", open(sys.argv[3] + "/stdout").read())
# The pacer keeps its own schedule: what it sent is the rate, late by its send lag.
d.update(client="harness", round=int(sys.argv[1]), rate=float(sys.argv[2]), engine_late_p99_ms=d["warm_late_p99_ms"],
         engine_read_per_s=d["achieved_per_s"], achieved_per_s=float(sys.argv[2]) if lag else None,
         send_lag_p99_ms=float(lag.group(2)) if lag else None)
print(json.dumps(d))' "$r" "$rate" "$out" >>"$results"
        continue
      fi
      case " $behind " in *" $c "*) echo "# $c skipped: it fell behind a lower rate" >&2; continue ;; esac
      start_engine "$out/truth.jsonl"
      client_cmd "$c" 0 "$n" 16 "$rate" "$out"
      /usr/bin/python3 "$score" run "$out" -- taskset -c "$client_cpus" "${cmd[@]}" || echo "# $c exited $?" >&2
      stop_engine
      # The peer's own send instants (its export), and the engine's arrivals beside them.
      { /usr/bin/python3 "$score" sendlag "$c" "$out" "$rate"; /usr/bin/python3 "$score" lag "$out/truth.jsonl" "$rate"; } |
        /usr/bin/python3 -c '
import json, sys
send, engine = [json.loads(l) for l in sys.stdin.read().split("\n")[:2]]
send.update(client=sys.argv[1], round=int(sys.argv[2]), rate=float(sys.argv[3]), arrivals=engine["arrivals"],
            engine_late_p99_ms=engine["warm_late_p99_ms"], achieved_per_s=send["sent_per_s"])
print(json.dumps(send))' "$c" "$r" "$rate" >>"$results" || echo "# no figures from $c at $rate/s" >&2
      # A peer that sent at under four fifths of the rate is not run at higher ones.
      tail -n 1 "$results" | /usr/bin/python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
sys.exit(0 if d.get("client") == sys.argv[1] and (d.get("sent_per_s") or 0) >= 0.8 * float(sys.argv[2]) else 1)' "$c" "$rate" ||
        behind="$behind $c"
      rm -rf "$out/art" "$out/ip" "$out"/*.json
    done
  done
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
cp "$results" "${CORVEL_PEERS_RESULTS:-/dev/null}" 2>/dev/null || true
/usr/bin/python3 "$here/table.py" "$results"
[ "$keep_venvs" = 1 ] || echo "# virtual environments removed with $tmp" >&2
