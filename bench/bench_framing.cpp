// The framing's throughput in memory, plain and DES-enciphered: request frames of the largest
// payload (5000 bytes) as the client sends them and as the server reads them, and file data in
// 8192-byte blocks as the server serves it and as it takes an upload. No socket: a stream over
// memory, so the figures are the codec's own (checksum, copies, cipher). bench/framing.sh runs it
// beside openssl's single-core DES-CBC rate.
//   bench_framing [--benchmark_filter=...]   environment FRAMING_MB (plain; DES cases a quarter)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/MemoryStream.h"
#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "platform/VolumeMap.h"

namespace bueng {
namespace {

constexpr uint8_t kKey[8] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};

uint64_t TotalBytes(bool enciphered) {
  const char* mb = std::getenv("FRAMING_MB");
  const uint64_t plain = uint64_t(mb && *mb ? std::atoi(mb) : 1024) << 20;
  return enciphered ? plain / 4 : plain;
}

void Configure(CmCommIO& io, bool enciphered) {
  io.SetSessionKey(kKey);
  io.SetMessageEncryption(enciphered);
  io.SetDataEncryption(enciphered);
}

class ZeroSource final : public ContentSource {
 public:
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    std::memset(buffer, 0x5A, capacity);
    length = capacity;
    return 0;
  }
};

class NullSink final : public ContentSink {
 public:
  uint32_t Put(const uint8_t*, uint32_t) override { return 0; }
};

void RequestFramesOut(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  const uint64_t total = TotalBytes(enciphered);
  std::vector<uint8_t> payload(frame::kMaxRequestBytes, 0x42);
  test::MemoryStream wire;
  wire.KeepOutput(false);
  TransferProgress progress;
  CmCommIO client(wire, progress);
  Configure(client, enciphered);
  CommRequest rq{20, payload.data(), frame::kMaxRequestBytes, nullptr, 0};
  CallContext ctx;
  for (auto _ : state) {
    for (uint64_t done = 0; done < total; done += frame::kMaxRequestBytes)
      if (client.SendRequest(ctx, rq, false)) state.SkipWithError("send failed");
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void RequestFramesIn(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  const uint64_t total = TotalBytes(enciphered);
  // 256 frames in sequence: read over and over, their numbers run on through the wrap.
  std::vector<uint8_t> payload(frame::kMaxRequestBytes, 0x42);
  test::MemoryStream made;
  TransferProgress progress;
  CmCommIO client(made, progress);
  Configure(client, enciphered);
  CommRequest rq{20, payload.data(), frame::kMaxRequestBytes, nullptr, 0};
  CallContext ctx;
  for (int i = 0; i < 256; ++i)
    if (client.SendRequest(ctx, rq, false)) state.SkipWithError("send failed");
  test::MemoryStream wire;
  wire.KeepOutput(false);
  CmCommIO server(wire, progress, CommRole::kServer);
  Configure(server, enciphered);
  ReceivedRequest in;
  for (auto _ : state) {
    uint64_t done = 0;
    while (done < total) {
      wire.SetInput(made.output());
      for (int i = 0; i < 256 && done < total; ++i, done += frame::kMaxRequestBytes)
        if (server.ReceiveRequest(ctx, in)) state.SkipWithError("receive failed");
    }
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void FileDataOut(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  const uint64_t total = TotalBytes(enciphered);
  test::MemoryStream wire;
  wire.KeepOutput(false);
  TransferProgress progress;
  CmCommIO server(wire, progress, CommRole::kServer);
  Configure(server, enciphered);
  ZeroSource source;
  CallContext ctx;
  for (auto _ : state)
    if (server.ServeFile(ctx, source, total)) state.SkipWithError("serve failed");
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

void FileDataIn(benchmark::State& state) {
  const bool enciphered = state.range(0) != 0;
  const uint64_t total = TotalBytes(enciphered);
  constexpr uint32_t kUpload = 8u << 20;
  // One 8 MiB upload as the client sends it from a file, taken again and again.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("bueng-bench-framing-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "up.bin", std::ios::binary);
    const std::vector<char> bytes(kUpload, 0x5A);
    out.write(bytes.data(), bytes.size());
  }
  (void)platform::SetDriveRoot(u"U", dir.string().c_str());
  test::MemoryStream made;
  TransferProgress progress;
  CallContext ctx;
  {
    CmCommIO client(made, progress);
    Configure(client, enciphered);
    if (client.SendFile(ctx, u"U:\\up.bin", 0, kUpload, 0, false)) state.SkipWithError("upload");
  }
  std::filesystem::remove_all(dir);
  test::MemoryStream wire;
  CmCommIO server(wire, progress, CommRole::kServer);
  Configure(server, enciphered);
  NullSink sink;
  for (auto _ : state) {
    for (uint64_t done = 0; done < total; done += kUpload) {
      wire.SetInput(made.output());
      uint32_t count = 0;
      uint64_t position = 0;
      if (server.AcceptFileHeader(ctx, count, position) || server.AcceptFileData(ctx, sink, count))
        state.SkipWithError("accept failed");
    }
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}

BENCHMARK(RequestFramesOut)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RequestFramesIn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FileDataOut)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FileDataIn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bueng

BENCHMARK_MAIN();
