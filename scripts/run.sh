#!/usr/bin/env bash
# The main job on built-in defaults: install what is missing, build, then use the engine through
# varnex: its version, the meaning of an error code, and what a list file selects.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUENG_TESTS=OFF -DBUENG_BENCH=OFF >/dev/null
ninja -C build -j2 varnex bueng
build/varnex version
build/varnex explain 0x20000069
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/varnex rules add "$work/Varnex.ICL" '/usr/share/*/*' --exclude '/usr/share/doc/*/*'
build/varnex rules test "$work/Varnex.ICL" /usr/share/dict/words /usr/share/doc/README
build/varnex select "$work/Varnex.ICL"
