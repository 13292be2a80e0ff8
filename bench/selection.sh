#!/usr/bin/env bash
# Selection totals of an include-everything rule over a real tree against `find TREE -type f`,
# both on a warm tree, with the peak memory of each run.
#   bench/selection.sh [BUILD_DIR] [TREE ...]      (defaults: build, /usr/share /usr)
set -euo pipefail
build=${1:-build}
shift || true
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(/usr/share /usr)
bench="$build/bench/bench_selection"
[ -x "$bench" ] || { echo "no $bench: build the bench_selection target first" >&2; exit 1; }

best() {  # best time of three runs and the peak memory: "seconds peak_kb"
  local best_s="" best_kb="" stats
  stats=$(mktemp)
  for _ in 1 2 3; do
    /usr/bin/time -o "$stats" -f "%e %M" "$@" >/dev/null 2>&1 || true
    local s kb
    read -r s kb <"$stats"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a < b)}'; then best_s=$s; fi
    best_kb=$kb
  done
  rm -f "$stats"
  echo "$best_s $best_kb"
}

for tree in "${trees[@]}"; do
  find "$tree" -type f >/dev/null 2>&1 || true  # warm the tree
  files=$(find "$tree" -type f 2>/dev/null | wc -l)
  read -r find_s find_kb < <(best sh -c "find '$tree' -type f 2>/dev/null | wc -l")
  read -r sel_s sel_kb < <(BENCH_TREE="$tree" best "$bench" --benchmark_min_time=0.01)
  ratio=$(awk -v a="$sel_s" -v b="$find_s" 'BEGIN{printf "%.2f", a / b}')
  printf '%-12s files(find)=%-7s find=%5.2fs  selection=%5.2fs  ratio=%s  peak RSS: find %s KB, selection %s KB\n' \
    "$tree" "$files" "$find_s" "$sel_s" "$ratio" "$find_kb" "$sel_kb"
done
