#!/usr/bin/env bash
# Local backup to a medium folder beside rsync, in one run, on the backup bench's corpus:
#   bench/local.sh [BUILD_DIR]            (default: build-release, configured Release if absent)
# Environment: CORPUS_MB (default 500); BENCH_DIR (default ${TMPDIR:-/tmp}/bueng-bench-local);
# BROWSE_FILES (default 1000000) files in the browsing catalog, 0 skips browsing.
#
#   first     bueng (bench_local_backup) | rsync -a to an empty folder | rsync -a, then sync
#             (a local backup flushes the medium before it reports success; rsync does not)
#   unchanged bueng | rsync -a --checksum (which also reads every file; its default digest is a
#             fast non-cryptographic one) | the same with --checksum-choice=md5 (the digest the
#             engine's catalog keeps)
#   changed   after 2% of the files changed: bueng | rsync -a --checksum
#   restore   the newest revision from the medium into an empty folder (bench_local_restore) |
#             cp -a of the corpus | rsync -a of the corpus (each into an empty folder)
# Wall time, MB/s of the corpus and peak resident set (/usr/bin/time). Then bench_browse: set
# listing, folder queries and an entry by path in a catalog of BROWSE_FILES files; and
# bench_purge: one entry purged from a local set of PURGE_FILES (default 100000) small files.
# rsync is installed with apt-get when missing (for this bench only).
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
corpus_mb=${CORPUS_MB:-500}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/bueng-bench-local}
browse_files=${BROWSE_FILES:-1000000}
purge_files=${PURGE_FILES:-100000}

if ! command -v rsync >/dev/null; then
  say "installing rsync"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y rsync >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y rsync >/dev/null; }
fi
build_release "$build" bench_local_backup bench_local_restore bench_browse bench_purge
. "$repo_root/bench/corpus.sh"
build_corpus "$work" "$corpus_mb"

declare -A secs rss
# run KEY CMD...: wall seconds into secs[KEY], peak RSS (KiB) into rss[KEY]; output in $work/KEY.out
run() {
  local key=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -o "$work/$key.time" -f '%M' "$@" >"$work/$key.out" 2>"$work/$key.err" || {
    echo "failed: $* (see $work/$key.err)" >&2
    cat "$work/$key.err" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  secs[$key]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  rss[$key]=$(tail -n 1 "$work/$key.time")
  say "$key: ${secs[$key]} s, peak ${rss[$key]} KiB"
}

rm -rf "$work/bueng" "$work/rsync" "$work/rsync-sync" "$work/cp-restore" "$work/rsync-restore"
mkdir -p "$work/bueng" "$work/rsync" "$work/rsync-sync"
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null  # every tool reads a warm corpus
load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)

sync
run bueng-first "$build/bench/bench_local_backup" "$corpus" "$work/bueng"
sync
run rsync-first rsync -a "$corpus/" "$work/rsync/"
sync
run rsync-sync-first sh -c 'rsync -a "$1/" "$2/" && sync' sh "$corpus" "$work/rsync-sync"
run bueng-unchanged "$build/bench/bench_local_backup" "$corpus" "$work/bueng"
run rsync-unchanged rsync -a --checksum "$corpus/" "$work/rsync/"
run rsync-md5-unchanged rsync -a --checksum --checksum-choice=md5 "$corpus/" "$work/rsync/"
change_corpus "$work"
run bueng-changed "$build/bench/bench_local_backup" "$corpus" "$work/bueng"
run rsync-changed rsync -a --checksum "$corpus/" "$work/rsync/"
sync
run bueng-restore "$build/bench/bench_local_restore" "$work/bueng"
sync
run cp-restore cp -a "$corpus" "$work/cp-restore"
sync
run rsync-restore rsync -a "$corpus/" "$work/rsync-restore/"
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)

if ! cmp -s <(cd "$corpus" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  <(cd "$work/bueng/medium/media/Drive_S" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); then
  echo "the medium does not hold the corpus as it is" >&2
  exit 1
fi
if ! cmp -s <(cd "$corpus" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  <(cd "$work/bueng/restored/Drive_S" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); then
  echo "the restored tree differs from the corpus" >&2
  exit 1
fi

mbps() { awk -v s="$1" -v b="$corpus_bytes" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

echo
echo "Local backup of $corpus_files files, $corpus_mib MiB (load $load_start -> $load_end), 2% changed = every 50th file"
echo
echo "| run | bueng s | MB/s | peak RSS MiB | peer | peer s | bueng time / peer time |"
echo "|---|---|---|---|---|---|---|"
row() {
  local phase=$1 peer=$2 label=$3
  echo "| $phase | ${secs[bueng-$phase]} | $(mbps "${secs[bueng-$phase]}") | $((rss[bueng-$phase] / 1024)) | $label | ${secs[$peer]} | $(ratio "${secs[bueng-$phase]}" "${secs[$peer]}") |"
}
row first rsync-first "rsync -a"
row first rsync-sync-first "rsync -a; sync"
row unchanged rsync-unchanged "rsync -a --checksum"
row unchanged rsync-md5-unchanged "rsync -a --checksum --checksum-choice=md5"
row changed rsync-changed "rsync -a --checksum"
echo
echo "| restore into an empty folder | s | MB/s | peak RSS MiB | bueng MB/s / peer MB/s |"
echo "|---|---|---|---|---|"
for key in bueng-restore cp-restore rsync-restore; do
  echo "| $key | ${secs[$key]} | $(mbps "${secs[$key]}") | $((rss[$key] / 1024)) | $(ratio "${secs[$key]}" "${secs[bueng-restore]}") |"
done

if [ "$browse_files" != 0 ]; then
  echo
  echo "Browsing a catalog of $browse_files files"
  echo
  /usr/bin/time -o "$work/browse.time" -f '%M' "$build/bench/bench_browse" "$browse_files" | sed 's/^/    /'
  echo "    process peak RSS: $(($(tail -n 1 "$work/browse.time") / 1024)) MiB"
fi

if [ "$purge_files" != 0 ]; then
  echo
  echo "Purging one entry from a local set of $purge_files files"
  echo
  /usr/bin/time -o "$work/purge.time" -f '%M' "$build/bench/bench_purge" "$purge_files" | sed 's/^/    /'
  echo "    process peak RSS: $(($(tail -n 1 "$work/purge.time") / 1024)) MiB"
fi
