#!/usr/bin/env bash
# Harness CPU per streamed piece beside a floor, a native Rust peer and a Python
# peer, in one run.
#
# Alternates rounds of: the floor client (one thread, level-triggered epoll, one
# recv per readiness), the harness's point benchmark, the Rust tokio/reqwest
# client (when built: --rust BIN or CORVEL_RUST_CLIENT) and the Python aiohttp
# client, against the simulated engine with fixed 20 ms steps, 50 pieces per
# request and twice as many requests as streams. Prints, per stream count, each
# client's CPU per piece (median and range over the rounds) and the ratios taken
# within each round, then the point benchmark's accuracy figures (TTFT excess
# median, gap error p99) at the accuracy stream counts.
#
# The machine is shared: absolute figures move with the neighbours' load, the
# ratios of one round (run back to back) are the figures to compare.
#
#   bench/generator/compare.sh [--build DIR] [--harness LABEL=POINT_BENCH]... [--rounds N]
#                              [--streams "32 256"] [--accuracy "16 1024"] [--pin] [--no-python] [--uring-floor]
#                              [--rust BIN]
#
#   --harness   a point-bench binary to alternate with the others (repeatable, e.g.
#               one per remedy), optionally with @N for N I/O threads (default 2) and
#               VAR=VALUE: in front for its environment (CORVEL_IO_THREADS=1:BIN);
#               default: harness=DIR/bench/generator/generator_point_bench
#   --pin       engine on CPU 0, every client on CPU 1 (default: both unpinned)
#   --accuracy  stream counts at which only the point benchmarks run, for TTFT/gap figures
#               (the --streams counts report them too); "" for none
#   --rust      the Rust reference client's binary (see ../shared/bench/README.md)
#   --uring-floor  also alternate uring_floor.c (the floor's work on io_uring with multishot
#               receive and provided buffers: what an own io_uring loop could reach)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build-bench
harness=()
rounds=3
streams="32 256"
accuracy="16 1024"
pin=0
python=1
uring_floor=0
rust=${CORVEL_RUST_CLIENT:-}
refs=${CORVEL_REF_CLIENTS:-$repo/../shared/bench}
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --harness) harness+=("$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --accuracy) accuracy=$2; shift 2 ;;
    --pin) pin=1; shift ;;
    --no-python) python=0; shift ;;
    --uring-floor) uring_floor=1; shift ;;
    --rust) rust=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--harness LABEL=BIN[@THREADS]]... [--rounds N] [--streams LIST]" \
            "[--accuracy LIST] [--pin] [--no-python] [--uring-floor] [--rust BIN]" >&2; exit 2 ;;
  esac
