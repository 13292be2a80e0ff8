/*
 * Converts each catalog record between its struct and its byte form in the size that the catalog's
 * format version selects. RecordSizesOf picks those sizes, and each Get/Put pair takes them as a
 * size argument. The decoders read through a ByteReader, which is marked failed rather than
 * throwing when bytes run out. The writer side encodes each record in a single form, except block
 * records (sized by the caller) and entry records (sized by the entry).
 */
#include "catalog/DbRecords.h"

#include <cstring>

#include "base/StrUtil.h"

namespace bueng {

// Starts from the current sizes and overrides only what the version predates. Below the first
// header version everything takes its oldest form and there is no header. Up to the 44-byte
// digest, version, digest and block records take their legacy forms. Up to the 26-byte block
// record, only the block record does.
DbRecordSizes RecordSizesOf(uint16_t formatVersion) {
  DbRecordSizes s;
  if (formatVersion < dbfmt::kFirstHeaderVersion) {
    s.hasHeader = false;
    s.revision = dbfmt::kLegacyRevisionRecordBytes;
    s.version = dbfmt::kOldestVersionBytes;
    s.digest = dbfmt::kLegacyFileDigestBytes;
    s.de = dbfmt::kOldestDeBytes;
  } else if (formatVersion < dbfmt::kFirst44ByteDigest) {
    s.version = dbfmt::kLegacyVersionBytes;
    s.digest = dbfmt::kLegacyFileDigestBytes;
    s.de = dbfmt::kLegacyDeBytes;
  } else if (formatVersion < dbfmt::kFirst26ByteDe) {
    s.de = dbfmt::kLegacyDeBytes;
  }
  return s;
}

void PutDe(ByteWriter& out, const De& b, size_t size) {
  out.Bytes(b.md5.data(), b.md5.size());
  out.U16(b.firstBytes);
  out.U16(b.size);
  out.U16(b.archiveSet);
  // The size picks the chunk field: four bytes, one byte, or none at all in the oldest form.
  if (size == dbfmt::kDeBytes) {
    out.U32(b.chunk);
  } else if (size == dbfmt::kLegacyDeBytes) {
    // Chunks that do not fit under the one-byte "no chunk" marker are written as that marker.
    out.U8(b.chunk >= dbfmt::kLegacyNoChunk ? dbfmt::kLegacyNoChunk
                                            : static_cast<uint8_t>(b.chunk));
  }
}

De GetDe(ByteReader& in, size_t size) {
  De b;
  in.Bytes(b.md5.data(), b.md5.size());
  b.firstBytes = in.U16();
  b.size = in.U16();
  b.archiveSet = in.U16();
  if (size == dbfmt::kDeBytes) {
    b.chunk = in.U32();
  } else if (size == dbfmt::kLegacyDeBytes) {
    const uint8_t c = in.U8();
    // The one-byte marker reads back as 0xFFFFFFFF. In the oldest form, with no chunk field, chunk
    // stays 0.
    b.chunk = c == dbfmt::kLegacyNoChunk ? 0xFFFFFFFFu : c;
  }
  return b;
}

void PutVersion(ByteWriter& out, const VersionRecord& v) {
  out.U8(v.kind);
  out.U32(v.attributes);
  out.U64(v.time);
  out.U64(v.size);
  out.U16(v.revision);
}

VersionRecord GetVersion(ByteReader& in, size_t size) {
  VersionRecord v;
  v.kind = in.U8();
  v.attributes = in.U32();
  v.time = in.U64();
  // A full record has a 64-bit size and a legacy one a 32-bit size. The oldest form has no size
  // field, so size stays 0.
  if (size == dbfmt::kVersionBytes) {
    v.size = in.U64();
  } else if (size == dbfmt::kLegacyVersionBytes) {
    v.size = in.U32();
  }
  v.revision = in.U16();
  return v;
}

void PutFileDigest(ByteWriter& out, const FileDigest& d) {
  out.Bytes(d.md5.data(), d.md5.size());
  out.U64(d.bytes);
  out.U32(d.reserved == dbfmt::kUnsetDigestWord ? 0 : d.reserved);
  out.Zeros(16);
}

FileDigest GetFileDigest(ByteReader& in, size_t size) {
  FileDigest d;
  in.Bytes(d.md5.data(), d.md5.size());
  if (size == dbfmt::kFileDigestBytes) {
    d.bytes = in.U64();
    d.reserved = in.U32();
    in.Skip(16);
  } else {
    // Short forms hold only a 16-bit byte count after the MD5 (18 bytes in all), and the rest up
    // to `size` is skipped.
    d.bytes = in.U16();
    in.Skip(size - 18);
  }
  return d;
}

void PutRevision(ByteWriter& out, const RevisionRecord& r) {
  out.U64(r.setDescriptor);
  out.U64(r.backupTime);
  out.U16(r.tag);
  out.U16(r.flags);
}

RevisionRecord GetRevision(ByteReader& in) {
  RevisionRecord r;
  r.setDescriptor = in.U64();
  r.backupTime = in.U64();
  r.tag = in.U16();
  r.flags = in.U16();
  return r;
}

uint64_t FileTimeOfDosDate(uint16_t dosDate) {
  const int year = 1980 + (dosDate >> 9);
  const unsigned month = (dosDate >> 5) & 0xF;
  const unsigned day = dosDate & 0x1F;
  // The day check does not depend on the month's length. Year bits give 1980..2107.
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  // Days from 1601-01-01 to the date (civil calendar).
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of a year that starts in March. Example: 0x0021 (1980-01-01) gives y 1979, era 4, yoe
  // 379, doy 306, doe 138732, and 4*146097 + 138732 - 719468 = 3652 days from 1970.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFrom1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
  const int64_t daysFrom1601 = daysFrom1970 + 134774;
  // 864000000000 is the number of 100-ns ticks in a day, so the result is midnight of that date.
  return static_cast<uint64_t>(daysFrom1601) * 864000000000ull;
}

RevisionRecord GetLegacyRevision(ByteReader& in) {
  RevisionRecord r;
  char hex[16];
  in.Bytes(hex, sizeof hex);
  for (char c : hex) {
    const int digit = HexDigitValue(static_cast<unsigned char>(c));
    // A non-hex character marks the reader failed and counts as digit 0, so the loop still
    // consumes all 16 characters.
    if (digit < 0) in.Fail();
    // Each digit shifts in four bits, most significant first: "00000000000000FF" gives 0xFF.
    r.setDescriptor = (r.setDescriptor << 4) | static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  r.backupTime = FileTimeOfDosDate(in.U16());
  // Only the low bit of the stored flags byte is kept, and tag stays 0.
  r.flags = in.U8() & 0x01;
  return r;
}

void PutEntryHeader(ByteWriter& out, const EntryHeader& h) {
  out.U16(h.signature);
  out.U16(h.version);
  out.U32(h.blockCount);
  // The short form stores the version count in 16 bits and the chunk in 8, and has no variables
  // length: 12 bytes instead of 19.
  if (h.version == dbfmt::kEntryVersionShort) {
    out.U16(static_cast<uint16_t>(h.versionCount));
    out.U8(h.flags);
    out.U8(static_cast<uint8_t>(h.chunk));
    return;
  }
  out.U16(h.variablesLength);
  out.U8(h.flags);
  out.U32(h.chunk);
  out.U32(h.versionCount);
}

void PutEntryRecord(ByteWriter& out, const DiskEntry& e) {
  // Entries whose size needs more than 32 bits take the 58-byte form. Its first four bytes are the
  // mark and version, and the high size word and the attributes follow the depth and name length.
  const bool longForm = e.size > 0xFFFFFFFFull;
  if (longForm) {
    out.U16(dbfmt::kLongRecordMark);
    out.U16(dbfmt::kLongRecordVersion);
  } else {
    out.U32(e.attributes);
  }
  out.U64(e.creationTime);
  out.U64(e.lastWriteTime);  // the last-access time is written equal to the last-write time
  out.U64(e.lastWriteTime);
  out.U32(static_cast<uint32_t>(e.size));
  out.Bytes(e.shortName, dbfmt::kShortNameBytes);
  out.U16(e.depth);
  out.U16(e.longNameLength);
  if (longForm) {
    out.U32(static_cast<uint32_t>(e.size >> 32));
    out.U32(e.attributes);
  }
}

DiskEntry GetEntryRecord(ByteReader& in) {
  DiskEntry e;
  // Peeks at the first four bytes without consuming them to tell the two forms apart.
  const bool longForm = in.U16At(in.offset()) == dbfmt::kLongRecordMark &&
                        in.U16At(in.offset() + 2) == dbfmt::kLongRecordVersion;
  if (longForm) {
    in.Skip(4);
  } else {
    e.attributes = in.U32();
  }
  e.creationTime = in.U64();
  e.lastAccessTime = in.U64();
  e.lastWriteTime = in.U64();
  e.size = in.U32();
  in.Bytes(e.shortName, dbfmt::kShortNameBytes);
  // Forces the last byte to zero so the short name is always terminated, whatever was stored.
  e.shortName[dbfmt::kShortNameBytes - 1] = 0;
  e.depth = in.U16();
  e.longNameLength = in.U16();
  if (longForm) {
    e.size |= static_cast<uint64_t>(in.U32()) << 32;
    e.attributes = in.U32();
  }
  return e;
}

void PutTrailer(ByteWriter& out, const CatalogTrailer& t) {
  out.U16(t.signature);
  out.U16(t.version);
  for (uint32_t r : t.roots) out.U32(r);
  out.U32(t.blockTotal);
  out.U32(t.entryTotal);
  out.U16(t.rootCount);
  out.Zeros(2);
  out.Bytes(t.digest.data(), t.digest.size());
}

CatalogTrailer GetTrailer(ByteReader& in) {
  CatalogTrailer t;
  t.signature = in.U16();
  t.version = in.U16();
  for (uint32_t& r : t.roots) r = in.U32();
  t.blockTotal = in.U32();
  t.entryTotal = in.U32();
  t.rootCount = in.U16();
  in.Skip(2);
  in.Bytes(t.digest.data(), t.digest.size());
  return t;
}

}  // namespace bueng
