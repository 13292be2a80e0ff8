#!/usr/bin/env bash
# The client's server session on loopback (bench_session against the scripted redirector and
# session server), beside the framed transport's raw figure from the same run (bench_transport):
#   bench/session.sh [BUILD_DIR]        (default: build-release, configured Release if absent)
# Environment: BYTES (default 256 MiB), LOGIN_SECONDS (default 3), RUNS (default 1: each figure
# is the best of that many runs, for a machine shared with other work).
#
# login/s:  Open + CloseSession rounds (redirector, connect, key agreement, login, logout),
#           plain and TLS.
# upload, download: UploadFile / DownloadWholeFile of a BYTES file, the server end appending to /
#           reading from a real file; "resume": the server cuts the first attempt at half and the
#           session reconnects and goes on at the server's position (reconnection in the time).
# framed:   bench_transport's frames of the same BYTES on the same connection kind. File data off
#           TLS is always enciphered, so plain session transfers stand beside "frames DES"; the
#           server allows clear data on TLS, so TLS transfers stand beside "frames TLS".
# The bar: session upload and download >= 0.85 x the framed figure of their connection kind.
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
bytes=${BYTES:-268435456}
login_seconds=${LOGIN_SECONDS:-3}
runs=${RUNS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_release "$build" bench_session bench_transport
session=$build/bench/bench_session
transport=$build/bench/bench_transport

say "certificate (for bench_transport; bench_session makes its own)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# best PROGRAM ARGS...: the highest rate (the line's next-to-last field) of RUNS runs
best() {
  local top="" rate i
  for ((i = 0; i < runs; i++)); do
    rate=$("$@" | awk '{ print $(NF-1) }')
    top=$(awk -v a="$top" -v b="$rate" 'BEGIN { print (a == "" || b + 0 > a + 0) ? b : a }')
  done
  echo "$top"
}

declare -A fig
for kind in plain tls; do
  say "$kind: logins"
  fig[login-$kind]=$(best "$session" login "$kind" "$login_seconds")
  for mode in upload download upload-resume download-resume; do
    say "$kind: $mode"
    fig[$mode-$kind]=$(best "$session" "$mode" "$kind" "$bytes")
  done
done
say "framed: frames DES, frames TLS"
fig[framed-plain]=$(best "$transport" frames-des "$bytes")
fig[framed-tls]=$(best "$transport" frames-tls "$bytes" "$work/cert.pem" "$work/key.pem" \
  "$work/cert.pem")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
row() { printf '%-22s %12s %12s\n' "$@"; }
echo "session on loopback, BYTES=$bytes, best of $runs (load: $(cut -d' ' -f1-3 /proc/loadavg))"
row "" plain TLS
row "login/s" "${fig[login-plain]}" "${fig[login-tls]}"
row "framed MB/s" "${fig[framed-plain]} (DES)" "${fig[framed-tls]}"
for mode in upload download upload-resume download-resume; do
  row "$mode MB/s" "${fig[$mode-plain]}" "${fig[$mode-tls]}"
  row "  x framed" "$(ratio "${fig[$mode-plain]}" "${fig[framed-plain]}")" \
    "$(ratio "${fig[$mode-tls]}" "${fig[framed-tls]}")"
done
echo "bar: upload and download >= 0.85 x framed (plain beside frames DES, TLS beside frames TLS)"
