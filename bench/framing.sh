#!/usr/bin/env bash
# The framing's throughput in memory (bench_framing), plain and DES-enciphered, beside openssl's
# single-core DES-CBC rate on 8192-byte blocks (when the openssl tool is present):
#   bench/framing.sh [BUILD_DIR]       (default: build; configured Release if it has no build files)
# Environment: FRAMING_MB (default 1024: plain cases move that many MiB, DES cases a quarter).
# The bar: DES-enciphered frames and file data within 15% of openssl's rate.
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build}
build_release "$build" bench_framing

say "bench_framing (FRAMING_MB=${FRAMING_MB:-1024})"
out=$("$build/bench/bench_framing" --benchmark_format=csv 2>/dev/null)
# name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
rates=$(echo "$out" | awk -F, '/^"/ { gsub(/"/, "", $1); sub(/\/iterations:1/, "", $1);
  printf "%s %.1f\n", $1, $6 / 1e6 }')

ref=""
if command -v openssl >/dev/null; then
  say "openssl speed -evp des-cbc (one core, 8192-byte blocks)"
  ref=$(openssl speed -seconds 3 -bytes 8192 -evp des-cbc -provider legacy -provider default \
    2>/dev/null | awk '/^DES-CBC|^des-cbc/ { v = $2; sub(/k$/, "", v); printf "%.1f", v / 1000 }')
fi

printf '%-22s %12s %14s\n' case "MB/s (1e6)" "of openssl"
echo "$rates" | while read -r name rate; do
  label=${name/\/0/ plain}
  label=${label/\/1/ DES}
  share=""
  if [ -n "$ref" ] && [[ $name == */1 ]]; then
    share=$(awk -v r="$rate" -v o="$ref" 'BEGIN { printf "%.0f%%", 100 * r / o }')
  fi
  printf '%-22s %12s %14s\n' "$label" "$rate" "$share"
done
[ -n "$ref" ] && printf '%-22s %12s\n' "openssl des-cbc" "$ref"
