#!/usr/bin/env bash
# The socket transport's throughput on loopback beside a raw socket pipe and OpenSSL's own TLS
# pipe of the same bytes:
#   bench/transport.sh [BUILD_DIR]        (default: build-release, configured Release if absent)
# Environment: BYTES (default 1 GiB).
#
# plain: bench_transport sends BYTES through the transport (client and server roles in one
#        process) in 64 KiB sends; beside it socat from /dev/zero to /dev/null over TCP.
# tls:   the same over TLS (our BIO on the platform socket); beside it openssl s_client feeding
#        s_server, with a throw-away self-signed certificate for localhost.
# Peak RSS of bench_transport is measured at BYTES and at BYTES/8: it must not grow with the size.
# socat is installed with apt-get when missing (for this bench only).
set -euo pipefail

repo_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/release.sh
. "$repo_root/bench/release.sh"
build=${1:-$repo_root/build-release}
bytes=${BYTES:-1073741824}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v socat >/dev/null; then
  say "installing socat"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y socat >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y socat >/dev/null; }
fi
build_release "$build" bench_transport
bench=$build/bench/bench_transport

say "certificate"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v a="$1" -v z="$2" 'BEGIN { printf "%.1f", b / (z - a) / 1e6 }'; }
free_port() { echo $((20000 + RANDOM % 20000)); }

# ours MODE BYTES: prints "MB/s RSS_KB"
ours() {
  local mode=$1 n=$2 out
  out=$(/usr/bin/time -v "$bench" "$mode" "$n" "$work/cert.pem" "$work/key.pem" "$work/cert.pem" \
    2>"$work/time.txt")
  echo "$(echo "$out" | awk '{ print $(NF-1) }') $(awk -F': ' '/Maximum resident/ { print $2 }' "$work/time.txt")"
}

say "plain: transport"
read -r plain_rate plain_rss < <(ours plain "$bytes")
read -r _ plain_rss_small < <(ours plain $((bytes / 8)))
say "plain: socat"
port=$(free_port)
socat -u -b 65536 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
server=$!
sleep 0.3
t0=$(now)
socat -u -b 65536 "OPEN:/dev/zero,readbytes=$bytes" "TCP:127.0.0.1:$port"
wait "$server"
t1=$(now)
raw_rate=$(rate "$t0" "$t1")

say "tls: transport"
read -r tls_rate tls_rss < <(ours tls "$bytes")
read -r _ tls_rss_small < <(ours tls $((bytes / 8)))
say "tls: openssl s_client | s_server"
port=$(free_port)
# s_server ends a connection when its own input ends: it reads a pipe that stays open.
mkfifo "$work/idle"
exec 3<>"$work/idle"
openssl s_server -quiet -naccept 1 -accept "127.0.0.1:$port" -cert "$work/cert.pem" \
  -key "$work/key.pem" <"$work/idle" >/dev/null 2>"$work/s_server.err" &
server=$!
sleep 0.5
t0=$(now)
head -c "$bytes" /dev/zero |
  openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" >/dev/null 2>"$work/s_client.err"
wait "$server"
t1=$(now)
exec 3>&-
ossl_rate=$(rate "$t0" "$t1")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-6s %14s %14s %7s %14s %14s\n' "" "transport MB/s" "peer MB/s" "ratio" "RSS KiB (all)" "RSS KiB (1/8)"
printf '%-6s %14s %14s %7s %14s %14s\n' plain "$plain_rate" "$raw_rate (socat)" \
  "$(ratio "$plain_rate" "$raw_rate")" "$plain_rss" "$plain_rss_small"
printf '%-6s %14s %14s %7s %14s %14s\n' tls "$tls_rate" "$ossl_rate (openssl)" \
  "$(ratio "$tls_rate" "$ossl_rate")" "$tls_rss" "$tls_rss_small"
echo "bars: plain >= 0.90 x socat, tls >= 0.80 x openssl, RSS independent of size"
