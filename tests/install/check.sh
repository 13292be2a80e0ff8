#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small C host against it twice: with
# pkg-config and with find_package(bueng). Each host loads the installed library and asks its
# version.
#   check.sh BUILD_DIR C_COMPILER
set -euo pipefail
build=$1
cc=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/libbueng.so include/bueng/bueng.h bin/varnex lib/pkgconfig/bueng.pc \
  lib/cmake/bueng/bueng-config.cmake lib/cmake/bueng/bueng-config-version.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
cat >"$work/host.c" <<'C'
#include <bueng/bueng.h>
#include <stdio.h>
int main(void) {
  uint32_t version = 0;
  if (BuEngGetVersion(&version) != 0 || version != BUENG_VERSION) return 1;
  printf("engine %u\n", version);
  return 0;
}
C
# The installed varnex, run by name through PATH from another folder with nothing telling it where
# the engine is, finds the installed library.
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" &&
  env -u LD_LIBRARY_PATH -u BUENG_LIBRARY PATH="$prefix/bin:/usr/bin:/bin" varnex version) |
  grep -q "engine version" || { echo "the installed varnex cannot find its engine" >&2; exit 1; }
export LD_LIBRARY_PATH=$prefix/lib
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs bueng)
  # shellcheck disable=SC2086
  "$cc" "$work/host.c" $flags -o "$work/host-pc"
  "$work/host-pc"
else
  echo "pkg-config is missing: its check is skipped"
fi
mkdir -p "$work/proj"
cp "$work/host.c" "$work/proj/"
cat >"$work/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(bueng 7 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE bueng::bueng)
CM
cmake -S "$work/proj" -B "$work/proj/build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/proj/build" >/dev/null
"$work/proj/build/host"

# The host shown in the README: one folder backed up to a medium folder.
mkdir -p "$work/tree/docs" "$work/medium" "$work/base"
echo hello >"$work/tree/docs/a.txt"
"$cc" "$(dirname "$0")/backup_host.c" -I"$prefix/include" -L"$prefix/lib" -lbueng \
  -o "$work/backup_host"
env -u BUENG_DRIVES "$work/backup_host" "$work/tree" "$work/medium" "$work/base"
cmp "$work/tree/docs/a.txt" "$work/medium/Drive_C$work/tree/docs/a.txt"
