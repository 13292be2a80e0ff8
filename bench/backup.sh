#!/usr/bin/env bash
# Our backup round beside two established backup tools, in one run, on the same corpus:
#   bench/backup.sh [BUILD_DIR]            (default: build-release, configured Release if absent)
# Environment: CORPUS_MB (default 500) megabytes of real files copied from /usr/share and /usr/lib;
# BENCH_DIR (default ${TMPDIR:-/tmp}/bueng-bench-backup) holds corpus, data folders and
# repositories; BIG_RSS=0 skips the large-file memory run; KEEP=1 keeps the repositories.
#
# For each tool: a first backup, an unchanged re-run, and a re-run after 2% of the files changed
# (every 50th file in sorted order gets bytes appended and a few bytes overwritten in its middle);
# wall time, MB/s of the corpus, repository size (du -sb) and peak resident set (/usr/bin/time).
#   bueng   bench_backup_round with --workers 2 and --workers 0 (every block on the main thread)
#   borg    borg init -e none; borg create --compression zlib,6
#   restic  restic init; restic backup (its default compression)
# Then our verifier reassembles the newest revision (the restore figure), and one 1 GiB file
# against one 100 MiB file shows whether the peak resident set follows the largest file.
# The borg and restic packages are installed with apt-get when missing (for this bench only).
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
corpus_mb=${CORPUS_MB:-500}
work=${BENCH_DIR:-${TMPDIR:-/tmp}/bueng-bench-backup}
bench="$build/bench/bench_backup_round"

# --- tools -------------------------------------------------------------------------------------
if ! command -v borg >/dev/null || ! command -v restic >/dev/null; then
  say "installing borgbackup and restic"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y borgbackup restic >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y borgbackup restic >/dev/null; }
fi

# --- bueng, Release ----------------------------------------------------------------------------
build_release "$build" bench_backup_round

# --- corpus ------------------------------------------------------------------------------------
. "$repo_root/bench/corpus.sh"
build_corpus "$work" "$corpus_mb"

# --- measurement helpers -----------------------------------------------------------------------
export BORG_BASE_DIR="$work/borg-home" BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
declare -A secs rss size cpu

# run KEY CMD...: wall seconds into secs[KEY], peak RSS (KiB) into rss[KEY], processor seconds
# (user + system, all threads) into cpu[KEY]; output to $work/KEY.out
run() {
  local key=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -o "$work/$key.time" -f '%M %U %S' "$@" >"$work/$key.out" 2>"$work/$key.err" || {
    echo "failed: $* (see $work/$key.err)" >&2
    cat "$work/$key.err" >&2
    exit 1
  }
  t1=$(date +%s.%N)
  secs[$key]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  local line
  line=$(tail -n 1 "$work/$key.time")
  rss[$key]=${line%% *}
  cpu[$key]=$(awk '{ printf "%.2f", $2 + $3 }' <<<"$line")
}

# round KEY PHASE: one round of tool KEY (bueng-w2, bueng-w0, borg, restic), PHASE first|same|changed
round() {
  local key=$1 phase=$2
  case $key in
    bueng-w*) run "$key-$phase" "$bench" "$corpus" "$work/$key" --workers "${key#bueng-w}" ;;
    borg) run "$key-$phase" borg create --compression zlib,6 "$work/borg::$phase" "$corpus" ;;
    restic) run "$key-$phase" restic -r "$work/restic" backup --quiet "$corpus" ;;
  esac
  say "$key $phase: ${secs[$key-$phase]} s, ${cpu[$key-$phase]} s processor, peak ${rss[$key-$phase]} KiB"
}

tools=(bueng-w2 bueng-w0 borg restic)
rm -rf "$work"/bueng-w* "$work/borg" "$work/restic" "$work/borg-home" "$work/restic-cache" \
  "$work"/big-*
for key in bueng-w2 bueng-w0; do mkdir -p "$work/$key"; done
borg init -e none "$work/borg" >/dev/null 2>&1
restic -r "$work/restic" init >/dev/null 2>&1

load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)
find "$corpus" -type f -print0 | xargs -0 cat >/dev/null  # every tool reads a warm corpus

for phase in first same; do
  for key in "${tools[@]}"; do round "$key" "$phase"; done
done
for key in "${tools[@]}"; do size[$key-first]=$(du -sb "$work/$key" | cut -f 1); done

change_corpus "$work"
for key in "${tools[@]}"; do round "$key" changed; done
for key in "${tools[@]}"; do size[$key]=$(du -sb "$work/$key" | cut -f 1); done

say "verifying (reassembling) the newest revision"
run verify "$bench" --verify "$work/bueng-w2"
verify_mbps=$(grep -o '"mbps":[0-9.]*' "$work/verify.out" | cut -d : -f 2)
verify_code=$(grep -o '"code":[0-9]*' "$work/verify.out" | cut -d : -f 2)
load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)

# --- peak resident set against the size of the largest file ------------------------------------
big_rows=""
if [ "${BIG_RSS:-1}" != 0 ]; then
  say "peak RSS: one 100 MiB file, one 1 GiB file"
  mkdir -p "$work/big-100m/src" "$work/big-100m/data" "$work/big-1g/src" "$work/big-1g/data"
  head -c 100M /dev/urandom >"$work/big-100m/src/file"
  # 1 GiB, mostly a hole, with 1 MiB of random bytes every 16 MiB.
  truncate -s 1G "$work/big-1g/src/file"
  for i in $(seq 0 63); do
    head -c 1M /dev/urandom |
      dd of="$work/big-1g/src/file" bs=1M seek=$((i * 16)) conv=notrunc status=none
  done
  for b in big-100m big-1g; do
    run "$b" "$bench" "$work/$b/src" "$work/$b/data" --workers 2
    big_rows+="| $b | ${secs[$b]} | $(grep -o '"mbps":[0-9.]*' "$work/$b.out" | cut -d : -f 2) |"
    big_rows+=" $(grep -o '"peak_rss_kb":[0-9]*' "$work/$b.out" | cut -d : -f 2) | ${rss[$b]} |"$'\n'
  done