done
[ ${#harness[@]} -gt 0 ] || harness=("harness=$build/bench/generator/generator_point_bench")
sim=${CORVEL_SIM:-$build/sim/gpu-corvel-sim}
tokens=50
gap_ms=20
for f in "$sim" "$refs/floor_client.c" "$refs/py_client.py"; do
  [ -e "$f" ] || { echo "missing $f" >&2; exit 1; }
done
for h in "${harness[@]}"; do b=${h#*=}; while [[ $b =~ ^[A-Z_]+=[^:]*: ]]; do b=${b#*:}; done; [ -x "${b%@*}" ] || { echo "missing ${b%@*}" >&2; exit 1; }; done
[ -z "$rust" ] || [ -x "$rust" ] || { echo "missing $rust" >&2; exit 1; }

. "$repo/bench/common/scratch.sh"
scratch_dir compare
tmp=$scratch
gcc -O2 -o "$tmp/floor_client" "$refs/floor_client.c"
[ $uring_floor = 0 ] || gcc -O2 -o "$tmp/uring_floor" "$here/uring_floor.c" -luring

# Pinning: the point benchmark starts its own engine, so the engine is pinned by
# a wrapper it starts in place of the real binary.
client=()
engine=("$sim")
point_sim=$sim
if [ $pin = 1 ]; then
  client=(taskset -c 1)
  engine=(taskset -c 0 "$sim")
  printf '#!/bin/sh\nexec taskset -c 0 %q "$@"\n' "$sim" > "$tmp/sim-pinned"
  chmod +x "$tmp/sim-pinned"
  point_sim=$tmp/sim-pinned
fi

# One engine for the floor and Python clients, with the steps the point benchmark uses.
coproc ENGINE { exec "${engine[@]}" --port 0 --max-running 4096 --step-base-ms $gap_ms --step-per-seq-ms 0 \
  --prefill-ms-per-token 0 --jitter 0 --kv-blocks 10000000; }
engine_pid=$ENGINE_PID
read -r hello <&"${ENGINE[0]}"
port=$(printf '%s' "$hello" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
[ -n "$port" ] || { echo "engine did not start: $hello" >&2; exit 1; }

results=$tmp/results.tsv
# label streams round cpu_us_per_piece ttft_excess_median gap_p99 failed
point() {  # LABEL [VAR=VALUE:]BIN[@THREADS] STREAMS ROUND
  local out entry=$2 envs=() threads=()
  while [[ $entry =~ ^([A-Z_]+=[^:]*): ]]; do envs+=("${BASH_REMATCH[1]}"); entry=${entry#*:}; done
  local bin=${entry%@*}
  [ "$bin" = "$entry" ] || threads=("${entry##*@}")
  out=$(env "${envs[@]}" "${client[@]}" "$bin" "$point_sim" "$3" $(($3 * 2)) $tokens $gap_ms "${threads[@]}")
  printf '%s\n' "$out" | awk -v l="$1" -v s="$3" -v r="$4" '
    /^wall_s=/ { split($2, a, "="); failed = a[2] }
    /^harness_cpu_us_per_piece=/ { split($1, a, "="); cpu = a[2] }
    /^ttft_excess_ms/ { split($2, a, "="); ttft = a[2] }
    /^gap_abs_error_ms/ { split($3, a, "="); gap = a[2] }
    END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", l, s, r, cpu, ttft, gap, failed }' >> "$results"
}
json_client() {  # LABEL STREAMS ROUND COMMAND...
  local label=$1 s=$2 r=$3 out
  shift 3
  out=$("${client[@]}" "$@")
  printf '%s\n' "$out" | /usr/bin/python3 -c '
import json, sys
d = json.loads(sys.stdin.read().strip().splitlines()[-1])
print("%s\t%s\t%s\t%.3f\t-\t-\t0" % (sys.argv[1], sys.argv[2], sys.argv[3], d["cpu_us_per_piece"]))' "$label" "$s" "$r" >> "$results"
}

echo "# engine pid $engine_pid on port $port; pinned=$pin; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq 1 "$rounds"); do
  for s in $streams; do
    echo "# round $r, $s streams" >&2
    json_client floor "$s" "$r" "$tmp/floor_client" 127.0.0.1 "$port" "$s" $((s * 2)) $tokens
    if [ $uring_floor = 1 ]; then
      json_client uring_floor "$s" "$r" "$tmp/uring_floor" 127.0.0.1 "$port" "$s" $((s * 2)) $tokens
    fi
    for h in "${harness[@]}"; do point "${h%%=*}" "${h#*=}" "$s" "$r"; done
    if [ -n "$rust" ]; then
      json_client rust "$s" "$r" "$rust" "http://127.0.0.1:$port" "$s" $((s * 2)) $tokens
    fi
    if [ $python = 1 ]; then
      json_client python "$s" "$r" /usr/bin/python3 "$refs/py_client.py" "http://127.0.0.1:$port" "$s" $((s * 2)) $tokens
    fi
  done
  for s in $accuracy; do
    echo "# round $r, $s streams (accuracy)" >&2
    for h in "${harness[@]}"; do point "${h%%=*}" "${h#*=}" "$s" "$r"; done
  done
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

labels=$(for h in "${harness[@]}"; do printf '%s ' "${h%%=*}"; done)
/usr/bin/python3 - "$results" "$streams" "$labels" "$pin" <<'EOF'
import statistics, sys
from collections import defaultdict
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
streams = [int(s) for s in sys.argv[2].split()]
harness = sys.argv[3].split()
pinned = sys.argv[4] == "1"
cpu = defaultdict(dict)   # (label, streams) -> round -> us
acc = defaultdict(list)   # (label, streams) -> [(ttft, gap)]
failed = defaultdict(int)
for label, s, r, c, ttft, gap, f in rows:
    cpu[(label, int(s))][int(r)] = float(c)
    if ttft != "-":
        acc[(label, int(s))].append((float(ttft), float(gap)))
    failed[label] += int(f or 0)

def span(v):
    if not v:
        return "-"
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))

def ratio(a, b, s):
    rs = [cpu[(a, s)][r] / cpu[(b, s)][r] for r in cpu[(a, s)] if r in cpu[(b, s)]]
    return span(rs)

print("CPU per streamed piece, us (median (min-max) over rounds); engine %s"
      % ("on CPU 0, clients on CPU 1" if pinned else "and clients unpinned"))
peers = [p for p in ("rust", "python") if any(k[0] == p for k in cpu)]
cols = ["floor"] + (["uring_floor"] if any(k[0] == "uring_floor" for k in cpu) else []) + harness + peers
print("| streams | " + " | ".join(cols) + " | " +
      " | ".join("%s/floor" % h for h in harness) +
      "".join(" | %s/%s" % (p, h) for p in peers for h in harness) + " |")
print("|---" * (1 + len(cols) + len(harness) * (1 + len(peers))) + "|")
for s in streams:
    cells = [span(list(cpu[(c, s)].values())) for c in cols]
    cells += [ratio(h, "floor", s) for h in harness]
    cells += [ratio(p, h, s) for p in peers for h in harness]
    print("| %d | %s |" % (s, " | ".join(cells)))
print()
print("Point benchmark accuracy, ms (median (min-max) over rounds)")
print("| harness | streams | TTFT excess median | gap error p99 |")
print("|---|---|---|---|")
for h in harness:
    for s in sorted({k[1] for k in acc if k[0] == h}):
        v = acc[(h, s)]
        print("| %s | %d | %s | %s |" % (h, s, span([t for t, _ in v]), span([g for _, g in v])))
bad = {k: v for k, v in failed.items() if v}
if bad:
    print("\nFAILED requests: " + ", ".join("%s %d" % kv for kv in bad.items()))
EOF
