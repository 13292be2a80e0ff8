// The catalog database format: signatures, versions, record sizes and field offsets shared by the
// catalog writer (NewDbIo) and reader (DbIo). Byte grammar: docs/formats/catalog.md.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng::dbfmt {

// Prefix (4 bytes) and trailer signature.
inline constexpr uint16_t kPrefixSignature = 0xEFFE;
inline constexpr uint16_t kPrefixSignatureOld = 0xECFE;  // an old writer's; read only
inline constexpr uint16_t kFormatVersion = 0x0302;
inline constexpr uint16_t kFirstHeaderVersion = 0x0200;  // below it: no catalog header
inline constexpr uint16_t kFirst44ByteDigest = 0x0203;   // 23-byte versions and 44-byte digests
inline constexpr uint16_t kFirst26ByteDe = 0x0302;
inline constexpr size_t kPrefixBytes = 4;

// Catalog header (3046 bytes at file offset 4) and the variable area after it.
inline constexpr uint16_t kHeaderSignature = 0xAFED;
inline constexpr uint16_t kHeaderVersionShortArea = 0x0301;  // variable area of 804 bytes
inline constexpr uint16_t kHeaderVersionLongArea = 0x0302;   // variable area of L > 804 bytes
inline constexpr size_t kHeaderBytes = 3046;
inline constexpr size_t kHeaderFirstRead = 296;  // what every header version has
inline constexpr size_t kVariableAreaMin = 804;
inline constexpr size_t kHeaderImageBytes = kHeaderBytes + kVariableAreaMin;  // 3850
inline constexpr size_t kHdrEngineVersion = 4;
inline constexpr size_t kHdrMachineId = 6;
inline constexpr size_t kHdrSetDescriptor = 10;
inline constexpr size_t kHdrBackupTime = 18;
inline constexpr size_t kHdrOwnName = 26;
inline constexpr size_t kOwnNameBytes = 26;  // with the terminator
inline constexpr size_t kHdrSetName = 52;
inline constexpr size_t kSetNameUnits = 48;
inline constexpr size_t kHdrRevisionTag = 286;
inline constexpr size_t kHdrKeyCount = 288;
inline constexpr size_t kHdrEmbeddedLength = 292;
inline constexpr size_t kHdrOsVersion = 2826;  // four u32: major, minor, build, platform
inline constexpr size_t kHdrVariableLength = 3042;
// Engine versions below this one wrote no usable chunk numbers: the chunk limit is off.
inline constexpr uint16_t kFirstChunkedEngine = 194;

// Ranges of the host's account record copied into the header: {header offset, record offset,
// length}. The copy is made only when the record does not start with the marker "\\\reg".
struct AccountRange {
  size_t header;
  size_t account;
  size_t length;
};
inline constexpr AccountRange kAccountRanges[] = {
    {392, 192, 96},    {488, 288, 96},   {1616, 66904, 1024}, {2640, 67928, 96},
    {2736, 68024, 64}, {2800, 68088, 2}, {2802, 68096, 8},    {2810, 68104, 16},
};
inline constexpr size_t kAccountBytesNeeded = 68120;

// Variable area: the Dbhx table.
inline constexpr uint16_t kDbhxSignature = 0xDABD;
inline constexpr uint16_t kDbhxVersion = 0x0101;
inline constexpr uint16_t kDbhxLastShortSizes = 0x0100;  // at or below: 16-bit sizes
inline constexpr size_t kDbhxHeadBytes = 8;

// Archive keys and embedded settings files.
inline constexpr size_t kArchiveKeyBytes = 8;

// Revision table.
inline constexpr uint16_t kRevisionSignature = 0xEFBE;
inline constexpr uint16_t kRevisionVersion = 0x0200;
inline constexpr size_t kRevisionHeadBytes = 10;
inline constexpr size_t kRevisionRecordBytes = 20;
inline constexpr size_t kLegacyRevisionRecordBytes = 19;
// Revision indices 0xFFFE (hidden) and 0xFFFF (no archive) are reserved.
inline constexpr uint32_t kMaxRevisions = 0xFFFE;
inline constexpr uint16_t kHiddenRevision = 0xFFFE;
inline constexpr uint16_t kNoArchive = 0xFFFF;

// Legacy head of catalogs below format 0x0200.
inline constexpr uint16_t kLegacyHeadMachine = 0xAFDD;  // MachineId checked
inline constexpr uint16_t kLegacyHeadAny = 0xAFDE;      // MachineId not checked
inline constexpr size_t kLegacyHeadBytes = 19;
inline constexpr size_t kLegacyHeadName = 6;

// Entries.
inline constexpr uint16_t kEntrySignature = 0xFECA;
inline constexpr uint16_t kEntryVersion = 0x0302;       // HDR_VERSIONR3A
inline constexpr uint16_t kEntryVersionShort = 0x0301;  // 12-byte header, no variables
inline constexpr size_t kEntryHeaderBytes = 19;
inline constexpr size_t kEntryHeaderShortBytes = 12;
inline constexpr size_t kEntryHeaderPeek = 12;
inline constexpr uint8_t kEntryFlagValidWithoutBlocks = 0x01;
inline constexpr uint8_t kEntryFlagDeleted = 0x02;
inline constexpr size_t kEntryHdrChunk = 11;
inline constexpr uint32_t kBlockCountNone = 0xFFFFFFFF;  // read as 0

inline constexpr size_t kEntryRecordShort = 50;
inline constexpr size_t kEntryRecordLong = 58;
inline constexpr uint16_t kLongRecordMark = 0xDEE3;
inline constexpr uint16_t kLongRecordVersion = 0x0300;
inline constexpr size_t kShortNameBytes = 14;

inline constexpr size_t kFileDigestBytes = 44;
inline constexpr size_t kLegacyFileDigestBytes = 23;
inline constexpr uint32_t kUnsetDigestWord = 0xCCCCCCCC;  // written as 0

inline constexpr size_t kDeBytes = 26;
inline constexpr size_t kLegacyDeBytes = 23;  // chunk number in one byte, 255 = none
inline constexpr size_t kOldestDeBytes = 22;
inline constexpr uint8_t kLegacyNoChunk = 255;
inline constexpr uint16_t kMaxBlockBytes = 2048;

inline constexpr size_t kVersionBytes = 23;
inline constexpr size_t kLegacyVersionBytes = 19;
inline constexpr size_t kOldestVersionBytes = 15;
inline constexpr uint8_t kKindSuperseded = 1;
inline constexpr uint8_t kKindLastState = 2;
inline constexpr uint8_t kKindPresentAgain = 4;
inline constexpr uint8_t kKindNew = 16;

// Trailer.
inline constexpr size_t kTrailerBytes = 136;
inline constexpr size_t kDriveSlots = 26;
inline constexpr size_t kTrailerBlockTotal = 108;
inline constexpr size_t kTrailerEntryTotal = 112;
inline constexpr size_t kTrailerRootCount = 116;
inline constexpr size_t kSealBytes = 16;

// Paths built by the reader hold at most this many UTF-16 units with their terminator.
inline constexpr size_t kMaxPathUnits = 1024;

}  // namespace bueng::dbfmt
