// The socket transport's throughput on loopback: BYTES from a client CmWSock to a server CmWSock
// (a thread of this program), plain or with TLS, then a one-byte answer. Prints the rate; run
// under /usr/bin/time -v for the peak RSS.
//   raw:    64 KiB sends and receives of the connection itself
//   frames: the framing's file transfers over it: the client sends a 64 MiB file (at most BYTES)
//           as consecutive transfers in 8192-byte blocks until BYTES went, the server takes each
//           into a sink that drops the data; data encryption off (frames, frames-tls) or on
//           (frames-des)
//   bench_transport plain|frames|frames-des BYTES
//   bench_transport tls|frames-tls BYTES CERT KEY CA   (a certificate for "localhost", its CA)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/CmCommIO.h"
#include "comm/CmListener.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "comm/TransferProgress.h"
#include "platform/VolumeMap.h"

using namespace bueng;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kFileBytes = 64u << 20;
constexpr uint32_t kTimeoutMs = 60000;
constexpr uint8_t kKey[8] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_transport plain|frames|frames-des|tls|frames-tls BYTES "
               "[CERT KEY CA]\n");
  return 2;
}

class DropSink final : public ContentSink {
 public:
  uint32_t Put(const uint8_t*, uint32_t) override { return 0; }
};

void Configure(CmCommIO& io, bool enciphered) {
  io.SetTimeouts(kTimeoutMs, kTimeoutMs, kTimeoutMs);
  io.SetSessionKey(kKey);
  io.SetDataEncryption(enciphered);
}

uint32_t SendRaw(CallContext& ctx, CmWSock& client, uint64_t bytes) {
  std::vector<uint8_t> data(kChunk);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  uint32_t code = 0;
  for (uint64_t left = bytes; code == 0 && left > 0;) {
    const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
    code = client.Send(ctx, kTimeoutMs, data.data(), n);
    left -= n;
  }
  return code;
}

uint32_t ReceiveRaw(CallContext& ctx, CmWSock& server, uint64_t bytes) {
  std::vector<uint8_t> buffer(kChunk);
  uint32_t code = 0;
  for (uint64_t left = bytes; code == 0 && left > 0;) {
    const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
    code = server.Receive(ctx, kTimeoutMs, buffer.data(), n, nullptr);
    left -= n;
  }
  return code;
}

uint32_t SendFrames(CallContext& ctx, CmWSock& client, uint64_t bytes, bool enciphered) {
  CmCommIO io(client, client.progress());
  Configure(io, enciphered);
  const uint64_t fileBytes = std::min(bytes, kFileBytes);
  uint32_t code = 0;
  for (uint64_t sent = 0; code == 0 && sent < bytes;) {
    code = io.SendFile(ctx, u"T:\\send.bin", 0, std::min(fileBytes, bytes - sent), sent, sent != 0);
    sent += std::min(fileBytes, bytes - sent);
  }
  return code;
}

uint32_t ReceiveFrames(CallContext& ctx, CmWSock& server, uint64_t bytes, bool enciphered) {
  CmCommIO io(server, server.progress(), CommRole::kServer);
  Configure(io, enciphered);
  DropSink sink;
  uint32_t code = 0;
  for (uint64_t taken = 0; code == 0 && taken < bytes;) {
    uint32_t count = 0;
    uint64_t position = 0;
    code = io.AcceptFileHeader(ctx, count, position);
    if (code == 0) code = io.AcceptFileData(ctx, sink, count);
    taken += count;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
  const bool tls = mode == "tls" || mode == "frames-tls";
  const bool frames = mode.rfind("frames", 0) == 0;
  const bool enciphered = mode == "frames-des";
  if ((!tls && mode != "plain" && mode != "frames" && !enciphered) || (tls && argc < 6))
    return Usage();

  // The file the framing sends, in a temporary folder mapped as drive T (kept in the page cache).
  std::filesystem::path dir;
  if (frames) {
    dir = std::filesystem::temp_directory_path() /
          ("bueng-bench-transport-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "send.bin", std::ios::binary);
    const std::vector<char> block(kChunk, 0x5A);
    const uint64_t fileBytes = std::min(bytes, kFileBytes);
    for (uint64_t n = 0; n < fileBytes; n += kChunk)
      out.write(block.data(),
                static_cast<std::streamsize>(std::min<uint64_t>(kChunk, fileBytes - n)));
    if (!out || platform::SetDriveRoot(u"T", dir.string().c_str()) != 0) {
      std::fprintf(stderr, "cannot write %s\n", dir.string().c_str());
      return 1;
    }
  }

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
    if (serverCode == 0)
      serverCode = frames ? ReceiveFrames(c, conn, bytes, enciphered) : ReceiveRaw(c, conn, bytes);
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
  const auto start = std::chrono::steady_clock::now();
  uint32_t code = client.Connect(ctx, "localhost", listener.port());
  if (code == 0)
    code = frames ? SendFrames(ctx, client, bytes, enciphered) : SendRaw(ctx, client, bytes);
  uint8_t done = 0;
  if (code == 0) code = client.Receive(ctx, kTimeoutMs, &done, 1, nullptr);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (code == 0) code = client.Close(ctx);
  server.join();
  if (frames) {
    (void)platform::SetDriveRoot(u"T", nullptr);
    std::filesystem::remove_all(dir);
  }
  if (code != 0 || serverCode != 0) {
    std::fprintf(stderr, "transfer failed: client 0x%08X server 0x%08X\n", code, serverCode);
    return 1;
  }
  std::printf("%s %llu bytes %.3f s %.1f MB/s\n", mode.c_str(),
              static_cast<unsigned long long>(bytes), secs, bytes / secs / 1e6);
  return 0;
}
