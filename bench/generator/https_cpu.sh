#!/usr/bin/env bash
# Harness CPU per streamed piece over https, one client against another, in one
# run: the simulated engine serves TLS itself (fixed 20 ms steps, 50 pieces per
# request, K requests per stream, 2 unless --per-stream says) and the point benchmark reads it
# with each client in turn, round after round, so the ratio of one round is
# taken under the same neighbours' load.
#
#   bench/generator/https_cpu.sh [--build DIR] [--harness LABEL=[VAR=VALUE:]POINT_BENCH]...
#                                [--rounds N] [--streams "32 256"] [--per-stream K]
#
# With K = 2 every connection's handshake weighs on its 100 pieces; a larger K
# shows the cost of the pieces themselves.
#
#   --harness   a point-bench binary (repeatable), with an environment in front
#               (e.g. coroutine=CORVEL_IO=asio:BIN on a build that still has that
#               switch); default: reactor=DIR/bench/generator/generator_point_bench
# Prints per stream count each client's CPU per piece (median and range over
# the rounds) and, with two clients, the second's over the first's per round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build-bench
harness=()
rounds=5
streams="32 256"
per_stream=2
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --harness) harness+=("$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --per-stream) per_stream=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--harness LABEL=[VAR=VALUE:]BIN]... [--rounds N] [--streams LIST] [--per-stream K]" >&2; exit 2 ;;
  esac
done
[ ${#harness[@]} -gt 0 ] || harness=("reactor=$build/bench/generator/generator_point_bench")
sim=${CORVEL_SIM:-$build/sim/gpu-corvel-sim}
[ -x "$sim" ] || { echo "missing $sim" >&2; exit 1; }

tmp=$(mktemp -d /tmp/corvel-https-cpu-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# A throwaway authority and a certificate for the engine's address.
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tmp/ext"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  >/dev/null 2>&1
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 1 \
  -extfile "$tmp/ext" -out "$tmp/server.pem" >/dev/null 2>&1

# One point: prints the CPU per piece, or fails when a request failed.
point() {  # ENTRY STREAMS
  local entry=$1 n=$2 bin envs=()
  bin=${entry#*=}
  while [[ $bin =~ ^([A-Z_]+=[^:]*): ]]; do envs+=("${BASH_REMATCH[1]}"); bin=${bin#*:}; done
  local out
  out=$(env "${envs[@]}" CORVEL_BENCH_TLS="$tmp" "$bin" "$sim" "$n" $((n * per_stream)) 50 20)
  awk -v label="${entry%%=*}" '
    /^concurrency=/ { client = $NF }
    /^wall_s=/ { for (i = 1; i <= NF; ++i) if ($i ~ /^failed=/) { split($i, f, "="); failed = f[2] } }
    /^harness_cpu_us_per_piece=/ { split($1, a, "="); cpu = a[2] }
    END {
      if (failed != 0) { printf "%s: %s requests failed\n", label, failed > "/dev/stderr"; exit 1 }
      print cpu
    }' <<<"$out"
}

for n in $streams; do
  declare -A runs=()
  ratios=()
  for ((r = 0; r < rounds; ++r)); do
    first=
    for entry in "${harness[@]}"; do
      cpu=$(point "$entry" "$n")
      runs[${entry%%=*}]+="$cpu "
      if [ -z "$first" ]; then first=$cpu; else ratios+=("$(awk -v a="$cpu" -v b="$first" 'BEGIN { printf "%.2f", a / b }')"); fi
    done
  done
  echo "streams=$n (https, 50 pieces of 20 ms, $((n * per_stream)) requests, $rounds rounds)"
  for entry in "${harness[@]}"; do
    label=${entry%%=*}
    tr ' ' '\n' <<<"${runs[$label]}" | grep . | sort -g | awk -v label="$label" '
      { v[NR] = $1 } END { printf "  %-10s cpu_us_per_piece median=%.2f range=%.2f..%.2f\n", label, v[int((NR + 1) / 2)], v[1], v[NR] }'
  done
  [ ${#ratios[@]} -eq 0 ] || echo "  each other client over ${harness[0]%%=*}, per round: ${ratios[*]}"
  unset runs
done
