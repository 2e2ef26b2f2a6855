#!/usr/bin/env bash
# The receive-stamp study in alternated rounds: at each stream count, the
# kernel-stamped reader and the plain reader (recv, no stamp) one after the
# other, engine and reader sharing the same CPUs. Prints one table.
#
#   bench/rxstamp/study.sh [--build DIR] [--rounds N] [--streams "16 256 1024"] [--cpus 0,1]
#                          [--requests-per-stream N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$here/../.." && pwd)/build-bench
rounds=3
streams="16 256 1024"
cpus=0,1
per=2
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --requests-per-stream) per=$2; shift 2 ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
  esac
done
study=$build/bench/rxstamp/rx_stamp_study
sim=$build/sim/gpu-corvel-sim
for f in "$study" "$sim"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
out=$(mktemp /tmp/corvel-rxstamp-XXXXXX)
trap 'rm -f "$out"' EXIT
echo "# reader and engine on CPUs $cpus; load: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq 1 "$rounds"); do
  for s in $streams; do
    for mode in kernel plain; do
      args=()
      [ $mode = kernel ] || args=(plain)
      taskset -c "$cpus" "$study" "$sim" "$s" "$per" "${args[@]}" | sed "s/^/$r $s $mode /" >>"$out"
    done
  done
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
/usr/bin/python3 - "$out" <<'EOF'
import re, statistics, sys
from collections import defaultdict
v = defaultdict(list)
for line in open(sys.argv[1]):
    r, s, mode, rest = line.split(" ", 3)
    key = rest.split()[0] if not rest.startswith("streams=") else "cpu"
    for name, val in re.findall(r"([a-z_0-9]+)=(-?[0-9.]+|nan)\b", rest):
        v[(int(s), mode, key, name)].append(float(val))
def span(x):
    return "%.3f (%.3f–%.3f)" % (statistics.median(x), min(x), max(x)) if x else "-"
streams = sorted({k[0] for k in v})
print("| streams | stamp | TTFT excess median | TTFT excess p99 | gap error median | gap error p99 |")
print("|---|---|---|---|---|---|")
for s in streams:
    for stamp in ("kernel", "user"):
        k = lambda n: v[(s, "kernel", stamp, n)]
        print("| %d | %s | %s | %s | %s | %s |" % (s, stamp, span(k("median")[0::2]), span(k("p99")[0::2]),
                                                   span(k("median")[1::2]), span(k("p99")[1::2])))
print()
print("| streams | user stamp behind kernel stamp, median | p99 | CPU µs per piece, stamped | plain | stamped/plain |")
print("|---|---|---|---|---|---|")
for s in streams:
    a, b = v[(s, "kernel", "cpu", "cpu_us_per_piece")], v[(s, "plain", "cpu", "cpu_us_per_piece")]
    print("| %d | %s | %s | %s | %s | %s |" % (s, span(v[(s, "kernel", "user_behind_kernel_ms", "median")]),
                                              span(v[(s, "kernel", "user_behind_kernel_ms", "p99")]), span(a), span(b),
                                              span([x / y for x, y in zip(a, b)])))
EOF
