# Sourced by the benchmark scripts that start an engine of their own
# (bench/generator/compare.sh and whole.sh, bench/peers/peers.sh).
#
# scratch_dir NAME: makes a fresh folder /tmp/corvel-NAME-XXXXXX, puts its path
# in $scratch, and arms the EXIT trap that, however the script ends, stops the
# engine whose pid the script keeps in $engine_pid (when it has one) and
# removes the folder. The script keeps its own exit status: the engine's end
# by the signal is not the script's.
scratch_dir() {
  scratch=$(mktemp -d "/tmp/corvel-$1-XXXXXX")
  engine_pid=
  trap scratch_cleanup EXIT
}

scratch_cleanup() {
  local status=$?
  if [ -n "$engine_pid" ]; then kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
  return "$status"
}
