// The difference file format: signatures, versions, sizes and field offsets shared by the
// difference writer (NewDifIo), reader (DifIo) and computation (ComputeDiff). Byte grammar:
// docs/formats/diff.md.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::diffmt {

// Head (4 bytes) and the names after it (64 bytes).
inline constexpr uint16_t kSignature = 0xADFE;
inline constexpr uint16_t kVersion = 0x0200;
inline constexpr size_t kHeadBytes = 4;
inline constexpr size_t kNamesBytes = 64;
inline constexpr size_t kNameField = 31;  // a name of at most 30 bytes and its zero
inline constexpr size_t kMaxNameBytes = kNameField - 1;
inline constexpr size_t kNewNameOffset = 0;  // within the names
inline constexpr size_t kOldNameOffset = kNameField;
inline constexpr size_t kFirstRecord = kHeadBytes + kNamesBytes;

// Instruction records: 12 bytes; an insert's literal bytes follow it.
inline constexpr uint16_t kRecordSignature = 0xDEDA;
inline constexpr uint16_t kRecordVersion = 0x0100;
inline constexpr size_t kRecordBytes = 12;
inline constexpr uint32_t kInsertMark = 0xFFFFFFFF;  // the old-offset field of an insert

// Trailer: signature, version, two zero words and the seal (MD5 of every byte before it).
inline constexpr size_t kTrailerBytes = 28;
inline constexpr size_t kSealBytes = 16;
inline constexpr size_t kMinFileBytes = kFirstRecord + kTrailerBytes;

// Limits of the computation. Inputs and a rebuilt file are at most kMaxFileBytes.
inline constexpr uint64_t kMaxFileBytes = 0x6400000;    // 100 MiB
inline constexpr uint64_t kMaxLiteralBytes = 0x100000;  // 1 MiB of inserted bytes
inline constexpr uint32_t kTimeLimitSeconds = 60;
// Window index: step D starts at 2 and doubles until old length / D <= kMaxIndexWindows; W = 8 D.
inline constexpr uint64_t kFirstStep = 2;
inline constexpr uint64_t kMaxIndexWindows = 400000;
inline constexpr uint64_t kWindowSteps = 8;

// Applying copies in pieces of at most this many bytes.
inline constexpr size_t kPieceBytes = 32000;

}  // namespace bueng::diffmt
