// The common software library file's layout (docs/formats/common-software-library.md), shared by
// its reader and whatever writes one. All numbers little-endian:
//
//   head         4        signature and version (not interpreted by the reader)
//   description  64       not interpreted by the reader
//   records      22 x n   sorted by MD5, no MD5 twice
//   trailer      20       u16 0xABCD, u16 0x0100, 16-byte MD5 of every byte before it (the seal)
//
// A record: 16-byte MD5 of a file's contents, u16 bits 16..31 of its size, u16 bits 0..15 of its
// size, u16 not interpreted.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::cslfmt {

inline constexpr size_t kHeadBytes = 4;
inline constexpr size_t kDescriptionBytes = 64;
inline constexpr size_t kFirstRecordAt = kHeadBytes + kDescriptionBytes;

// Record fields (offsets within a record).
inline constexpr size_t kRecordMd5At = 0;
inline constexpr size_t kRecordMd5Bytes = 16;
inline constexpr size_t kRecordSizeHighAt = 16;  // bits 16..31 of the size
inline constexpr size_t kRecordSizeLowAt = 18;   // bits 0..15 of the size
inline constexpr size_t kRecordSpareAt = 20;     // not interpreted
inline constexpr size_t kRecordBytes = 22;

// The trailer: signature, version, seal.
inline constexpr uint16_t kTrailerSignature = 0xABCD;
inline constexpr uint16_t kTrailerVersion = 0x0100;
inline constexpr size_t kTrailerStampBytes = 4;  // signature and version
inline constexpr size_t kSealBytes = 16;
inline constexpr size_t kTrailerBytes = kTrailerStampBytes + kSealBytes;

// Bytes of everything but the records: head, description and trailer.
inline constexpr size_t kFrameBytes = kFirstRecordAt + kTrailerBytes;

// Records are read in pages; page k starts at record kPageRecords * k.
inline constexpr size_t kPageRecords = 2977;
inline constexpr size_t kPageBytes = kPageRecords * kRecordBytes;  // 65494

static_assert(kRecordSizeHighAt == kRecordMd5At + kRecordMd5Bytes &&
              kRecordSizeLowAt == kRecordSizeHighAt + 2 && kRecordSpareAt == kRecordSizeLowAt + 2 &&
              kRecordBytes == kRecordSpareAt + 2);

}  // namespace bueng::cslfmt
