# Sourced by the whole-harness cost benchmarks (bench/*/cost.sh).
#
# start_cost_engine BUILD_DIR WORK_DIR: starts the simulated engine with fixed
# 2 ms steps and one 6 s stall on the probe, so the harness sizes its points
# small and the 256-stream point carries most of the pieces; writes a
# throughput job for it (ceiling 256) to WORK_DIR/job.json. The engine reads
# its standard input from a fifo held open on descriptor 3 and exits when the
# calling script does.
start_cost_engine() {
  local b=$1 work=$2 url
  mkfifo "$work/engine-in"
  "$b/sim/gpu-corvel-sim" --port 0 --exit-on-stdin-eof --max-running 4096 --kv-blocks 1000000 \
    --step-base-ms 2 --step-per-seq-ms 0 --prefill-ms-per-token 0 --fault 'stall_after=2,6000@req:5' \
    <"$work/engine-in" >"$work/engine-out" 2>/dev/null &
  exec 3>"$work/engine-in"
  for _ in $(seq 50); do [ -s "$work/engine-out" ] && break; sleep 0.1; done
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/engine-out" | head -n1)
  printf '{"baseUrl":"%s","model":"sim-model","profile":"balanced","objective":"throughput","maxParallel":256}\n' \
    "$url" >"$work/job.json"
}