fi

# --- report ------------------------------------------------------------------------------------
mbps() { awk -v b="$corpus_bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / 1048576 / s : 0) }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() {  # verdict VALUE OP BAR
  awk -v v="$1" -v op="$2" -v bar="$3" \
    'BEGIN { ok = (op == ">=") ? v >= bar : v <= bar; print ok ? "met" : "MISSED" }'
}

cat <<EOF

### Backup round against borg and restic

Corpus: $corpus_files files, $corpus_mib MiB ($corpus_bytes bytes) from /usr/share and /usr/lib,
warm in the page cache; $(nproc) cores; load average $load_start at the start, $load_end at the end.
Changed re-run: every 50th file ($changed files) with bytes appended and 8 bytes overwritten in
its middle. Sizes: du -sb of the data folder or repository. Peak RSS and processor seconds
(user + system, every thread): /usr/bin/time, whole process.

| tool | first backup s | first MB/s | first processor s | unchanged re-run s | changed re-run s | size after first MiB | size after all MiB | peak RSS first MiB | peak RSS changed MiB |
|---|---|---|---|---|---|---|---|---|---|
EOF
for key in "${tools[@]}"; do
  case $key in
    bueng-w2) name="bueng, 2 workers" ;;
    bueng-w0) name="bueng, no workers" ;;
    borg) name="borg zlib,6 (no encryption)" ;;
    restic) name="restic (defaults)" ;;
  esac
  echo "| $name | ${secs[$key-first]} | $(mbps "${secs[$key-first]}") | ${cpu[$key-first]} |" \
    "${secs[$key-same]} |" \
    "${secs[$key-changed]} | $(mib "${size[$key-first]}") | $(mib "${size[$key]}") |" \
    "$(mib $((rss[$key-first] * 1024))) | $(mib $((rss[$key-changed] * 1024))) |"
done

first_ratio=$(ratio "${secs[borg-first]}" "${secs[bueng-w2-first]}")
same_ratio=$(ratio "${secs[bueng-w2-same]}" "${secs[restic-same]}")
size_ratio=$(ratio "${size[bueng-w2]}" "${size[borg]}")
size_first_ratio=$(ratio "${size[bueng-w2-first]}" "${size[borg-first]}")
cpu_ratio=$(ratio "${cpu[bueng-w2-first]}" "${cpu[borg-first]}")
rss_borg=$(ratio "${rss[bueng-w2-first]}" "${rss[borg-first]}")
rss_restic=$(ratio "${rss[bueng-w2-first]}" "${rss[restic-first]}")
cat <<EOF

| measure | ours | theirs | ratio | bar | |
|---|---|---|---|---|---|
| first backup MB/s, ours (2 workers) vs borg zlib,6 | $(mbps "${secs[bueng-w2-first]}") | $(mbps "${secs[borg-first]}") | ${first_ratio}x | >= 1.5x | $(verdict "$first_ratio" ">=" 1.5) |
| unchanged re-run s, ours vs restic | ${secs[bueng-w2-same]} | ${secs[restic-same]} | ${same_ratio}x | <= 1.0x | $(verdict "$same_ratio" "<=" 1.0) |
| first backup processor s (load-independent), ours vs borg | ${cpu[bueng-w2-first]} | ${cpu[borg-first]} | ${cpu_ratio}x | | |
| repository size after the first backup, ours vs borg | $(mib "${size[bueng-w2-first]}") MiB | $(mib "${size[borg-first]}") MiB | ${size_first_ratio}x | | |
| repository size after three runs, ours vs borg | $(mib "${size[bueng-w2]}") MiB | $(mib "${size[borg]}") MiB | ${size_ratio}x | <= 1.1x | $(verdict "$size_ratio" "<=" 1.1) |
| peak RSS of the first backup, ours vs borg | $(mib $((rss[bueng-w2-first] * 1024))) MiB | $(mib $((rss[borg-first] * 1024))) MiB | ${rss_borg}x | | |
| peak RSS of the first backup, ours vs restic | $(mib $((rss[bueng-w2-first] * 1024))) MiB | $(mib $((rss[restic-first] * 1024))) MiB | ${rss_restic}x | | |

Restore figure (our verifier reassembles and checks every file of the newest revision, nothing
written): ${secs[verify]} s, $verify_mbps MB/s (in process), ${cpu[verify]} s processor, peak RSS $(mib $((rss[verify] * 1024))) MiB,
code $verify_code.
EOF
if [ -n "$big_rows" ]; then
  cat <<EOF

Peak RSS against the largest file (one file per round, 2 workers; the 1 GiB file is mostly a hole
with 1 MiB of random bytes every 16 MiB):

| source | seconds | MB/s | peak RSS in process KiB | peak RSS /usr/bin/time KiB |
|---|---|---|---|---|
$big_rows
EOF
fi

# The corpus goes back to its built state on the next run; repositories go unless KEEP=1.
if [ "${KEEP:-0}" != 1 ]; then
  rm -rf "$work"/bueng-w* "$work/borg" "$work/restic" "$work/borg-home" "$work/restic-cache" \
    "$work"/big-*
fi
