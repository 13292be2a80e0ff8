// A test-only builder of return files (layout in archive/ReturnFileFormat.h): nothing in the
// engine writes them, the server does. Blocks are taken as their encoded bytes (archive block
// header and payload), as the block writer produces them.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/ReturnFileFormat.h"
#include "base/ByteCodec.h"
#include "base/FileMd5.h"
#include "catalog/DbRecords.h"

namespace bueng::testing {

struct ReturnFileItem {
  uint16_t version = retfmt::kFileVersion;  // below 0x0301: the 546-byte header
  std::string firstPath = "C:\\Data\\a.txt";
  std::string secondPath = "Data\\a.txt";
  uint16_t flags = 0;
  Md5Digest digest{};
  std::optional<uint64_t> blockCount;  // default: blocks.size()
  DiskEntry entry;                     // the catalog entry record
  std::string longName;                // with entry.longNameLength set to its size + 1
  std::vector<std::vector<uint8_t>> blocks;
};

// The header alone, as the reader expects it.
inline std::vector<uint8_t> EncodeReturnFileHeader(const ReturnFileItem& f) {
  ByteWriter w;
  w.U16(retfmt::kFileSignature);
  w.U16(f.version);
  const uint64_t blocks = f.blockCount.value_or(f.blocks.size());
  if (f.version >= retfmt::kFileVersion) {
    w.U16(static_cast<uint16_t>(f.firstPath.size() + 1));
    w.U16(static_cast<uint16_t>(f.secondPath.size() + 1));
    w.U64(blocks);
    w.U16(f.flags);
    w.Bytes(f.digest.data(), f.digest.size());
    w.Bytes(f.firstPath.data(), f.firstPath.size());
    w.U8(0);
    w.Bytes(f.secondPath.data(), f.secondPath.size());
    w.U8(0);
  } else {
    std::array<uint8_t, retfmt::kLegacyPathBytes> field{};
    std::copy_n(f.firstPath.begin(), std::min(f.firstPath.size(), field.size()), field.begin());
    w.Bytes(field.data(), field.size());
    field.fill(0);
    std::copy_n(f.secondPath.begin(), std::min(f.secondPath.size(), field.size()), field.begin());
    w.Bytes(field.data(), field.size());
    w.U32(static_cast<uint32_t>(blocks));
    w.U16(f.flags);
    w.Bytes(f.digest.data(), f.digest.size());
  }
  return w.buffer();
}

class ReturnFileBuilder {
 public:
  uint16_t headVersion = retfmt::kMaxHeadVersion;
  std::vector<std::array<uint8_t, retfmt::kKeyBytes>> keys;
  std::vector<ReturnFileItem> files;
  bool endRecord = true;

  // The whole file: head, keys, files, end record, seal.
  std::vector<uint8_t> Build() const {
    ByteWriter w;
    w.U16(retfmt::kHeadSignature);
    w.U16(headVersion);
    w.U16(static_cast<uint16_t>(keys.size()));
    for (const auto& k : keys) w.Bytes(k.data(), k.size());
    if (!keys.empty()) w.Zeros(retfmt::kExtraBytes);
    for (const ReturnFileItem& f : files) {
      w.Bytes(EncodeReturnFileHeader(f));
      DiskEntry e = f.entry;
      if (!f.longName.empty()) e.longNameLength = static_cast<uint16_t>(f.longName.size() + 1);
      PutEntryRecord(w, e);
      if (e.longNameLength) {
        w.Bytes(f.longName.data(), f.longName.size());
        w.U8(0);
      }
      for (const auto& b : f.blocks) w.Bytes(b);
    }
    if (endRecord) {
      w.U16(retfmt::kHeadSignature);
      w.Zeros(retfmt::kEndRecordBytes - 2);
    }
    std::vector<uint8_t> out = w.buffer();
    const Md5Digest seal = Md5Of(out.data(), out.size());
    out.insert(out.end(), seal.begin(), seal.end());
    return out;
  }
  // Where the data region of a built file ends (before the seal).
  static uint64_t DataEnd(const std::vector<uint8_t>& built) {
    return built.size() - retfmt::kSealBytes;
  }
  // Offset of the first file header.
  size_t FirstFileOffset() const {
    return retfmt::kHeadBytes + 2 + keys.size() * retfmt::kKeyBytes +
           (keys.empty() ? 0 : retfmt::kExtraBytes);
  }
};

}  // namespace bueng::testing
