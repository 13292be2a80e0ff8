#!/usr/bin/env bash
# Installs the Debian packages that are missing, when run as root.
#   scripts/deps.sh build   what building the engine and varnex needs
#   scripts/deps.sh test    that, plus the test, benchmark and fuzzing tools
set -euo pipefail
pkgs=(cmake ninja-build g++ zlib1g-dev libssl-dev)
if [ "${1:-build}" = test ]; then
  pkgs+=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev attr pkg-config)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
