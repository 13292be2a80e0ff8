#!/usr/bin/env bash
# The cost of keeping Linux metadata ("KeepPosixMetadata", with "VerboseDirectoryWalk" bit 0, as
# varnex sets them) on local backups to a medium folder, in one run, on the backup bench's corpus:
#   bench/metadata.sh [BUILD_DIR]          (default: build-release, configured Release if absent)
# Environment: CORPUS_MB (default 500); BENCH_DIR (default ${TMPDIR:-/tmp}/bueng-bench-metadata);
# ROUNDS (default 3): each figure is the median of that many runs, the settings alternating.
#
#   first      bench_local_backup into an empty medium and base folder, setting off | on
#   unchanged  the same backup again over an unchanged corpus, setting off | on
# Wall time and MB/s of the corpus, and the setting's cost in percent (the bar: at most 5%).
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
corpus_mb=${CORPUS_MB:-500}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/bueng-bench-metadata}
rounds=${ROUNDS:-3}

build_release "$build" bench_local_backup
. "$repo_root/bench/corpus.sh"
build_corpus "$work" "$corpus_mb"

# run SETTING KEEP PHASE: one backup (KEEP 0 or 1) into $work/SETTING; its wall seconds appended
# to $work/SETTING-PHASE.secs.
run() {
  local setting=$1 keep=$2 phase=$3 t0 t1
  t0=$(date +%s.%N)
  BENCH_KEEP_POSIX_METADATA=$keep "$build/bench/bench_local_backup" "$corpus" "$work/$setting" \
    >"$work/$setting.out" 2>"$work/$setting.err" || {
    echo "failed: bench_local_backup (see $work/$setting.err)" >&2
    cat "$work/$setting.err" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$work/$setting-$phase.secs"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rm -f "$work"/*.secs
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null  # a warm corpus for every run
load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
for ((i = 1; i <= rounds; i++)); do
  # The order alternates, so that neither setting always runs first on a cold cache.
  order=(off on)
  ((i % 2 == 0)) && order=(on off)
  for setting in "${order[@]}"; do
    keep=0
    [ "$setting" = on ] && keep=1
    rm -rf "${work:?}/$setting"
    sync
    run "$setting" "$keep" first
    run "$setting" "$keep" unchanged
    say "round $i, setting $setting: first $(tail -n 1 "$work/$setting-first.secs") s," \
      "unchanged $(tail -n 1 "$work/$setting-unchanged.secs") s"
  done
done
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)

mbps() { awk -v s="$1" -v b="$corpus_bytes" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
cost() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b - a) / a * 100 }'; }
echo "Local backup, KeepPosixMetadata off and on: $corpus_files files, $corpus_mib MiB," \
  "median of $rounds (load $load_start -> $load_end);"
echo
echo "| phase | off s | MB/s | on s | MB/s | cost |"
echo "|---|---|---|---|---|---|"
for phase in first unchanged; do
  off=$(median "$work/off-$phase.secs")
  on=$(median "$work/on-$phase.secs")
  echo "| $phase | $off | $(mbps "$off") | $on | $(mbps "$on") | $(cost "$off" "$on") |"
done
