// The socket transport's throughput on loopback: BYTES sent through a client CmWSock to a server
// CmWSock (a thread of this program) in 64 KiB sends and receives, plain or with TLS, then a
// one-byte answer. Prints the rate; run under /usr/bin/time -v for the peak RSS.
//   bench_transport plain BYTES
//   bench_transport tls BYTES CERT KEY CA      (a certificate for "localhost" and its CA)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/CmListener.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "comm/TransferProgress.h"

using namespace bueng;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kTimeoutMs = 60000;

int Usage() {
  std::fprintf(stderr, "usage: bench_transport plain|tls BYTES [CERT KEY CA]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  const bool tls = mode == "tls";
  if ((!tls && mode != "plain") || (tls && argc < 6)) return Usage();

  std::unique_ptr<CmTlsContext> serverTls;
  std::unique_ptr<CmTlsContext> clientTls;
  CallContext ctx;
  if (tls && (CmTlsContext::CreateServer(ctx, argv[3], argv[4], serverTls) != 0 ||
              CmTlsContext::CreateClient(ctx, clientTls) != 0)) {
    std::fprintf(stderr, "TLS contexts: 0x%08X\n", ctx.GetCode());
    return 1;
  }
  CmListener listener;
  if (listener.Listen(ctx, "127.0.0.1", 0) != 0) {
    std::fprintf(stderr, "listen: 0x%08X\n", ctx.GetCode());
    return 1;
  }

  uint32_t serverCode = 0;
  std::thread server([&] {
    CallContext c;
    TransferProgress progress;
    CmWSock conn(progress, CmWSockOptions{});
    serverCode = listener.Accept(c, kTimeoutMs, serverTls.get(), kTimeoutMs, conn);
    std::vector<uint8_t> buffer(kChunk);
    for (uint64_t left = bytes; serverCode == 0 && left > 0;) {
      const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
      serverCode = conn.Receive(c, kTimeoutMs, buffer.data(), n, nullptr);
      left -= n;
    }
    const uint8_t done = 1;
    if (serverCode == 0) serverCode = conn.Send(c, kTimeoutMs, &done, 1);
    if (serverCode == 0) serverCode = conn.Close(c);
  });

  TransferProgress progress;
  CmWSockOptions options;
  options.tls = tls;
  options.tlsContext = clientTls.get();
  if (tls) options.caFile = argv[5];
  CmWSock client(progress, options);
  std::vector<uint8_t> data(kChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const auto start = std::chrono::steady_clock::now();
  uint32_t code = client.Connect(ctx, "localhost", listener.port());
  for (uint64_t left = bytes; code == 0 && left > 0;) {
    const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
    code = client.Send(ctx, kTimeoutMs, data.data(), n);
    left -= n;
  }
  uint8_t done = 0;
  if (code == 0) code = client.Receive(ctx, kTimeoutMs, &done, 1, nullptr);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code == 0) code = client.Close(ctx);
  server.join();
  if (code != 0 || serverCode != 0) {
    std::fprintf(stderr, "transfer failed: client 0x%08X server 0x%08X\n", code, serverCode);
    return 1;
  }
  std::printf("%s %llu bytes %.3f s %.1f MB/s\n", mode.c_str(),
              static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6);
  return 0;
}
