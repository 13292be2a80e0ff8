#!/usr/bin/env bash
# The reference server under load: varnex-server runs as its own process on loopback (ports the
# system picks) and bench_server drives it with the engine's client session, plain and TLS.
#   bench/server.sh [BUILD_DIR]        (default: build-release, configured Release if absent)
# Environment: CLIENTS (default 200), IDLE (default 200), LOGIN_SECONDS (default 3). Each client
# is a process of its own (a process holds one session).
#
# login/s:       sequential Open + CloseSession rounds on one account.
# server ms/login: the daemon's user + system CPU (from /proc) over those rounds, per login.
# load:          CLIENTS client processes let go at once, one account each: login, a check-in that makes the set,
#                a usage query, logout; wall time and failures (the bar: 0 failures).
# KiB/idle:      the daemon's VmRSS with IDLE logged-in idle sessions, less before, per session.
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
clients=${CLIENTS:-200}
idle=${IDLE:-200}
login_seconds=${LOGIN_SECONDS:-3}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

build_release "$build" bench_server varnex-server
bench=$build/bench/bench_server
daemon=$build/tools/varnex-server/varnex-server
[ -x "$daemon" ] || daemon=$(find "$build" -name varnex-server -type f -perm -u+x | head -n1)

say "state folder and $clients accounts"
"$daemon" init --state "$work/state" --redirector 127.0.0.1:0 --listen 127.0.0.1:0 >/dev/null
accounts=$work/accounts
for ((i = 0; i < clients; i++)); do
  "$daemon" account add --state "$work/state" "bench$i" |
    awk '/machine id/ { id = $3 } /token/ { print id, $2 }' >>"$accounts"
done
export BUENG_CA_FILE=$work/state/ca.pem
ticks=$(getconf CLK_TCK)

# cpu PID: the process's user + system time in clock ticks
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

# start KIND: the daemon with TLS on or off, the connection limit raised; sets redir_port
start() {
  local tls=$1
  sed -i -e "s/^enabled *=.*/enabled = $tls/" -e "s/^max_connections *=.*/max_connections = 4096/" \
    "$work/state/server.ini"
  "$daemon" run --state "$work/state" >"$work/ports" 2>"$work/log" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^session' "$work/ports" 2>/dev/null && break
    sleep 0.1
  done
  redir_port=$(awk '/^redirector/ { n = split($2, a, ":"); print a[n] }' "$work/ports")
  [ -n "$redir_port" ] || { echo "varnex-server did not start:" >&2; cat "$work/log" >&2; exit 1; }
}
stop() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# run_clients KIND N HOLD: N client processes armed first, then let go at once; prints the wall
# time from the start until the last one ended (each one's output in client-I)
run_clients() {
  local kind=$1 n=$2 hold=$3 i pids=()
  rm -f "$work"/client-* "$work/go"
  for ((i = 0; i < n; i++)); do
    "$bench" client "$kind" "$redir_port" "$accounts" "$i" "$work/go" ${hold:+"$hold"} >"$work/client-$i" &
    pids+=($!)
  done
  for _ in $(seq 600); do
    [ "$(cat "$work"/client-* | grep -c '^armed')" -ge "$n" ] && break
    sleep 0.1
  done
  local t0 t1
  t0=$(date +%s.%N)
  touch "$work/go"
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

declare -A fig
for kind in plain tls; do
  start "$([ "$kind" = tls ] && echo 1 || echo 0)"
  say "$kind: sequential logins"
  before=$(cpu "$server_pid")
  line=$("$bench" login "$kind" "$redir_port" "$accounts" "$login_seconds")
  after=$(cpu "$server_pid")
  rounds=$(awk '{ print $2 }' <<<"$line")
  fig[login-$kind]=$(awk '{ print $(NF-1) }' <<<"$line")
  fig[cpu-$kind]=$(awk -v t=$((after - before)) -v h="$ticks" -v n="$rounds" \
    'BEGIN { printf "%.3f", t / h * 1000 / n }')

  say "$kind: $clients clients at once"
  fig[load-$kind]=$(run_clients "$kind" "$clients" "")
  fig[fail-$kind]=$(grep -L '^ok' "$work"/client-* | wc -l)

  say "$kind: $idle idle sessions"
  before=$(rss "$server_pid")
  touch "$work/hold"
  run_clients "$kind" "$idle" "$work/hold" >/dev/null &
  runner=$!
  for _ in $(seq 1200); do
    [ "$(cat "$work"/client-* 2>/dev/null | grep -c '^ready')" -ge "$idle" ] && break
    sleep 0.1
  done
  after=$(rss "$server_pid")
  rm -f "$work/hold"
  wait "$runner"
  fig[idle-fail-$kind]=$(grep -L '^ok' "$work"/client-* | wc -l)
  fig[rss-$kind]=$(awk -v a="$after" -v b="$before" -v n="$idle" \
    'BEGIN { printf "%.1f", (a - b) / n }')
  fig[base-$kind]=$before
  sleep 1
  stop
done

row() { printf '%-26s %12s %12s\n' "$@"; }
echo "varnex-server on loopback (load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
row "" plain TLS
row "login/s (sequential)" "${fig[login-plain]}" "${fig[login-tls]}"
row "server CPU ms/login" "${fig[cpu-plain]}" "${fig[cpu-tls]}"
row "$clients at once: wall s" "${fig[load-plain]}" "${fig[load-tls]}"
row "$clients at once: failures" "${fig[fail-plain]}" "${fig[fail-tls]}"
row "server RSS KiB (before)" "${fig[base-plain]}" "${fig[base-tls]}"
row "server KiB/idle session" "${fig[rss-plain]}" "${fig[rss-tls]}"
row "idle sessions: failures" "${fig[idle-fail-plain]}" "${fig[idle-fail-tls]}"
echo "bar: 0 failures with $clients clients at once"
