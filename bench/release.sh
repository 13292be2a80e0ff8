# Shared by the benchmark scripts (sourced): progress lines, /usr/bin/time, and a Release build of
# the benchmark programs.
#   say TEXT...                 a progress line on stderr
#   build_release BUILD TARGET... configures BUILD as a Release build when it has no build files
#                               yet, then builds the named benchmark programs

say() { echo "== $*" >&2; }

[ -x /usr/bin/time ] || { export DEBIAN_FRONTEND=noninteractive; apt-get install -y time >/dev/null; }

build_release() {
  local build=$1
  shift
  if [ ! -f "$build/build.ninja" ]; then
    say "configuring $build (Release)"
    local launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$repo_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUENG_TESTS=OFF \
      -DBUENG_BENCH=ON "${launcher[@]}" >/dev/null
  fi
  say "building $*"
  ninja -C "$build" "$@" >/dev/null ||
    { echo "cannot build $* in $build (-DBUENG_BENCH=ON?)" >&2; exit 1; }
}
