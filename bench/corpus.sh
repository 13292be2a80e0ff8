# The benchmarks' corpus of real files, sourced by bench/backup.sh and bench/restore.sh:
#   build_corpus WORK_DIR MEGABYTES
# copies regular files from /usr/share and /usr/lib (half each, sorted walk, none above 8 MiB so
# no one file dominates) into WORK_DIR/corpus, and sets corpus, corpus_files, corpus_bytes and
# corpus_mib. A corpus of the same size is reused; one that a run changed (WORK_DIR/corpus.changed
# exists) is built anew.
#   change_corpus WORK_DIR
# changes 2% of the corpus: every 50th file in sorted order gets a line appended and eight bytes
# overwritten in its middle; the corpus is marked as changed.
build_corpus() {
  local work=$1 corpus_mb=$2
  local file_cap_kb=8192 stamp="$1/corpus.stamp" half root
  corpus="$work/corpus"
  mkdir -p "$work"
  [ ! -f "$work/corpus.changed" ] || rm -rf "$corpus" "$stamp" "$work/corpus.changed"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$corpus_mb" ]; then
    echo "== building a corpus of $corpus_mb MB from /usr/share and /usr/lib" >&2
    rm -rf "$corpus" "$stamp"
    mkdir -p "$corpus"
    half=$((corpus_mb * 1024 * 1024 / 2))
    : >"$work/corpus.list"
    for root in /usr/share /usr/lib; do
      # Sorted walk, files below the cap, taken in order until half the corpus is reached.
      { find "$root" -xdev -type f -size -"${file_cap_kb}"k -printf '%s\t%p\n' 2>/dev/null || true; } |
        LC_ALL=C sort -t $'\t' -k2 |
        awk -F '\t' -v cap="$half" 'NF == 2 && sum < cap { sum += $1; print $2 }' \
          >>"$work/corpus.list"
    done
    tar -cf - --verbatim-files-from -T "$work/corpus.list" 2>/dev/null | tar -xf - -C "$corpus"
    echo "$corpus_mb" >"$stamp"
  fi
  corpus_files=$(find "$corpus" -type f | wc -l)
  corpus_bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  corpus_mib=$(awk -v b="$corpus_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
  echo "== corpus: $corpus_files files, $corpus_mib MiB" >&2
}

change_corpus() {
  local work=$1 changed=0 f bytes
  echo "== changing every 50th file" >&2
  touch "$work/corpus.changed"
  while IFS= read -r f; do
    changed=$((changed + 1))
    bytes=$(stat -c %s "$f")
    printf 'bench change %d\n' "$changed" >>"$f"
    printf 'XXXXXXXX' | dd of="$f" bs=1 seek=$((bytes / 2)) conv=notrunc status=none
  done < <(find "$corpus" -type f | LC_ALL=C sort | awk 'NR % 50 == 0')
}
