#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while at low
# priority (the machine is shared), then prints how many inputs each ran and
# what it found.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   JOBS=4 scripts/fuzz.sh 600        # up to 4 targets at once (default 1)
#
# Targets: job trace corpus_lines stream_lines cache_config models_answer
# metrics_page metrics_fetch conversation tokens report_readers (default: all).
# Seeds are read from fuzz/corpus/<target>/ and never written; inputs the
# fuzzer finds interesting accumulate in build-fuzz/work/<target>/, and
# crashing or hanging inputs are saved to build-fuzz/findings/<target>/ (copy
# one into tests/regressions/inputs/ to keep it as a regression test).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-600}
shift || true
all=(job trace corpus_lines stream_lines cache_config models_answer metrics_page metrics_fetch conversation tokens
  report_readers)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")

# Every folder is configured and only the targets are built, so each target
# builds just the modules it links (CORVEL_ONLY may still narrow the folders).
# Configured each time: a folder configured with fewer modules gains them.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVEL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_ONLY="${CORVEL_ONLY:-}" >/dev/null
nice -n 10 ninja -C "$build" -j "${BUILD_JOBS:-3}" "${targets[@]/#/fuzz_}"

# A hang is a finding too: no single input may take seconds.
declare -A max_len=([stream_lines]=100000 [corpus_lines]=16384 [job]=8192 [cache_config]=8192 [models_answer]=8192
  [metrics_page]=65536 [trace]=16384 [metrics_fetch]=16384 [conversation]=8192 [tokens]=4096 [report_readers]=150000)

# libFuzzer checks for leaks after every input that allocated more than it
# freed; the metrics fetch's client keeps its pooled connections between
# inputs by design, so that check (a stop-the-world scan) ran after nearly
# every input and cost nine tenths of the target's speed. Its memory is still
# bounded by -rss_limit_mb, and the sanitizer test runs check its leaks.
declare -A extra=([metrics_fetch]="-detect_leaks=0")

# One target's run; its summary line goes to logs/<target>.summary.
run_one() {
  local t=$1
  local work="$build/work/$t" findings="$build/findings/$t" log="$build/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  set +e
  nice -n 10 "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]:-8192}" \
    -artifact_prefix="$findings/" -print_final_stats=1 ${extra[$t]:-} >"$log" 2>&1
  local rc=$?
  set -e
  # A run that stopped early may lack any of these lines.
  local runs rate cov found
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(find "$findings" -type f | wc -l)
  [[ $rc -ne 0 ]] && { grep -m3 -E 'ERROR|SUMMARY: |property failed' "$log" || tail -3 "$log"; }
  printf '%-14s %6ss  runs %-12s exec/s %-8s cov %-6s exit %-3s findings %s\n' \
    "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$rc" "$found" >"$build/logs/$t.summary"
  return $rc
}

status=0
jobs_at_once=${JOBS:-1}
running=0
for t in "${targets[@]}"; do
  if (( running >= jobs_at_once )); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while (( running > 0 )); do
  wait -n || status=1
  running=$((running - 1))
done

echo
echo "== summary"
for t in "${targets[@]}"; do cat "$build/logs/$t.summary"; done
for t in "${targets[@]}"; do
  find "$build/findings/$t" -type f -printf "finding: %p\n"
done
exit $status
