// The per-file header of a return file (layout in archive/ReturnFileFormat.h), and the end record
// that follows the last file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/FileMd5.h"

namespace bueng {

class CallContext;
class ByteSource;

// One file header, in the fields of version 0x0301 whatever version it was read from.
struct ReturnFileHeader {
  uint16_t version = 0;
  uint16_t firstLength = 0;   // bytes of the first path with its zero byte
  uint16_t secondLength = 0;  // bytes of the second path with its zero byte
  uint64_t blockCount = 0;
  uint16_t flags = 0;
  Md5Digest digest{};
  std::u16string firstPath;   // the file's full path at backup time
  std::u16string secondPath;  // the path kept below a base when a restore keeps the tree
  size_t headerBytes = 0;     // bytes the header took in the file
};

// The bytes a header at the start of `bytes` needs in all: its fixed part tells (34 + both path
// lengths, or 546 for the older versions). 0 when fewer than 34 bytes are given.
size_t ReturnFileHeaderSize(std::span<const uint8_t> bytes);

// Decodes a whole header from `bytes` (at least ReturnFileHeaderSize of them). A signature other
// than 0xCEFA or a version above 0x0301: 0x20001012. A path length of 0 or 3073 and above, a path
// that is not ended by its only zero byte, one that holds a "." or ".." component, a first path
// that is not absolute ("X:\..." or "\\server\share\..."), or a path of 1024 wide characters or
// more: 0x200008F1. Fewer bytes than the header needs: 0x2000089E.
[[nodiscard]] uint32_t DecodeReturnFileHeader(CallContext& ctx, std::span<const uint8_t> bytes,
                                              ReturnFileHeader& header);

// Whether the bytes at a position of a return file's data region are its end record: they begin
// with 0xADBE and at least 28 bytes are left before the seal.
bool IsReturnFileEnd(std::span<const uint8_t> start, uint64_t bytesLeft);

// Reads the item at `position` of a return file (on disk or in memory): the next file header, or
// the end record. `dataEnd` is where the file's data region ends (its size less the 16-byte seal):
// nothing at or after it is read, so the seal is never taken for a header. `got` receives the
// bytes read of the fixed part (34 at most). At the end record: 0x20000899. Fewer bytes than a
// header needs before dataEnd: 0x2000089E. Otherwise the codes of DecodeReturnFileHeader; on
// success the header took header.headerBytes from `position`.
[[nodiscard]] uint32_t ReadReturnFileHeader(CallContext& ctx, ByteSource& source, uint64_t position,
                                            uint64_t dataEnd, ReturnFileHeader& header,
                                            uint32_t& got);

}  // namespace bueng
