// Files of a return file as a server sends them, for tests and benchmarks: the data cut into
// archive blocks of 2048 bytes, each compressed where that makes it shorter and enciphered under
// the encoder's key, with the MD5 of the whole data in the header.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archive/BlockCodec.h"
#include "archive/ReturnFileFormat.h"
#include "base/CallContext.h"
#include "base/FileMd5.h"
#include "support/ReturnFileBuilder.h"

namespace bueng::testing {

// Test file contents of n bytes: with an odd salt pseudo-random (incompressible), with an even
// one a repeating text (compresses well).
inline std::vector<uint8_t> ItemBytes(size_t n, uint32_t salt) {
  std::vector<uint8_t> v(n);
  uint32_t x = salt * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = (salt & 1) ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>('a' + i % 11);
  }
  return v;
}

// One file of `data` stored as `firstPath` (second path `secondPath`), encoded with `encoder`
// (Init'ed with the key or without one). The entry is a normal file written at a fixed time; the
// long name is the last component of the first path. The encoder's failure code.
[[nodiscard]] inline uint32_t MakeReturnFileItem(CallContext& ctx, BlockEncoder& encoder,
                                                 const std::string& firstPath,
                                                 const std::string& secondPath,
                                                 std::span<const uint8_t> data,
                                                 ReturnFileItem& item) {
  item = ReturnFileItem{};
  item.firstPath = firstPath;
  item.secondPath = secondPath;
  item.flags = retfmt::kFlagHasDigest;
  item.digest = Md5Of(data.data(), data.size());
  item.entry.attributes = 0x20;  // archive
  item.entry.creationTime = 132000000000000000ull;
  item.entry.lastWriteTime = 133000000000000000ull;
  item.entry.lastAccessTime = item.entry.lastWriteTime;
  item.entry.size = data.size();
  item.longName = firstPath.substr(firstPath.rfind('\\') + 1);
  std::vector<uint8_t> out(abh::kMaxEncodedBytes);
  for (size_t at = 0; at < data.size(); at += abh::kMaxBlockBytes) {
    const auto block = data.subspan(at, std::min<size_t>(abh::kMaxBlockBytes, data.size() - at));
    size_t n = 0;
    if (const uint32_t rc = encoder.Encode(ctx, BlockRecordOf(block, 0), block, out, n)) return rc;
    item.blocks.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return 0;
}

}  // namespace bueng::testing
