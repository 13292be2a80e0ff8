#!/usr/bin/env bash
# Every test: a normal build; a build with AddressSanitizer and UndefinedBehaviorSanitizer; a
# clang build with ThreadSanitizer that runs the tests whose code uses threads; a short run of each
# fuzz target on an instrumented engine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=${JOBS:-2}
passed=0
failed=0
skipped=0
# Runs ctest in a build folder (further arguments go to ctest) and adds its counts to the totals
# printed at the end.
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  local status=0
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@" | tee "$log" || status=$?
  local total fails skips
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  fails=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  # ctest counts a skipped test as not failed; it lists it under "The following tests did not
  # run" with "(Skipped)".
  skips=$(grep -c '(Skipped)$' "$log" || true)
  rm -f "$log"
  passed=$((passed + ${total:-0} - ${fails:-0} - ${skips:-0}))
  failed=$((failed + ${fails:-0}))
  skipped=$((skipped + ${skips:-0}))
  return $status
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUENG_TESTS=ON -DBUENG_BENCH=ON \
  >/dev/null
ninja -C build -j"$jobs"
run_ctest build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUENG_SANITIZE=ON -DBUENG_BENCH=OFF >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan

# ThreadSanitizer, with clang (which also shows that the engine builds with a second compiler):
# the tests whose code runs workers beside the caller's thread.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUENG_TSAN=ON -DBUENG_BENCH=OFF >/dev/null
ninja -C build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -R "$(cat tests/threaded.txt | paste -sd'|')"

# Fuzz targets: a smoke run of each from its saved inputs (the saved inputs are also replayed as
# ordinary tests above).
if command -v clang++ >/dev/null; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} JOBS=$jobs scripts/fuzz.sh
fi

echo "tests: $passed passed, $failed failed, $skipped skipped"
