#!/usr/bin/env bash
# What the whole harness process costs while it has little or nothing to do:
# CPU time per second of wall time (all its threads, from /proc/PID/task/*/
# schedstat, nanoseconds), its threads, and its wake-ups (context switches) per
# second, in two states against the simulated engine:
#   waiting    every answer's head held back 6 s (--fault stall_head=6000): one
#              request open, nothing arriving; measured 1.5-4.5 s after start
#   stream1    concurrency 1 streaming (maxParallel 1, 20 ms steps: 50 pieces/s);
#              measured 3-6 s after start
# Each binary given is measured in turn, rounds alternated.
#
#   bench/peers/idle.sh [--rounds N] [--cpus LIST] LABEL=BINARY... (default: build-bench's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
rounds=3
cpus=""
bins=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    *=*) bins+=("$1"); shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
[ ${#bins[@]} -gt 0 ] || bins=("harness=$repo/build-bench/gpu-corvel-bench")
sim=$repo/build-bench/sim/gpu-corvel-sim
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
tmp=$(mktemp -d /tmp/corvel-idle-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq 1 "$rounds"); do
  for state in waiting stream1; do
    for b in "${bins[@]}"; do
      flags=()
      [ $state = waiting ] && flags=(--fault stall_head=6000)
      /usr/bin/python3 - "${b%%=*}" "${b#*=}" "$sim" "$state" "$r" "$tmp" "${pin[@]}" -- "${flags[@]}" <<'EOF'
import json, os, subprocess, sys, time
label, binary, sim, state, rnd, tmp = sys.argv[1:7]
rest = sys.argv[7:]
cut = rest.index("--")
pin, flags = rest[:cut], rest[cut + 1:]
eng = subprocess.Popen(pin + [sim, "--port", "0", "--max-running", "64", "--step-base-ms", "20", "--step-per-seq-ms", "0",
                              "--prefill-ms-per-token", "0"] + flags, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
url = json.loads(eng.stdout.readline())["url"]
job = os.path.join(tmp, "job.json")
json.dump({"baseUrl": url, "model": "sim-model", "profile": "balanced", "objective": "throughput",
           "maxParallel": 1}, open(job, "w"))
h = subprocess.Popen(pin + [binary, "--job", job], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def stat(pid):
    run = switches = threads = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            run += int(open("/proc/%d/task/%s/schedstat" % (pid, t)).read().split()[0])
            for line in open("/proc/%d/task/%s/status" % (pid, t)):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
            threads += 1
        except OSError:
            pass
    return run, switches, threads

a, b = (1.5, 4.5) if state == "waiting" else (3.0, 6.0)
time.sleep(a)
r0, s0, n0 = stat(h.pid)
t0 = time.monotonic()
time.sleep(b - a)
r1, s1, n1 = stat(h.pid)
t1 = time.monotonic()
alive = h.poll() is None
h.kill(); h.wait(); eng.kill(); eng.wait()
print(json.dumps({"label": label, "state": state, "round": int(rnd), "alive": alive,
                  "cpu_ms_per_s": round((r1 - r0) / 1e6 / (t1 - t0), 3), "wakeups_per_s": round((s1 - s0) / (t1 - t0), 1),
                  "threads": n1}))
EOF
    done
  done
done | tee "$tmp/out.jsonl" >&2
/usr/bin/python3 - "$tmp/out.jsonl" <<'EOF'
import json, statistics, sys
from collections import defaultdict
v = defaultdict(list)
for line in open(sys.argv[1]):
    d = json.loads(line)
    v[(d["label"], d["state"])].append(d)
def span(x):
    return "%.2f (%.2f–%.2f)" % (statistics.median(x), min(x), max(x))
print("| binary | state | CPU ms per s | wake-ups per s | threads |")
print("|---|---|---|---|---|")
for (label, state), ds in v.items():
    print("| %s | %s | %s | %s | %s |" % (label, state, span([d["cpu_ms_per_s"] for d in ds]),
                                          span([d["wakeups_per_s"] for d in ds]),
                                          "/".join(sorted({str(d["threads"]) for d in ds}))))
EOF
