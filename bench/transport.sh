#!/usr/bin/env bash
# The socket transport's throughput on loopback, raw and through the framing, beside a raw socket
# pipe, OpenSSL's own TLS pipe of the same bytes and OpenSSL's single-core DES-CBC rate:
#   bench/transport.sh [BUILD_DIR]        (default: build-release, configured Release if absent)
# Environment: BYTES (default 1 GiB).
#
# plain: bench_transport sends BYTES through the transport (client and server roles in one
#        process) in 64 KiB sends; beside it socat from /dev/zero to /dev/null over TCP.
# tls:   the same over TLS (our BIO on the platform socket); beside it openssl s_client feeding
#        s_server, with a throw-away self-signed certificate for localhost.
# frames: BYTES through the framing over the same connection, as file transfers in 8192-byte
#        blocks (a 64 MiB file sent again and again, from the page cache): data encryption off
#        (frames), on (frames DES: beside `openssl speed -evp des-cbc`, one core, 8192-byte
#        blocks) and over TLS (frames TLS).
# Bars: plain >= 0.90 x socat and frames >= 0.90 x socat; tls and frames TLS >= 0.80 x openssl;
# frames DES within 15% of openssl's DES-CBC rate.
# Peak RSS of bench_transport is measured at BYTES and at BYTES/8: it must not grow with the size.
# "CPU s" is the user and system time of both ends at BYTES: on a busy machine the rates fall with
# the share of the cores the two threads get, their CPU time much less.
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

# ours MODE BYTES: prints "MB/s RSS_KB CPU_S" (CPU: user and system seconds of both ends)
ours() {
  local mode=$1 n=$2 out
  out=$(/usr/bin/time -v "$bench" "$mode" "$n" "$work/cert.pem" "$work/key.pem" "$work/cert.pem" \
    2>"$work/time.txt")
  echo "$(echo "$out" | awk '{ print $(NF-1) }')" \
    "$(awk -F': ' '/Maximum resident/ { print $2 }' "$work/time.txt")" \
    "$(awk -F': ' '/User time|System time/ { t += $2 } END { printf "%.1f", t }' "$work/time.txt")"
}

say "plain: transport"
read -r plain_rate plain_rss plain_cpu < <(ours plain "$bytes")
read -r _ plain_rss_small _ < <(ours plain $((bytes / 8)))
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
read -r tls_rate tls_rss tls_cpu < <(ours tls "$bytes")
read -r _ tls_rss_small _ < <(ours tls $((bytes / 8)))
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

say "frames: plain, DES, TLS"
read -r frames_rate frames_rss frames_cpu < <(ours frames "$bytes")
read -r _ frames_rss_small _ < <(ours frames $((bytes / 8)))
read -r des_rate des_rss des_cpu < <(ours frames-des "$bytes")
read -r _ des_rss_small _ < <(ours frames-des $((bytes / 8)))
read -r ftls_rate ftls_rss ftls_cpu < <(ours frames-tls "$bytes")
read -r _ ftls_rss_small _ < <(ours frames-tls $((bytes / 8)))
say "openssl speed -evp des-cbc (one core, 8192-byte blocks)"
des_ref=$(openssl speed -seconds 3 -bytes 8192 -evp des-cbc -provider legacy -provider default \
  2>/dev/null | awk '/^DES-CBC|^des-cbc/ { v = $2; sub(/k$/, "", v); printf "%.1f", v / 1000 }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
row() { printf '%-10s %10s %22s %7s %14s %14s %6s\n' "$@"; }
row "" "ours MB/s" "peer MB/s" "ratio" "RSS KiB (all)" "RSS KiB (1/8)" "CPU s"
row plain "$plain_rate" "$raw_rate (socat)" "$(ratio "$plain_rate" "$raw_rate")" "$plain_rss" \
  "$plain_rss_small" "$plain_cpu"
row frames "$frames_rate" "$raw_rate (socat)" "$(ratio "$frames_rate" "$raw_rate")" \
  "$frames_rss" "$frames_rss_small" "$frames_cpu"
row tls "$tls_rate" "$ossl_rate (openssl)" "$(ratio "$tls_rate" "$ossl_rate")" "$tls_rss" \
  "$tls_rss_small" "$tls_cpu"
row "frames TLS" "$ftls_rate" "$ossl_rate (openssl)" "$(ratio "$ftls_rate" "$ossl_rate")" \
  "$ftls_rss" "$ftls_rss_small" "$ftls_cpu"
row "frames DES" "$des_rate" "${des_ref:-?} (des-cbc)" "$(ratio "$des_rate" "${des_ref:-0}")" \
  "$des_rss" "$des_rss_small" "$des_cpu"
echo "bars: plain, frames >= 0.90 x socat; tls, frames TLS >= 0.80 x openssl;" \
  "frames DES >= 0.85 x des-cbc; RSS independent of size (load: $(cut -d' ' -f1-3 /proc/loadavg))"
