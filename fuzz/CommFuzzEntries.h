// Entry functions of the fuzz targets of the framing (a client reading replies, a client receiving
// a file, a server reading requests and file uploads), shared with the regression test that
// replays their saved inputs (tests/comm/CommFuzzRegressionTest.cpp). The peer's bytes come from
// a stream over memory; the first bytes of the input pick the settings. Each reader must answer
// arbitrary bytes with codes: never crash, overrun, write past the buffer it was given or
// allocate by a count the peer sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/MemoryStream.h"
#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "platform/VolumeMap.h"

namespace bueng::fuzz {

inline constexpr uint8_t kFuzzKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

inline void Configure(CmCommIO& io, uint8_t flags) {
  io.SetSessionKey(kFuzzKey);
  io.SetMessageEncryption(flags & 1);
  io.SetDataEncryption(flags & 2);
}

// Input: flags, reply length (u16), then the server's bytes.
inline void ReplyFrameInput(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const uint32_t replyLength = data[1] | uint32_t{data[2]} << 8;
  test::MemoryStream wire;
  wire.SetInput({data + 3, size - 3});
  TransferProgress progress;
  CmCommIO io(wire, progress);
  Configure(io, data[0]);
  std::vector<uint8_t> reply(replyLength + 16, 0xA5);
  CommRequest rq{1, nullptr, 0, reply.data(), replyLength};
  for (int i = 0; i < 4; ++i) {
    CallContext ctx;
    if (io.SendRequest(ctx, rq, (data[0] & 4) != 0) != 0) std::abort();
    if (io.ReceiveReply(ctx, rq) != 0 && ctx.GetCode() == 0) std::abort();
    for (size_t k = replyLength; k < reply.size(); ++k)
      if (reply[k] != 0xA5) std::abort();
  }
}

// Input: flags, then the server's bytes (a file-receive header and data) for a file on drive F.
inline void FileReceiveInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bueng-fuzz-comm-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    static const std::filesystem::path removeAtExit = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    (void)platform::SetDriveRoot(u"F", dir.string().c_str());
    return dir.string();
  }();
  if (size < 1) return;
  test::MemoryStream wire;
  wire.SetInput({data + 1, size - 1});
  TransferProgress progress;
  CmCommIO io(wire, progress);
  Configure(io, data[0]);
  ReceiveFileOptions options;
  options.append = (data[0] & 4) != 0;
  options.maxBytes = 1u << 20;
  CallContext ctx;
  const uint32_t rc = io.ReceiveFile(ctx, u"F:\\download.bin", options);
  if (rc == 0 && std::filesystem::file_size(folder + "/download.bin") > (2u << 20)) std::abort();
}

// A sink that only counts.
class CountingSink final : public ContentSink {
 public:
  uint32_t Put(const uint8_t*, uint32_t length) override {
    bytes += length;
    return 0;
  }
  uint64_t bytes = 0;
};

// Input: flags, then the client's bytes: request frames, then (after the first failure) a file
// upload.
inline void RequestFrameInput(const uint8_t* data, size_t size) {
  if (size < 1) return;
  test::MemoryStream wire;
  wire.SetInput({data + 1, size - 1});
  TransferProgress progress;
  CmCommIO io(wire, progress, CommRole::kServer);
  Configure(io, data[0]);
  CallContext ctx;
  ReceivedRequest rq;
  for (int i = 0; i < 8 && io.ReceiveRequest(ctx, rq) == 0; ++i) {
    if (rq.payload.size() > frame::kMaxRequestBytes) std::abort();
    const uint32_t sent = rq.replyLength == 0 ? io.SendReply(ctx, 0, nullptr, 0)
                                              : io.SendErrorReply(ctx, 0x200007DC, "length");
    if (sent != 0) std::abort();
  }
  uint32_t count = 0;
  uint64_t position = 0;
  if (io.AcceptFileHeader(ctx, count, position) != 0) return;
  CountingSink sink;
  if (io.AcceptFileData(ctx, sink, count) == 0 && sink.bytes != count) std::abort();
}

}  // namespace bueng::fuzz
