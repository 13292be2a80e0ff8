#!/usr/bin/env bash
# The restore writer beside cp -a, in one run, on the backup bench's corpus:
#   bench/restore.sh [BUILD_DIR]            (default: build-release, configured Release if absent)
# Environment: CORPUS_MB (default 500) megabytes of real files (bench/corpus.sh, shared with
# bench/backup.sh through CORPUS_DIR, default ${TMPDIR:-/tmp}/bueng-bench-backup); BENCH_DIR
# (default ${TMPDIR:-/tmp}/bueng-bench-restore) holds the return file and the restored trees;
# VERIFY=0 skips the verifier's figure; KEEP=1 keeps the return file and the trees.
#
# bench_restore --build writes a return file of the corpus as a server sends it (keyed, blocks
# compressed, digests); then, with the corpus and the return file warm and nothing dirty:
#   restore   bench_restore: the restore writer into an empty folder (digest checked, times and
#             attributes set, every file written beside its name and renamed in durably)
#   cp -a     the same tree copied, and a sync after it (what the restore's durability costs cp)
#   verify    bench_backup_round --verify: the newest revision of a backup of the corpus
#             reassembled from its archives and checked, nothing written
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
corpus_mb=${CORPUS_MB:-500}
corpus_work=${CORPUS_DIR:-${TMPDIR:-/tmp}/bueng-bench-backup}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/bueng-bench-restore}


build_release "$build" bench_restore bench_backup_round
bench="$build/bench/bench_restore"
round="$build/bench/bench_backup_round"

. "$repo_root/bench/corpus.sh"
build_corpus "$corpus_work" "$corpus_mb"

declare -A secs rss
# run KEY CMD...: wall seconds into secs[KEY], peak RSS (KiB) into rss[KEY]; output to $work/KEY.out
run() {
  local key=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -o "$work/$key.time" -f '%M' "$@" >"$work/$key.out" 2>"$work/$key.err" || {
    echo "failed: $* (see $work/$key.err)" >&2
    cat "$work/$key.err" "$work/$key.out" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  secs[$key]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  rss[$key]=$(tail -n 1 "$work/$key.time")
}
field() { grep -o "\"$2\":[0-9.]*" "$work/$1.out" | cut -d : -f 2; }

rm -rf "$work"
mkdir -p "$work"
say "writing the return file"
run build "$bench" --build "$corpus" "$work/job.RTN"
files=$(field build files)
bytes=$(field build bytes)
say "return file: $files files, $bytes bytes, $(field build return_file_bytes) bytes on disk," \
  "$(field build skipped_files) names left out"

load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
cat "$work/job.RTN" >/dev/null
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null
sync

say "restoring"
mkdir "$work/restored"
run restore "$bench" "$work/job.RTN" "$work/restored"
sync
say "cp -a"
run cp cp -a "$corpus" "$work/copied"
t0=$(date +%s.%N)
sync
cp_sync=$(awk -v a="$t0" -v b="$(date +%s.%N)" -v c="${secs[cp]}" 'BEGIN { printf "%.2f", c + b - a }')
differ=$(diff -rq "$corpus" "$work/restored" | grep -c ' differ$' || true)

verify_row=""
if [ "${VERIFY:-1}" != 0 ]; then
  say "backing up the corpus and verifying its revision"
  mkdir "$work/data"
  run round "$round" "$corpus" "$work/data" --workers 2
  run verify "$round" --verify "$work/data"
  verify_row="| verifier reassembles the backed-up corpus (nothing written) | $(field verify seconds) |"
  verify_row+=" $(field verify mbps) | | $(awk -v k="${rss[verify]}" 'BEGIN { printf "%.1f", k / 1024 }') |"
fi
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / 1048576 / s : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
restore_mbps=$(field restore mbps)
ratio=$(awk -v a="$restore_mbps" -v b="$(mbps "${secs[cp]}")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
ratio_sync=$(awk -v a="$restore_mbps" -v b="$(mbps "$cp_sync")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
verdict=$(awk -v v="$ratio" 'BEGIN { print (v >= 0.8) ? "met" : "MISSED" }')

cat <<EOF2

### Restore from a return file against cp -a

Return file: $files files, $(mib $((bytes / 1024))) MiB of $corpus_mb MB of /usr/share and /usr/lib
(keyed, compressed blocks, digests; $(field build skipped_files) names the engine cannot carry left
out, the copy takes them too); corpus and return file warm in the page cache, nothing dirty
before each step; $(nproc) cores; load average $load_start at the start, $load_end at the end.
Restore: $(field restore restored) of $(field restore attempted) files restored, code $(field restore code),
$differ files differing from the corpus.

| step | seconds | MB/s | ratio restore/step | peak RSS MiB |
|---|---|---|---|---|
| restore writer (in process) | $(field restore seconds) | $restore_mbps | | $(mib "$(field restore peak_rss_kb)") |
| cp -a | ${secs[cp]} | $(mbps "${secs[cp]}") | ${ratio}x (bar >= 0.8x: $verdict) | $(mib "${rss[cp]}") |
| cp -a, then sync | $cp_sync | $(mbps "$cp_sync") | ${ratio_sync}x | |
$verify_row
EOF2

[ "${KEEP:-0}" = 1 ] || rm -rf "$work"
