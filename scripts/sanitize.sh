#!/usr/bin/env bash
# Builds the tests under a sanitizer and runs them.
#
#   scripts/sanitize.sh address [ctest-regex]   # ASan + UBSan + LeakSanitizer, build-asan/
#   scripts/sanitize.sh thread  [ctest-regex]   # ThreadSanitizer, build-tsan/
#
# address builds every configured module and test folder (unit and end-to-end
# tests); thread builds only the tests of the code that shares state between
# threads: the point runner (tests/generator), the run monitor (tests/power),
# the corpus image counter (tests/corpus), the event emitter
# (tests/foundation), the phase driver and its observers (tests/phases), the
# load meter whose timer runs beside the requests (tests/distortion) and the
# live view's counters, read by its timer while the workers write them
# (tests/live), and the scraper of the engine's gauges, whose task shares its
# windows with the driver's (tests/servermetrics). The modules those tests
# need are asked of the build itself (a configure with CORVEL_NEEDS_OF writes
# the closure of their links), so a module they come to depend on is never
# left out; the tests of those modules run too (a module and its test folder
# share a name). Set CORVEL_ONLY to narrow either build further while other
# folders are half-written. The optional regex is passed to ctest -R.
#
# Any sanitizer report fails the test that produced it; the script exits with
# ctest's status.
set -euo pipefail

mode=${1:-}
filter=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}

case "$mode" in
  address)
    build="$root/build-asan"
    only=${CORVEL_ONLY:-}
    # LeakSanitizer works here (it needs ptrace-like access to the process);
    # where it does not, run with ASAN_OPTIONS=detect_leaks=0 set by the caller.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-}
    extra_flags=()
    ;;
  thread)
    build="$root/build-tsan"
    only=${CORVEL_ONLY:-}
    if [[ -z "$only" ]]; then
      tested="corpus;power;generator;foundation;phases;distortion;live;servermetrics"
      cmake -S "$root" -B "$build/needs" -G Ninja -DCORVEL_NEEDS_OF="$tested" >/dev/null
      only=$(paste -sd';' "$build/needs/corvel-needs.txt")
    fi
    # second_deadlock_stack: lock-order reports name both acquisitions.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:history_size=4}
    extra_flags=()
    ;;
  *)
    echo "usage: scripts/sanitize.sh address|thread [ctest-regex]" >&2
    exit 2
    ;;
esac

# The build itself runs every test binary once (gtest_discover_tests lists the
# tests), so the sanitizer options above must already be in effect here.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVEL_SANITIZE="$mode" -DCORVEL_ONLY="$only" "${extra_flags[@]}" >/dev/null
nice -n 10 cmake --build "$build" -j "$jobs"

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs" --timeout 600)
[[ -n "$filter" ]] && ctest_args+=(-R "$filter")
# CORVEL_SANITIZE_EXCLUDE: a ctest -E regex of tests to leave out (CI leaves out
# the longest end-to-end run, which the plain build already covers).
[[ -n "${CORVEL_SANITIZE_EXCLUDE:-}" ]] && ctest_args+=(-E "$CORVEL_SANITIZE_EXCLUDE")
cd "$build"
set +e
nice -n 10 ctest "${ctest_args[@]}" 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
set -e

# TSan keeps going after a report but exits non-zero, so the test still
# fails; the count is a summary for whoever reads the log.
reports=$(grep -cE '^(WARNING: ThreadSanitizer|==[0-9]+==ERROR: (Address|Leak)Sanitizer)|runtime error:' \
  "$build/ctest.log" || true)
echo "sanitizer reports in ctest output: $reports"
[[ $status -eq 0 && $reports -ne 0 ]] && status=1
exit "$status"
