// Entry function of the archive block fuzz target, shared with the regression test that replays
// the saved inputs (tests/archive/BlockFuzzRegressionTest.cpp). The first byte chooses the header
// layout (bit 0: the older 28-byte one) and how many of three fixed keys the reader holds (bits
// 1-2); the rest is read as a run of blocks, each decoded as a return-file reader would. The
// decoder must answer with codes, never write past the stated size, and deliver only bytes whose
// MD5 is the header's.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "archive/BlockCodec.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"

namespace bueng::fuzz {

inline constexpr ArchiveKey kFuzzKeys[3] = {{{1, 2, 3, 4, 5, 6, 7, 8}},
                                            {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
                                            {{9, 9, 9, 9, 9, 9, 9, 9}}};

inline void BlockInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const bool legacy = (data[0] & 1) != 0;
  const size_t keyCount = std::min<size_t>((data[0] >> 1) & 3, 3);
  std::span<const uint8_t> rest(data + 1, size - 1);
  BlockDecoder decoder;
  decoder.SetKeys(std::span<const ArchiveKey>(kFuzzKeys, keyCount));
  const size_t headerBytes = legacy ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
  constexpr size_t kCanary = 64;
  std::vector<uint8_t> out(abh::kMaxBlockBytes + kCanary);
  for (int guard = 0; guard < 4096 && !rest.empty(); ++guard) {
    CallContext ctx;
    BlockHeader h;
    if (ReadBlockHeader(ctx, rest, legacy, h) != 0) return;
    if (rest.size() - headerBytes < h.payloadSize) return;
    std::memset(out.data(), 0xA5, out.size());
    int used = -2;
    const uint32_t rc = decoder.Decode(ctx, h, rest.subspan(headerBytes, h.payloadSize),
                                       std::span<uint8_t>(out).first(h.de.size), used);
    for (size_t i = h.de.size; i < out.size(); ++i) {
      if (out[i] != 0xA5) std::abort();
    }
    if (rc == 0) {
      if (Md5Of(out.data(), h.de.size) != h.de.md5) std::abort();
      if (used >= static_cast<int>(keyCount)) std::abort();
    }
    rest = rest.subspan(headerBytes + h.payloadSize);
  }
}

}  // namespace bueng::fuzz
