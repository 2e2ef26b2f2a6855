#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, one at a
# time at low priority (the machine is shared), then prints how many inputs each
# ran and what it found.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets: job corpus_lines stream_lines cache_config models_answer metrics_page (default:
# all that the build configured). Seeds are read from fuzz/corpus/<target>/ and
# never written; inputs the fuzzer finds interesting accumulate in
# build-fuzz/work/<target>/, and crashing or hanging inputs are saved to
# build-fuzz/findings/<target>/ (copy one into tests/regressions/inputs/ to keep
# it as a regression test).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-600}
shift || true
all=(job corpus_lines stream_lines cache_config models_answer metrics_page)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all[@]}")

# The network and output modules are needed only by the models answer target
# (through the phase driver); main and the simulator never are.
modules="error;util;jsonval;records;tokens;job;suite;rules;gauges;corpus;trace;workload;ladder;generator;phases;power;protocol;reduce;env_validity"
if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVEL_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_ONLY="$modules" >/dev/null
fi
nice -n 10 ninja -C "$build" "${targets[@]/#/fuzz_}"

# A hang is a finding too: no single input may take seconds.
declare -A max_len=([stream_lines]=100000 [corpus_lines]=16384 [job]=8192 [cache_config]=8192 [models_answer]=8192 [metrics_page]=65536)

summary=()
status=0
for t in "${targets[@]}"; do
  work="$build/work/$t"
  findings="$build/findings/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  dict=()
  [[ -f "$root/fuzz/$t.dict" ]] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s (log: $log)"
  set +e
  nice -n 10 "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]:-8192}" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  set -e
  # A run that stopped early may lack any of these lines.
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(find "$findings" -type f | wc -l)
  if [[ $rc -ne 0 ]]; then
    status=1
    grep -m3 -E 'ERROR|SUMMARY: |property failed' "$log" || tail -3 "$log"
  fi
  summary+=("$(printf '%-14s %6ss  runs %-12s exec/s %-8s cov %-6s exit %-3s findings %s' \
    "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$rc" "$found")")
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
for t in "${targets[@]}"; do
  find "$build/findings/$t" -type f -printf "finding: %p\n"
done
exit $status
