#!/usr/bin/env bash
# The main job on built-in defaults: install what is missing, build, run varnex.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j2 varnex bueng
build/varnex version
build/varnex explain 0x20000069
