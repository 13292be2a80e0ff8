// The list file's layout (docs/formats/list-files.md), shared by its writer and its reader. A list
// file is a plain sequence of records, nothing before the first and nothing after the last. All
// numbers little-endian:
//
//   head    10      five u16: the byte lengths of parts 0 to 4 (0: the part is absent)
//   parts   ...     part 0, then parts 1 to 4, each exactly as long as its head field says
//
// Part 0 is always a path in UTF-16 without terminator. The writer's forms (lengths of parts 0-4):
//
//   text             2L, 0, 0, 0, 0     the path
//   text with value  2L, 8, 0, 0, 0     the path; a u64 value
//   path             2L, 8, N, 0, 2M    the path; a u64 value; N bytes of data; a second text
//   entry            2L, 16, V, 74, 0   the full path; the whole-file MD5; V bytes of entry
//                                       variables; the entry block below
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::listfmt {

inline constexpr size_t kPartCount = 5;
inline constexpr size_t kHeadBytes = 2 * kPartCount;

// The parts by index.
inline constexpr size_t kPartPath = 0;
inline constexpr size_t kPartValue = 1;   // text with value, path: the u64 value; entry: MD5
inline constexpr size_t kPartData = 2;    // path: the data; entry: the entry variables
inline constexpr size_t kPartBlock = 3;   // entry: the entry block
inline constexpr size_t kPartTarget = 4;  // path: the second text

inline constexpr size_t kValueBytes = 8;
inline constexpr size_t kMd5Bytes = 16;

// A path (and a second text) holds fewer than this many UTF-16 units: the writer refuses longer
// ones and the reader returns no text for them.
inline constexpr size_t kMaxPathUnits = 260;
// The longest part 0 the reader returns as a text, in bytes (259 units).
inline constexpr size_t kMaxTextBytes = 2 * (kMaxPathUnits - 1);

// The entry block: the catalog entry's fields packed without gaps.
inline constexpr size_t kBlockAttributes = 0;   // u32
inline constexpr size_t kBlockCreation = 4;     // u64, 100 ns since 1601
inline constexpr size_t kBlockLastAccess = 12;  // u64
inline constexpr size_t kBlockLastWrite = 20;   // u64
inline constexpr size_t kBlockSize = 28;        // u64
inline constexpr size_t kBlockShortName = 36;   // 14 bytes
inline constexpr size_t kBlockShortNameBytes = 14;
inline constexpr size_t kBlockRevisionTime = 50;   // u64, backup time of the shown revision
inline constexpr size_t kBlockState = 58;          // u32
inline constexpr size_t kBlockDigestWord = 62;     // u32, the file digest's reserved word
inline constexpr size_t kBlockSetDescriptor = 66;  // u64 (0 for record layouts 0 and 1)
inline constexpr size_t kBlockBytes = 74;

// Text records of the record cache of a loaded list.
inline constexpr size_t kTextCacheSize = 48;

}  // namespace bueng::listfmt
