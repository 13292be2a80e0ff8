// The archive block header and its payload flags, shared by the block writer, the readers and
// the tools (docs/formats/archive-blocks.md).
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::abh {

inline constexpr uint16_t kSignature = 0xEDDE;
inline constexpr size_t kHeaderBytes = 29;
// The older header of return files whose file header asks for it: no chunk byte.
inline constexpr size_t kLegacyHeaderBytes = 28;

// Field offsets of the 29-byte header (the older one has no chunk byte: `Size` at 24, flags at 26).
inline constexpr size_t kSignatureAt = 0;
inline constexpr size_t kDigestAt = 2;
inline constexpr size_t kFirstBytesAt = 18;
inline constexpr size_t kBlockSizeAt = 20;
inline constexpr size_t kArchiveSetAt = 22;
inline constexpr size_t kChunkAt = 24;
inline constexpr size_t kPayloadSizeAt = 25;
inline constexpr size_t kFlagsAt = 27;
inline constexpr size_t kLegacyPayloadSizeAt = 24;
inline constexpr size_t kLegacyFlagsAt = 26;

// The largest plain block, and how far a stored payload may exceed its block.
inline constexpr uint16_t kMaxBlockBytes = 2048;
inline constexpr uint16_t kPayloadPadBytes = 128;
inline constexpr size_t kMaxPayloadBytes = kMaxBlockBytes + kPayloadPadBytes;
// The largest block on disk: header and payload.
inline constexpr size_t kMaxEncodedBytes = kHeaderBytes + kMaxPayloadBytes;
// The compressor's output area.
inline constexpr size_t kDeflateAreaBytes = 4096;

inline constexpr uint16_t kFlagEncrypted = 0x01;
inline constexpr uint16_t kFlagCompressed = 0x02;
inline constexpr uint16_t kFlagAes = 0x04;      // with kFlagEncrypted; else DES-CBC
inline constexpr uint16_t kFlagDeflate = 0x08;  // with kFlagCompressed; else implode
inline constexpr uint16_t kKnownFlags = 0x0F;

}  // namespace bueng::abh
