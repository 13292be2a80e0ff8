// Layout of return files (".RTN"): the files a server sends back for a restore. Shared by the
// per-file header reader, the container reader and the test builder; docs/formats/return-file.md
// describes it.
//
//   head      u16 0xADBE, u16 version (at most 0x0200)
//   keys      u16 count, count x 8-byte archive keys, then 82 bytes not interpreted (only when
//             the count is not 0)
//   files     per file: a file header (below), the catalog entry record (50 or 58 bytes) and its
//             long name, then the file's archive blocks
//   end       28 bytes beginning with 0xADBE
//   seal      the MD5 of everything before it (16 bytes)
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::retfmt {

// Container.
inline constexpr uint16_t kHeadSignature = 0xADBE;
inline constexpr uint16_t kMaxHeadVersion = 0x0200;
inline constexpr size_t kHeadBytes = 4;
inline constexpr size_t kKeyBytes = 8;
inline constexpr size_t kExtraBytes = 82;      // after the keys, when there are any
inline constexpr size_t kEndRecordBytes = 28;  // begins with kHeadSignature
inline constexpr size_t kSealBytes = 16;

// File header, version 0x0301 (34 bytes, then the two paths).
inline constexpr uint16_t kFileSignature = 0xCEFA;
inline constexpr uint16_t kFileVersion = 0x0301;
inline constexpr size_t kFixedBytes = 34;
inline constexpr size_t kOffVersion = 2;
inline constexpr size_t kOffFirstLength = 4;
inline constexpr size_t kOffSecondLength = 6;
inline constexpr size_t kOffBlockCount = 8;
inline constexpr size_t kOffFlags = 16;
inline constexpr size_t kOffDigest = 18;
// A path's length with its terminating zero byte is below this.
inline constexpr size_t kPathLengthLimit = 3073;

// File header of versions below 0x0301 (546 bytes, paths in fixed fields).
inline constexpr size_t kLegacyBytes = 546;
inline constexpr size_t kLegacyPathBytes = 260;
inline constexpr size_t kLegacyOffFirstPath = 4;
inline constexpr size_t kLegacyOffSecondPath = 264;
inline constexpr size_t kLegacyOffBlockCount = 524;  // u32
inline constexpr size_t kLegacyOffFlags = 528;
inline constexpr size_t kLegacyOffDigest = 530;

// Flags of a file header.
inline constexpr uint16_t kFlagHasDigest = 0x01;     // the digest field holds the file's MD5
inline constexpr uint16_t kFlagMayReplace = 0x02;    // an existing file may be replaced
inline constexpr uint16_t kFlagAskToReplace = 0x04;  // ask before replacing
inline constexpr uint16_t kFlagLegacyBlocks = 0x08;  // blocks have the 28-byte legacy header

// A path converted to wide text has fewer units than this.
inline constexpr size_t kPathUnits = 1024;

}  // namespace bueng::retfmt
