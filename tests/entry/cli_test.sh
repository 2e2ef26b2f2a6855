#!/usr/bin/env bash
# Runs the built program as a person would and checks streams and exit statuses.
set -u
bin="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
check() {  # name expected-status expected-stdout expected-stderr -- args...
  local name="$1" want_rc="$2" want_out="$3" want_err="$4"
  shift 5
  "$bin" "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$(cat "$tmp/out")" != "$want_out" ] || [ "$(cat "$tmp/err")" != "$want_err" ]; then
    echo "FAIL $name: rc=$rc out=[$(cat "$tmp/out")] err=[$(cat "$tmp/err")]"
    fails=$((fails + 1))
  fi
}
usage='usage: gpu-corvel-bench --job job.json [--corpus-dir DIR] [--vision-compatibility-probe --engine-evidence IMAGE@sha256:DIGEST]
other: --versions | --version/-V | --constants'
check none 1 "" "[bench] harness failure: usage error: --job is required" --
check version 0 "gpu-corvel-bench 0.1.0" "" -- --version --nonsense
check versions 0 "bench-v2" "" -- --versions
check help 0 "" "$usage" -- -h
check missing 1 "" "[bench] harness failure: job file could not be read: No such file or directory (os error 2)" -- --job "$tmp/none.json"
check dir 1 "" "[bench] harness failure: job file could not be read: Is a directory (os error 21)" -- --job "$tmp"
printf '\xff\xfe{}' >"$tmp/bin.json"
check utf8 1 "" "[bench] harness failure: job file could not be read: stream did not contain valid UTF-8" -- --job "$tmp/bin.json"
echo '{"baseUrl":"u","model":"m","profile":"nope"}' >"$tmp/p.json"
check profile 1 "" "[bench] harness failure: job is invalid: unknown profile 'nope'" -- --job "$tmp/p.json"
"$bin" --constants | head -c 1 | grep -q '{' || { echo "FAIL constants"; fails=$((fails + 1)); }
# A closed standard output does not turn an information option into a failure.
"$bin" --version >&- 2>/dev/null; [ $? = 0 ] || { echo "FAIL closed stdout"; fails=$((fails + 1)); }
exit $fails
