// Catalogs of older format versions: the record sizes of 0x0200-0x0301 and the head of catalogs
// written before 0x0200, built byte by byte.
#include <gtest/gtest.h>

#include "base/EngineCodes.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/DbFormat.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

// A catalog image of the given prefix version with one root and one file (one block, one
// version record), in the record sizes of that version; entry header 0x0301 (12 bytes).
std::vector<uint8_t> OldCatalog(uint16_t version) {
  // RecordSizesOf picks the digest, block and version record widths of the prefix version; the
  // branches below test them, so one builder serves every version in the first test's loop.
  const DbRecordSizes sizes = RecordSizesOf(version);
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U16(dbfmt::kPrefixSignatureOld);
  w.U16(version);
  // The header is built in a zeroed buffer of the fixed image size, so every field not set here
  // reads as zero.
  std::vector<uint8_t> header(dbfmt::kHeaderImageBytes, 0);
  ByteWriter h(header.data(), header.size());
  h.U16(dbfmt::kHeaderSignature);
  h.U16(dbfmt::kHeaderVersionShortArea);
  h.U16(190);  // an engine without chunk numbers
  w.Bytes(header.data(), header.size());
  // No keys, no embedded files; the revision table.
  w.U16(dbfmt::kRevisionSignature);
  w.U16(dbfmt::kRevisionVersion);
  w.U32(0);
  w.U16(1);
  PutRevision(w, RevisionRecord{5, 6, 0, 0});
  // Root.
  w.U16(dbfmt::kEntrySignature);
  w.U16(dbfmt::kEntryVersionShort);
  w.U32(0);
  // The root has no version records and chunk byte 0; the file's header below sets 1 and 9, which
  // the first test reads back through NextVersion and EntryChunk.
  w.U16(0);
  w.U8(0);
  w.U8(0);
  DiskEntry root;
  root.attributes = kEntryAttrDirectory;
  std::memcpy(root.shortName, "E:\\", 3);
  PutEntryRecord(w, root);
  // File.
  w.U16(dbfmt::kEntrySignature);
  w.U16(dbfmt::kEntryVersionShort);
  w.U32(1);
  w.U16(1);  // version records
  w.U8(0);
  w.U8(9);  // chunk
  DiskEntry file;
  file.attributes = 0x20;
  file.size = 300;
  file.depth = 1;
  std::memcpy(file.shortName, "OLD.TXT", 7);
  PutEntryRecord(w, file);
  // Legacy-width digests are written by hand as 16 zero bytes, a 16-bit byte count of 300 and 5
  // zero bytes; either way the reader reports Digest().bytes as 300.
  if (sizes.digest == dbfmt::kLegacyFileDigestBytes) {
    w.Zeros(16);
    w.U16(300);
    w.Zeros(5);
  } else {
    PutFileDigest(w, FileDigest{{}, 300, 0});
  }
  // The block is written at this version's block width with the legacy no-chunk value, which the
  // reader returns as 0xFFFFFFFF.
  PutDe(w, test::Block(4, 0, dbfmt::kLegacyNoChunk, 300), sizes.de);
  VersionRecord v{1, 0x20, 77, 250, 0};
  // Full-width versions go through PutVersion; narrower ones are written field by field with the
  // size cut to 32 bits, which keeps 250 intact.
  if (sizes.version == dbfmt::kVersionBytes) {
    PutVersion(w, v);
  } else {
    w.U8(v.kind);
    w.U32(v.attributes);
    w.U64(v.time);
    w.U32(static_cast<uint32_t>(v.size));
    w.U16(v.revision);
  }
  CatalogTrailer t;
  t.signature = dbfmt::kPrefixSignatureOld;
  t.version = version;
  w.U16(dbfmt::kPrefixSignature);  // the end is told by 0xEFFE
  w.U16(version);
  w.Zeros(dbfmt::kTrailerBytes - 4);
  // Reseal runs after the last byte is in place; any later edit needs another call, as the third
  // test does after changing the head.
  test::Reseal(out);
  return out;
}

