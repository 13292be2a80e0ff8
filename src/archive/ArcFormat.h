// Layout of archive files (".ARC"): chunks of archive blocks, each chunk closed by a trailer that
// holds its digest. Shared by the writer (NewArcIo) and the scanner (ArcScan);
// docs/formats/archive-file.md describes it. Little-endian.
//
//   file head     u16 0xADDE, u16 0x0300, 15 zero bytes
//   blocks        archive blocks: a 29-byte block header (its Size field at offset 25), then
//                 Size payload bytes
//   trailer       32 bytes (short form) or 44 (long form); 0xAEDE when a chunk follows, 0xADDE
//                 after the last chunk
//   chunk head    u16 0xAEDE, u16 0x0300 (chunks 2, 3, ...), then that chunk's blocks, trailer
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::arcfmt {

inline constexpr uint16_t kFileSignature = 0xADDE;   // file head; trailer of the last chunk
inline constexpr uint16_t kChunkSignature = 0xAEDE;  // chunk head; trailer of an earlier chunk
inline constexpr uint16_t kVersion = 0x0300;
inline constexpr uint16_t kLongTrailerVersion = 0x0301;
inline constexpr size_t kFileHeadBytes = 4 + 15;
inline constexpr size_t kChunkHeadBytes = 4;

// Short trailer: signature, version, u32 blocks so far, u64 payload bytes so far, digest.
inline constexpr size_t kShortTrailerBytes = 32;
// Long trailer (when the block count passes 32 bits): signature, version 0x0301, u64 blocks,
// u64 payload bytes, 8 zero bytes, digest.
inline constexpr size_t kLongTrailerBytes = 44;
inline constexpr uint64_t kShortTrailerBlockLimit = uint64_t{1} << 32;
inline constexpr size_t kDigestBytes = 16;  // the last bytes of either trailer

inline constexpr uint32_t kLastChunkNumber = 0xFFFFFFFF;
// ChunkLength of the current (last) chunk, whose end is the end of the file.
inline constexpr uint32_t kOpenChunkLength = 0xFFFFFFFF;

// What the archive file needs of an archive block header (the block format owns the rest).
inline constexpr uint16_t kBlockSignature = 0xEDDE;
inline constexpr size_t kBlockHeaderBytes = 29;
inline constexpr size_t kBlockOffPlainSize = 20;  // De.size
inline constexpr size_t kBlockOffSize = 25;       // payload length
inline constexpr uint16_t kMaxPlainBlock = 2048;
inline constexpr uint16_t kBlockPad = 128;  // a payload is at most De.size + this

// Names of a backup's files: sixteen upper-case hexadecimal digits of its set descriptor.
inline constexpr char16_t kArchiveExtension[] = u".ARC";
inline constexpr char16_t kCatalogExtension[] = u".VDB";
inline constexpr char16_t kDifferenceExtension[] = u".DIF";

}  // namespace bueng::arcfmt
