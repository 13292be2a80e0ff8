// The include/exclude list file's layout ("Varnex.ICL", ".BCL"; docs/formats/list-file.md),
// shared by its reader and writer. All numbers little-endian:
//
//   offset    size  field
//   0         2     signature 0xACBE
//   2         2     version 0x0100
//   4         2     include count
//   6         2     exclude count
//   8         4     exclude offset (file offset of the first exclude rule; 0 without excludes)
//   12        2     longest rule in bytes, its NUL included
//   14        ...   the include rules, then the exclude rules, each UTF-8 followed by a NUL
//   end - 20  2     signature 0xACBE
//   end - 18  2     version 0x0100
//   end - 16  16    MD5 of every byte before it (the seal)
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::iclfmt {

inline constexpr uint16_t kSignature = 0xACBE;
inline constexpr uint16_t kVersion = 0x0100;
// The stamp, signature then version, opens the header and the trailer.
inline constexpr uint32_t kStampBytes = 4;
inline constexpr uint32_t kSignatureAt = 0;  // within a stamp
inline constexpr uint32_t kVersionAt = 2;    // within a stamp

// Header fields (file offsets).
inline constexpr uint32_t kIncludeCountAt = 4;
inline constexpr uint32_t kExcludeCountAt = 6;
inline constexpr uint32_t kExcludeOffsetAt = 8;
inline constexpr uint32_t kLongestRuleAt = 12;
inline constexpr uint32_t kDataPos = 14;  // first rule; also the header's size

// The trailer: the stamp and the seal, at the end of the file.
inline constexpr uint32_t kSealBytes = 16;
inline constexpr uint32_t kTrailerBytes = kStampBytes + kSealBytes;

// The shortest longest-rule value of a file that holds rules: one byte and its NUL.
inline constexpr uint16_t kMinLongestRule = 2;
inline constexpr size_t kMaxRulesPerList = 0xFFFF;
inline constexpr size_t kMaxRuleBytes = 0xFFFE;  // UTF-8 bytes of one rule without its NUL

static_assert(kIncludeCountAt == kStampBytes && kExcludeCountAt == kIncludeCountAt + 2 &&
              kExcludeOffsetAt == kExcludeCountAt + 2 && kLongestRuleAt == kExcludeOffsetAt + 4 &&
              kDataPos == kLongestRuleAt + 2);

}  // namespace bueng::iclfmt
