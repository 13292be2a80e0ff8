#!/usr/bin/env bash
# Builds the fuzz targets with clang (the engine's own sources instrumented too, so coverage guides
# the fuzzer) and runs each from its saved inputs for FUZZ_SECONDS (default 600: the long run done
# outside CI; scripts/test.sh runs it briefly). Crashing inputs land in build-fuzz/artifacts/.
# Arguments, if given, name the targets to run (fuzz_catalog ...).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
seconds=${FUZZ_SECONDS:-600}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUENG_FUZZ=ON -DBUENG_TESTS=OFF -DBUENG_BENCH=OFF >/dev/null
ninja -C build-fuzz -j"$jobs"
status=0
for target in build-fuzz/fuzz/*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  mkdir -p "build-fuzz/artifacts/$name"
  echo "fuzz: $name for ${seconds} s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name/" "$work" 2>&1 |
    grep -E '^(stat::number_of_executed_units|Done|==[0-9]+==ERROR|SUMMARY)' || status=1
  rm -rf "$work"
done
exit $status
