#!/usr/bin/env bash
# Selection totals of an include-everything rule over a real tree against `find TREE -type f`
# (directory listings only) and against `find TREE -type f -printf '%s %T@\n'` (which reads each
# file's status, as the selection must), all on a warm tree, with the peak memory of each run.
#   bench/selection.sh [BUILD_DIR] [TREE ...]      (defaults: build, /usr/share /usr)
#   BENCH_BASELINE=/path/to/bench_selection  also measures that build (say, of the previous
#   commit) in the same run, for a before/after comparison under the same load.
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
  read -r stat_s stat_kb < <(best sh -c "find '$tree' -type f -printf '%s %T@\\n' 2>/dev/null >/dev/null")
  read -r sel_s sel_kb < <(BENCH_TREE="$tree" best "$bench" --benchmark_min_time=0.01)
  ratio=$(awk -v a="$sel_s" -v b="$find_s" 'BEGIN{printf "%.2f", a / b}')
  stat_ratio=$(awk -v a="$sel_s" -v b="$stat_s" 'BEGIN{printf "%.2f", a / b}')
  printf '%-12s files(find)=%-7s find=%5.2fs  find-stat=%5.2fs  selection=%5.2fs  ratio=%s  ratio(stat)=%s  peak RSS: find %s KB, find-stat %s KB, selection %s KB\n' \
    "$tree" "$files" "$find_s" "$stat_s" "$sel_s" "$ratio" "$stat_ratio" "$find_kb" "$stat_kb" "$sel_kb"
  if [ -n "${BENCH_BASELINE:-}" ]; then
    read -r base_s base_kb < <(BENCH_TREE="$tree" best "$BENCH_BASELINE" --benchmark_min_time=0.01)
    printf '%-12s baseline selection=%5.2fs  ratio=%s  ratio(stat)=%s  peak RSS %s KB\n' "$tree" "$base_s" \
      "$(awk -v a="$base_s" -v b="$find_s" 'BEGIN{printf "%.2f", a / b}')" \
      "$(awk -v a="$base_s" -v b="$stat_s" 'BEGIN{printf "%.2f", a / b}')" "$base_kb"
  fi
done
