// The records of the catalog database and their byte forms: block record (De), version record,
// file digest, revision record, entry header, entry record, trailer, and the record sizes that a
// catalog's format version selects. Every form is encoded and decoded here, for reader and writer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ByteCodec.h"
#include "catalog/DbFormat.h"
#include "select/Entry32.h"

namespace bueng {

// A block record: where one block of a file's contents lies.
struct De {
  std::array<uint8_t, 16> md5{};
  uint16_t firstBytes = 0;  // the block's first two bytes, as stored
  uint16_t size = 0;        // 1..2048
  uint16_t archiveSet = 0;  // revision index holding the data; 0xFFFF: in no archive of this set
  uint32_t chunk = 0;       // archive chunk number

  bool operator==(const De&) const = default;
};

// One state of an entry's history.
struct VersionRecord {
  uint8_t kind = 0;  // 1, 2, 4 or 16
  uint32_t attributes = 0;
  uint64_t time = 0;  // last-write time; kind 4: a backup time
  uint64_t size = 0;
  uint16_t revision = 0;  // revision index of the catalog that wrote it

  bool operator==(const VersionRecord&) const = default;
};

// The digest of a file's whole contents.
struct FileDigest {
  std::array<uint8_t, 16> md5{};
  uint64_t bytes = 0;
  uint32_t reserved = 0;

  bool operator==(const FileDigest&) const = default;
};

struct RevisionRecord {
  uint64_t setDescriptor = 0;
  uint64_t backupTime = 0;
  uint16_t tag = 0;
  uint16_t flags = 0;

  bool operator==(const RevisionRecord&) const = default;
};

struct EntryHeader {
  uint16_t signature = dbfmt::kEntrySignature;
  uint16_t version = dbfmt::kEntryVersion;
  uint32_t blockCount = 0;
  uint16_t variablesLength = 0;
  uint8_t flags = 0;
  uint32_t chunk = 0;
  uint32_t versionCount = 0;
};

struct CatalogTrailer {
  uint16_t signature = dbfmt::kPrefixSignature;
  uint16_t version = dbfmt::kFormatVersion;
  std::array<uint32_t, dbfmt::kDriveSlots> roots{};
  uint32_t blockTotal = 0;
  uint32_t entryTotal = 0;
  uint16_t rootCount = 0;
  std::array<uint8_t, 16> digest{};
};

// Record sizes selected by a prefix format version.
struct DbRecordSizes {
  bool hasHeader = true;
  size_t revision = dbfmt::kRevisionRecordBytes;
  size_t version = dbfmt::kVersionBytes;
  size_t digest = dbfmt::kFileDigestBytes;
  size_t de = dbfmt::kDeBytes;
};
DbRecordSizes RecordSizesOf(uint16_t formatVersion);

// Encoders append the record in the given size; decoders read exactly that many bytes (the
// reader is marked failed when they are missing).
void PutDe(ByteWriter& out, const De& block, size_t size = dbfmt::kDeBytes);
De GetDe(ByteReader& in, size_t size = dbfmt::kDeBytes);
void PutVersion(ByteWriter& out, const VersionRecord& version);
VersionRecord GetVersion(ByteReader& in, size_t size = dbfmt::kVersionBytes);
// Writes offset 24 as 0 when it holds 0xCCCCCCCC, and 28..43 as zero.
void PutFileDigest(ByteWriter& out, const FileDigest& digest);
FileDigest GetFileDigest(ByteReader& in, size_t size = dbfmt::kFileDigestBytes);
void PutRevision(ByteWriter& out, const RevisionRecord& revision);
RevisionRecord GetRevision(ByteReader& in);
// The 19-byte record of catalogs below format 0x0200: 16 hexadecimal digits of the set
// descriptor, the DOS date of the backup, a flags byte.
RevisionRecord GetLegacyRevision(ByteReader& in);
// 19 bytes (or 12 for version 0x0301).
void PutEntryHeader(ByteWriter& out, const EntryHeader& header);
// The short (50) or long (58) form by the entry's size.
void PutEntryRecord(ByteWriter& out, const DiskEntry& entry);
// From 50 or 58 bytes (the form is told by the first four).
DiskEntry GetEntryRecord(ByteReader& in);
void PutTrailer(ByteWriter& out, const CatalogTrailer& trailer);
CatalogTrailer GetTrailer(ByteReader& in);

// FILETIME of a DOS date (midnight UTC); 0 for an invalid date.
uint64_t FileTimeOfDosDate(uint16_t dosDate);

}  // namespace bueng
