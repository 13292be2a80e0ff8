#!/usr/bin/env bash
# A local backup to a medium folder beside rsync, restic and borg, in one run, on the backup
# bench's corpus:
#   bench/peers.sh [BUILD_DIR]            (default: build-release, configured Release if absent)
# Environment: CORPUS_MB (default 500); BENCH_DIR (default ${TMPDIR:-/tmp}/bueng-bench-peers).
#
# Each tool backs the corpus up into its own empty folder (bueng: bench_local_backup, whose medium
# is WORK/medium/media; rsync -a: a mirror; restic: a repository; borg: a repository without
# encryption, lz4), then again with nothing changed, then after 2% of the files changed (every
# 50th file), then restores the newest backup into an empty folder. For each: wall time, MB/s of
# the corpus, and the size of the backup folder after each backup (du). restic always encrypts
# (its password is in the environment of this script only); rsync keeps no history.
# rsync, restic and borg are installed with apt-get when missing (for this bench only).
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
corpus_mb=${CORPUS_MB:-500}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/bueng-bench-peers}

missing=()
for tool in rsync restic borg; do
  command -v "$tool" >/dev/null || missing+=("$([ "$tool" = borg ] && echo borgbackup || echo "$tool")")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi
build_release "$build" bench_local_backup bench_local_restore
. "$repo_root/bench/corpus.sh"
build_corpus "$work" "$corpus_mb"

export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR=$work/borg-home

declare -A secs size
# run KEY CMD...: wall seconds into secs[KEY]; output in $work/KEY.out and .err
run() {
  local key=$1
  shift
  local t0 t1
  sync
  t0=$(date +%s.%N)
  "$@" >"$work/$key.out" 2>"$work/$key.err" || {
    echo "failed: $* (see $work/$key.err)" >&2
    cat "$work/$key.err" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  secs[$key]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  say "$key: ${secs[$key]} s"
}
# measure KEY FOLDER: the size in bytes of what a backup left in FOLDER
measure() { size[$1]=$(du -sb "$2" | cut -f 1); }

tools=(bueng rsync restic borg)
backup() {
  local tool=$1 phase=$2
  case $tool in
    bueng) run "$tool-$phase" "$build/bench/bench_local_backup" "$corpus" "$work/bueng"
      measure "$tool-$phase" "$work/bueng/medium/media" ;;
    rsync) run "$tool-$phase" rsync -a --delete "$corpus/" "$work/rsync/"
      measure "$tool-$phase" "$work/rsync" ;;
    restic) run "$tool-$phase" restic -r "$work/restic" backup -q "$corpus"
      measure "$tool-$phase" "$work/restic" ;;
    borg) run "$tool-$phase" borg create --compression lz4 "$work/borg::$phase" "$corpus"
      measure "$tool-$phase" "$work/borg" ;;
  esac
}
restore() {
  local tool=$1
  case $tool in
    bueng) run bueng-restore "$build/bench/bench_local_restore" "$work/bueng" ;;
    rsync) run rsync-restore rsync -a "$work/rsync/" "$work/rsync-restored/" ;;
    restic) run restic-restore restic -r "$work/restic" restore latest -q --target "$work/restic-restored" ;;
    borg) run borg-restore sh -c 'mkdir -p "$1" && cd "$1" && borg extract "$2::changed"' sh \
      "$work/borg-restored" "$work/borg" ;;
  esac
}

rm -rf "$work/bueng" "$work/rsync" "$work/restic" "$work/borg" "$work"/*-restored \
  "$work/restic-cache" "$work/borg-home"
mkdir -p "$work/bueng" "$work/rsync"
restic -r "$work/restic" init -q >/dev/null
borg init --encryption=none "$work/borg"
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null  # every tool reads a warm corpus
load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)

for tool in "${tools[@]}"; do backup "$tool" first; done
for tool in "${tools[@]}"; do backup "$tool" unchanged; done
change_corpus "$work"
for tool in "${tools[@]}"; do backup "$tool" changed; done
for tool in "${tools[@]}"; do restore "$tool"; done
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)

# Every restore must give the corpus back as it is now.
digests() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
expected=$(digests "$corpus")
for tree in "$work/bueng/restored/Drive_S" "$work/rsync-restored" "$work/restic-restored$corpus" \
  "$work/borg-restored/${corpus#/}"; do
  [ "$(digests "$tree")" = "$expected" ] || { echo "the restore in $tree differs from the corpus" >&2; exit 1; }
done

mbps() { awk -v s="$1" -v b="$corpus_bytes" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
version() {
  local text
  case $1 in
    bueng) echo "bueng $(sed -n 's/^project(bueng VERSION \([0-9.]*\).*/\1/p' "$repo_root/CMakeLists.txt")" ;;
    rsync) text=$(rsync --version) && echo "rsync $(echo "${text%%$'\n'*}" | awk '{ print $3 }')" ;;
    restic) restic version | awk '{ print "restic", $2 }' ;;
    borg) borg --version ;;
  esac
}

echo
echo "Backup to a local folder: $corpus_files files, $corpus_mib MiB (load $load_start -> $load_end);"
echo "changed = 2% of the files (every 50th); size = the backup folder after that backup (du)"
echo
echo "| tool | first s | MB/s | size MiB | unchanged s | MB/s | size MiB | changed s | MB/s | size MiB | restore s | MB/s |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for tool in "${tools[@]}"; do
  line="| $(version "$tool")"
  for phase in first unchanged changed; do
    line+=" | ${secs[$tool-$phase]} | $(mbps "${secs[$tool-$phase]}") | $(mib "${size[$tool-$phase]}")"
  done
  line+=" | ${secs[$tool-restore]} | $(mbps "${secs[$tool-restore]}") |"
  echo "$line"
done
echo
echo "rsync -a --delete keeps one mirror, no history; restic encrypts and deduplicates; borg runs"
echo "without encryption, lz4."
