// The raw form of files whose attributes say encrypted (docs/formats/raw-encrypted.md), shared by
// its export and its import. All numbers little-endian:
//
//   offset  size  field
//   0       8     signature "BUENGRAW"
//   8       u16   version (1)
//   10      u16   header size in bytes (32; a reader skips header bytes it does not know)
//   12      u32   file attribute bits
//   16      u64   data length in bytes
//   24      u64   reserved, 0
//   32      ...   the file's bytes, exactly data length of them; nothing follows
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::platform {

inline constexpr char kRawSignature[8] = {'B', 'U', 'E', 'N', 'G', 'R', 'A', 'W'};
inline constexpr uint16_t kRawVersion = 1;
inline constexpr size_t kRawHeaderSize = 32;
// Largest header a reader accepts (a later version may grow it).
inline constexpr size_t kRawMaxHeaderSize = 4096;

// Header fields.
inline constexpr size_t kRawSignatureAt = 0;
inline constexpr size_t kRawVersionAt = 8;
inline constexpr size_t kRawHeaderSizeAt = 10;
inline constexpr size_t kRawAttributesAt = 12;
inline constexpr size_t kRawDataLengthAt = 16;
inline constexpr size_t kRawReservedAt = 24;
// What a reader needs before it knows the header's size: signature, version and header size.
inline constexpr size_t kRawLeadBytes = kRawAttributesAt;

static_assert(kRawVersionAt == kRawSignatureAt + sizeof kRawSignature &&
              kRawHeaderSizeAt == kRawVersionAt + 2 && kRawAttributesAt == kRawHeaderSizeAt + 2 &&
              kRawDataLengthAt == kRawAttributesAt + 4 && kRawReservedAt == kRawDataLengthAt + 8 &&
              kRawHeaderSize == kRawReservedAt + 8);

}  // namespace bueng::platform
