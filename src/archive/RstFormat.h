// Layout of restore lists (".RST"): what a restore from the server asks for. Shared by the writer
// (NewRstIo), the reader (RstIo) and the job-id stamp (RstioUtils); docs/formats/restore-list.md
// describes it. Little-endian; the file is sealed (its last 16 bytes are the MD5 of the rest).
//
//   head      u16 0xDEAB, u16 version (0x0201)
//   header    82 bytes (28 in versions below 0x0200)
//   records   per record: a 26-byte record header, n bytes of selection, m bytes of name
//   end       u16 0xDEAB, u16 0x0201, 4 zero bytes
//   seal      16 bytes
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::rstfmt {

inline constexpr uint16_t kSignature = 0xDEAB;
inline constexpr uint16_t kVersion = 0x0201;
inline constexpr uint16_t kFirstLongHeaderVersion = 0x0200;
inline constexpr uint16_t kVersion0101 = 0x0101;  // 31-byte record headers
inline constexpr size_t kHeadBytes = 4;

// The job id that stands until the server has assigned the job.
inline constexpr uint64_t kJobPlaceholder = 0xDEAD;

// Header (version 0x0201).
inline constexpr size_t kHeaderBytes = 82;
inline constexpr size_t kHdrJobId = 0;
inline constexpr size_t kHdrFlags = 8;
inline constexpr size_t kHdrMachineId = 10;
inline constexpr size_t kHdrToken = 14;
inline constexpr size_t kHdrRedirector = 30;
inline constexpr size_t kRedirectorBytes = 50;  // UTF-8, zero-padded
inline constexpr size_t kHdrPort = 80;
inline constexpr size_t kTokenBytes = 16;
inline constexpr uint16_t kFlagConnection = 0x0001;  // machine id, token, redirector filled
inline constexpr char kNoRedirector[] = "???";
// Header of versions below 0x0200: no job id; a 16-bit value at offset 26.
inline constexpr size_t kOldHeaderBytes = 28;
inline constexpr size_t kOldHdrValue = 26;

// Record header.
inline constexpr uint16_t kRecordSignature = 0xDEAC;
inline constexpr uint16_t kRecordVersion = 0x0100;
inline constexpr size_t kRecordBytes = 26;
inline constexpr size_t kRecordBytes0101 = 31;
inline constexpr size_t kOldRecordBytes = 29;
inline constexpr size_t kRecJobId = 4;
inline constexpr uint16_t kRecordKind = 1;  // offset 12
inline constexpr size_t kRecSelectionLength = 14;
inline constexpr size_t kRecNameLength = 16;
// Selection and name lengths are 16-bit fields.
inline constexpr size_t kMaxPartBytes = 0xFFFF;

inline constexpr size_t kEndBytes = 8;
inline constexpr size_t kSealBytes = 16;

// File offsets of the two job ids that a stamp fills (version 0x0201): the header's and the
// first record's.
inline constexpr size_t kStampHeaderJobId = kHeadBytes + kHdrJobId;    // 4
inline constexpr size_t kFirstRecord = kHeadBytes + kHeaderBytes;      // 86
inline constexpr size_t kStampRecordJobId = kFirstRecord + kRecJobId;  // 90

}  // namespace bueng::rstfmt
