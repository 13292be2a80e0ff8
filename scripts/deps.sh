#!/usr/bin/env bash
# Installs the Debian packages the build needs, when run as root and something is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev attr)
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