TEST(LegacyCatalog, OlderRecordSizesAreRead) {
  for (uint16_t version : {0x0200, 0x0202, 0x0203, 0x0301}) {
    SCOPED_TRACE(version);
    const std::vector<uint8_t> image = OldCatalog(version);
    CallContext ctx;
    DbIo r;
    DbOpenOptions o;
    o.chunkLimit = 3;  // switched off by the old engine version
    ASSERT_EQ(r.OpenImage(ctx, image, o), 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(r.ChunkLimit(), -1);
    ASSERT_EQ(r.NextEntry(ctx), 0u);
    EXPECT_EQ(r.FullPath(), u"E:\\");
    ASSERT_EQ(r.NextEntry(ctx), 0u);
    EXPECT_EQ(r.FullPath(), u"E:\\OLD.TXT");
    EXPECT_EQ(r.Digest().bytes, 300u);
    EXPECT_EQ(r.EntryChunk(), 9u);
    De b;
    ASSERT_EQ(r.NextBlock(ctx, b), 0u);
    EXPECT_EQ(b.chunk, 0xFFFFFFFFu);  // one byte 255: no chunk
    EXPECT_EQ(b.size, 300);
    VersionRecord v;
    ASSERT_EQ(r.NextVersion(ctx, v), 0u);
    EXPECT_EQ(v.size, 250u);
    EXPECT_EQ(v.time, 77u);
    EXPECT_EQ(r.NextEntry(ctx), code::kCatalogEnd);
  }
}

TEST(LegacyCatalog, KeepingThePreviousFormatWritesItsRecordSizes) {
  test::MappedDrive drive(u'T');
  CallContext ctx;
  DbIo prev;
  const std::vector<uint8_t> image = OldCatalog(0x0301);
  ASSERT_EQ(prev.OpenImage(ctx, image, {}), 0u);
  const std::u16string path = drive("N.VDB");
  CatalogCreateArgs a = test::Args(path, 9, &prev);
  // With keepPreviousFormat the new catalog takes the format version of prev, 0x0301, instead of
  // its own.
  a.keepPreviousFormat = true;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, a), 0u);
  EXPECT_EQ(w.FormatVersion(), 0x0301);
  // prev is moved onto its first entry before CopyRest, which copies to the end and answers
  // kCatalogEnd when done.
  ASSERT_EQ(prev.NextEntry(ctx), 0u);
  ASSERT_EQ(w.CopyRest(ctx, prev, false, true, true), code::kCatalogEnd);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path, {}), 0u);
  EXPECT_EQ(r.FormatVersion(), 0x0301);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  De b;
  ASSERT_EQ(r.NextBlock(ctx, b), 0u);
  EXPECT_EQ(b, test::Block(4, 0, 0xFFFFFFFF, 300));
}

TEST(LegacyCatalog, CatalogsBeforeTheHeaderOpenButHaveNoReadableEntries) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U16(dbfmt::kPrefixSignature);
  w.U16(0x0105);
  // The legacy head holds a machine signature, machine id 42 and the set name with its zero,
  // padded to kLegacyHeadBytes; the 6 subtracted is the 2-byte signature plus the 4-byte id.
  w.U16(dbfmt::kLegacyHeadMachine);
  w.U32(42);
  const char name[] = "OLDSET.VDB";
  w.Bytes(name, sizeof name);
  w.Zeros(dbfmt::kLegacyHeadBytes - 6 - sizeof name);
  w.U16(dbfmt::kRevisionSignature);
  w.U16(0x0100);
  w.U32(0);
  w.U16(1);
  w.Bytes("00000000000000FF", 16);
  w.U16(static_cast<uint16_t>((20 << 9) | (3 << 5) | 15));  // 2000-03-15
  w.U8(1);
  w.U16(dbfmt::kPrefixSignature);
  w.U16(0x0105);
  w.Zeros(dbfmt::kTrailerBytes - 4);
  test::Reseal(out);
  CallContext ctx;
  DbIo r;
  DbOpenOptions wrongMachine;
  // Machine id 41 differs from the 42 in the head, so opening fails; default options open the same
  // image.
  wrongMachine.machineId = 41;
  EXPECT_EQ(r.OpenImage(ctx, out, wrongMachine), code::kMachineMismatch);
  ASSERT_EQ(r.OpenImage(ctx, out, {}), 0u);
  EXPECT_FALSE(r.HasCatalogHeader());
  EXPECT_EQ(r.HeaderMachineId(), 42u);
  ASSERT_EQ(r.VisibleRevisionCount(), 1u);
  EXPECT_EQ(r.Revision(0)->setDescriptor, 0xFFu);
  EXPECT_EQ(r.Revision(0)->flags, 1);
  EXPECT_EQ(r.Revision(0)->backupTime, 125975520000000000ull);  // 2000-03-15 00:00 UTC
  EXPECT_EQ(r.NextEntry(ctx), code::kNoCatalogHeader);
  // Another legacy head signature is no catalog head.
  out[4] = 0x00;
  test::Reseal(out);
  DbIo bad;
  EXPECT_EQ(bad.OpenImage(ctx, out, {}), code::kBadCatalogHeader);
}

}  // namespace
}  // namespace bueng
