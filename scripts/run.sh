#!/usr/bin/env bash
# The main job on built-in defaults: install what is missing, build, then use the engine through
# varnex on a small sample tree: two backups to a local medium, their revisions and files, a
# restore of each revision compared byte for byte, and a check of the medium's copies.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUENG_TESTS=OFF -DBUENG_BENCH=OFF >/dev/null
ninja -C build -j2 varnex bueng

varnex=$PWD/build/varnex
# The work folder stays for a look afterwards (the tree, the medium, the restores, the base).
work=$(mktemp -d "${TMPDIR:-/tmp}/varnex-demo.XXXXXX")
# The engine's own files (catalogs, settings) stay in the work folder too.
export VARNEX_BASE=$work/base
tree=$work/tree
medium=$work/medium

step() { printf '\n== %s\n' "$*"; }
# Runs varnex and shows the command as a user would type it.
run() {
  local shown=varnex arg
  for arg in "$@"; do
    case $arg in *' '*) shown+=" '$arg'" ;; *) shown+=" $arg" ;; esac
  done
  printf '$ %s\n' "$shown"
  "$varnex" "$@"
}

"$varnex" version

step "A sample tree in $tree"
mkdir -p "$tree/docs/notes" "$tree/src" "$tree/photos"
printf 'Shopping list\n- bread\n- milk\n' >"$tree/docs/list.txt"
printf 'Meeting on Monday.\n' >"$tree/docs/notes/monday.txt"
printf 'int main(void) { return 0; }\n' >"$tree/src/main.c"
printf 'all:\n\tcc -o main main.c\n' >"$tree/src/Makefile"
head -c 1048576 /dev/urandom >"$tree/photos/holiday.raw"
find "$tree" -type f | sort

step "First backup"
run backup --to "$medium" "$tree"

# Revisions are told apart by their backup times, shown to the second.
sleep 2
step "One file changed, one added, second backup"
printf -- '- eggs\n' >>"$tree/docs/list.txt"
printf 'Notes for Tuesday.\n' >"$tree/docs/notes/tuesday.txt"
run backup --to "$medium" "$tree"

step "The revisions on the medium"
run snapshots --from "$medium"

step "The files of the newest revision"
run ls --from "$medium" -R "$tree"

# The older revision's time, from the JSON form: revisions come newest first.
older=$("$varnex" snapshots --from "$medium" --json | grep -o '"time":"[^"]*"' | sed -n 2p |
  sed 's/^"time":"//; s/"$//')
if [ -z "$older" ]; then
  echo "the medium holds no older revision" >&2
  exit 1
fi

step "Restore of the first revision ($older)"
echo "A medium keeps only the newest copy of each file: docs/list.txt changed since, so its first"
echo "version cannot come back. varnex names it and says why (exit status 3 is expected here);"
echo "the other files come back as they were."
status=0
run restore --from "$medium" --at "$older" --target "$work/first" || status=$?
if [ "$status" -ne 3 ]; then
  echo "expected exit status 3 from the restore of the first revision, got $status" >&2
  exit 1
fi
first=$work/first/Drive_C$tree
for f in docs/notes/monday.txt src/main.c src/Makefile photos/holiday.raw; do
  cmp "$tree/$f" "$first/$f"
  echo "same: $f"
done
if [ -e "$first/docs/notes/tuesday.txt" ]; then
  echo "docs/notes/tuesday.txt came back from a revision that did not hold it" >&2
  exit 1
fi
echo "absent, as it should be: docs/notes/tuesday.txt (added later)"

step "Restore of the newest revision"
run restore --from "$medium" --target "$work/newest"
newest=$work/newest/Drive_C$tree
(cd "$tree" && find . -type f | sort) | while read -r f; do
  cmp "$tree/$f" "$newest/$f"
  echo "same: ${f#./}"
done

step "Check of every copy on the medium"
run check --from "$medium" --read-data

step "All is well"
echo "The work folder $work holds the sample tree, the medium, both restores and varnex's base"
echo "folder; look around, then remove it with: rm -rf '$work'"
