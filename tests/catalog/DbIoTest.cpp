// The catalog writer and reader on real files: round trips of every record, the checks of the
// reader against damaged files, overwrite safety, revision limits and windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/EngineCodes.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/DbFormat.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

using test::Args;
using test::Block;
using test::Item;
using test::Key;
using test::Root;

// A missing file reads as an empty vector, because the failed stream yields no bytes.
std::vector<uint8_t> ReadAll(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& host, const std::vector<uint8_t>& bytes) {
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each test works on drive T mapped to a temporary folder. Path gives a catalog's drive path, and
// drive_.host gives the same file's host path for direct reads and writes.
class DbIoTest : public ::testing::Test {
 protected:
  std::u16string Path(const char* name) { return drive_(name); }

  // C:\ (root), C:\Docs (folder), C:\Docs\report-with-a-long-name.txt (4 blocks, 2 versions,
  // entry variables), C:\big.bin (size 2^32, long form), C:\gone.txt (deleted, size 1 = revision).
  void WriteSample(const std::u16string& path, uint64_t descriptor, DbIo* previous = nullptr) {
    CallContext ctx;
    NewDbIo w;
    CatalogCreateArgs a = Args(path, descriptor, previous);
    ASSERT_EQ(w.Create(ctx, a), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Item("Docs", 1, true), {}), 0u);
    const uint8_t var[] = {1, 2, 3};
    const std::span<const uint8_t> items[] = {std::span<const uint8_t>(var)};
    std::vector<uint8_t> vars;
    ASSERT_TRUE(BuildEntryVariables(items, vars));
    FileDigest dig;
    dig.md5.fill(0xAB);
    dig.bytes = 7000;
    // The reader gives this unset word back as 0, as the round trip checks.
    dig.reserved = dbfmt::kUnsetDigestWord;
    EntryStart s;
    s.variables = vars;
    s.blockCount = 4;
    s.versionCount = 2;
    s.digest = &dig;
    s.changedNow = true;
    ASSERT_EQ(w.BeginEntry(ctx, Item("report-with-a-long-name.txt", 2, false, 7000), s), 0u);
    for (uint8_t i = 0; i < 4; ++i)
      ASSERT_EQ(w.AddBlock(ctx, Block(i, w.CurrentRevision(), 1, i == 3 ? 856 : 2048)), 0u);
    // The superseded version reads back as kind 1 with size 6000, and the time version that
    // follows reads back as kind 4 with time 99.
    DiskEntry old = Item("x", 2, false, 6000).disk;
    ASSERT_EQ(w.AddSupersededVersion(ctx, old), 0u);
    ASSERT_EQ(w.AddTimeVersion(ctx, 99), 0u);
    ASSERT_EQ(w.EndEntry(ctx), 0u);
    EntryStart big;
    big.blockCount = 0;
    // An entry with no blocks is still reported as having valid data when validWithoutBlocks is
    // set.
    big.validWithoutBlocks = true;
    ASSERT_EQ(w.BeginEntry(ctx, Item("big.bin", 1, false, 0x100000000ull), big), 0u);
    EntryStart gone;
    gone.deleted = true;
    ASSERT_EQ(w.BeginEntry(ctx, Item("gone.txt", 1, false, 1), gone), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }

  test::MappedDrive drive_{u'T'};
};

TEST_F(DbIoTest, RoundTripOfEveryRecord) {
  // The file is named after the descriptor 0x10 in 16 hexadecimal digits. OwnName gives this name
  // back.
  const std::u16string path = Path("0000000000000010.VDB");
  WriteSample(path, 0x10);
  CallContext ctx;
  DbIo r;
  Md5Digest seal{};
  // Open copies the stored seal, the file's last 16 bytes, into the given digest.
  ASSERT_EQ(r.Open(ctx, path, {}, &seal), 0u) << std::hex << ctx.GetCode();
  const std::vector<uint8_t> bytes = ReadAll(drive_.host("0000000000000010.VDB"));
  EXPECT_EQ(0, std::memcmp(seal.data(), bytes.data() + bytes.size() - 16, 16));
  EXPECT_EQ(r.FormatVersion(), dbfmt::kFormatVersion);
  EXPECT_EQ(r.HeaderMachineId(), 77u);
  EXPECT_EQ(r.HeaderSetDescriptor(), 0x10u);
  EXPECT_EQ(r.SetName(), u"Daily");
  std::u16string own;
  ASSERT_EQ(r.OwnName(ctx, own), 0u);
  EXPECT_EQ(own, u"0000000000000010.VDB");
  ASSERT_EQ(r.ArchiveKeys().size(), 1u);
  EXPECT_EQ(r.ArchiveKeys()[0], Key(0x10));
  ASSERT_EQ(r.VisibleRevisionCount(), 1u);
  EXPECT_EQ(r.Revision(0)->setDescriptor, 0x10u);
  // Asking for a revision index past the visible count returns nullptr.
  EXPECT_EQ(r.Revision(1), nullptr);

  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\");
  EXPECT_EQ(r.EntryDepth(), 0);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\Docs");
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\Docs\\report-with-a-long-name.txt");
  EXPECT_EQ(r.FolderPath(), u"C:\\Docs");
  EXPECT_EQ(r.Size(), 7000u);
  EXPECT_EQ(r.Digest().bytes, 7000u);
  EXPECT_EQ(r.Digest().reserved, 0u);  // 0xCCCCCCCC is written as 0
  EXPECT_EQ(r.EntryChunk(), 1u);
  ASSERT_EQ(r.EntryVariableCount(), 1u);
  EXPECT_EQ(r.EntryVariable(0).size(), 3u);
  EXPECT_EQ(r.BlockCount(), 4u);
  EXPECT_TRUE(r.HasBlockData());
  for (uint8_t i = 0; i < 4; ++i) {
    De b;
    ASSERT_EQ(r.NextBlock(ctx, b), 0u);
    EXPECT_EQ(b, Block(i, 0, 1, i == 3 ? 856 : 2048));
  }
  De b;
  EXPECT_EQ(r.NextBlock(ctx, b), code::kNoMoreBlocks);
  VersionRecord v;
  ASSERT_EQ(r.NextVersion(ctx, v), 0u);
  EXPECT_EQ(v.kind, 1);
  EXPECT_EQ(v.size, 6000u);
  ASSERT_EQ(r.NextVersion(ctx, v), 0u);
  EXPECT_EQ(v.kind, 4);
  EXPECT_EQ(v.time, 99u);
  EXPECT_EQ(r.NextVersion(ctx, v), code::kNoMoreVersions);

  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\big.bin");
  EXPECT_EQ(r.Size(), 0x100000000ull);
  EXPECT_TRUE(r.HasValidData());
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_TRUE(r.IsDeleted());
  // After the five entries, the trailer's totals hold: 5 entries, 4 blocks and one root, with a
  // nonzero position recorded for drive C.
  EXPECT_EQ(r.NextEntry(ctx), code::kCatalogEnd);
  ASSERT_TRUE(r.Trailer());
  EXPECT_EQ(r.Trailer()->entryTotal, 5u);
  EXPECT_EQ(r.Trailer()->blockTotal, 4u);
  EXPECT_EQ(r.Trailer()->rootCount, 1u);
  EXPECT_EQ(r.Trailer()->roots['C' - 'A'], r.EntryPosition() ? r.Trailer()->roots['C' - 'A'] : 0);
  EXPECT_NE(r.Trailer()->roots['C' - 'A'], 0u);

  // Rewind restarts the iteration at the root without reopening the file.
  ASSERT_EQ(r.Rewind(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\");
  EXPECT_EQ(r.Close(ctx), 0u);
}

TEST_F(DbIoTest, SizeBoundariesPickTheRecordForm) {
  const std::u16string path = Path("A.VDB");
  CallContext ctx;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
  // The entry's bytes are measured from the writer's position. A size that fits in 32 bits takes
  // 19 + 50 + 44 = 113 bytes, while 2^32 takes 19 + 58 + 44 = 121, so the long form adds 8 bytes.
  const uint64_t before = w.Position();
  ASSERT_EQ(w.BeginEntry(ctx, Item("a", 1, false, 0xFFFFFFFFull), {}), 0u);
  EXPECT_EQ(w.Position() - before, 19u + 50 + 44);
  const uint64_t mid = w.Position();
  ASSERT_EQ(w.BeginEntry(ctx, Item("b", 1, false, 0x100000000ull), {}), 0u);
  EXPECT_EQ(w.Position() - mid, 19u + 58 + 44);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path, {}), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.Size(), 0xFFFFFFFFull);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.Size(), 0x100000000ull);
}

TEST_F(DbIoTest, EmptyCatalogEndsAtOnce) {
  const std::u16string path = Path("E.VDB");
  CallContext ctx;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path, {}), 0u);
  // Asking again after the end keeps returning kCatalogEnd rather than failing in some other way.
  EXPECT_EQ(r.NextEntry(ctx), code::kCatalogEnd);
  EXPECT_EQ(r.NextEntry(ctx), code::kCatalogEnd);
}

TEST_F(DbIoTest, VariableAreaLengthsAndInheritance) {
  struct Case {
    uint32_t dataBytes;  // one variable of this size: L = 12 + size
    uint16_t headerVersion;
    size_t section;
  };
  // L = 0 (no variables), L = 804, L = 805.
  for (const Case& c :
       {Case{0xFFFFFFFF, 0x0301, 804}, Case{792, 0x0301, 804}, Case{793, 0x0302, 805}}) {
    SCOPED_TRACE(c.dataBytes);
    const std::u16string path = Path("V.VDB");
    CallContext ctx;
    NewDbIo w;
    CatalogCreateArgs a = Args(path, 1);
    std::vector<uint8_t> data(c.dataBytes == 0xFFFFFFFF ? 0 : c.dataBytes, 0x5A);
    CatalogVariable var{static_cast<uint32_t>(data.size()), data.data()};
    if (c.dataBytes != 0xFFFFFFFF) a.variables = std::span<const CatalogVariable>(&var, 1);
    ASSERT_EQ(w.Create(ctx, a), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
    const std::vector<uint8_t> bytes = ReadAll(drive_.host("V.VDB"));
    // The header starts after the 4-byte prefix, and its version is the little-endian word at
    // header offset 2.
    EXPECT_EQ(bytes[4 + 2] | (bytes[4 + 3] << 8), c.headerVersion);
    // With an 804-byte area the file is 4 + 3046 + 804 + 8 + 10 + 20 + 136 = 4028 bytes. These
    // parts are the prefix, the header, the area, one 8-byte key, the revision table head, one
    // revision and the tail. The revision table therefore starts at 3862.
    EXPECT_EQ(bytes.size(), 4 + 3046 + c.section + 8 + 10 + 20 + 136);
    DbIo r;
    ASSERT_EQ(r.Open(ctx, path, {}), 0u);
    EXPECT_EQ(r.VariableCount(), c.dataBytes == 0xFFFFFFFF ? 0u : 1u);
  }
  // A variable given without data takes the previous one's; further previous ones are kept.
  CallContext ctx;
  const uint8_t v0[] = {1}, v1[] = {2, 2}, v2[] = {3, 3, 3};
  const CatalogVariable first[] = {{1, v0}, {2, v1}, {3, v2}};
  NewDbIo w;
  const std::u16string pPath = Path("P.VDB"), qPath = Path("Q.VDB");
  CatalogCreateArgs a = Args(pPath, 1);
  a.variables = first;
  ASSERT_EQ(w.Create(ctx, a), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo prev;
  ASSERT_EQ(prev.Open(ctx, Path("P.VDB"), {}), 0u);
  const uint8_t n1[] = {9, 9, 9, 9};
  // The first variable has no data, so it takes the previous catalog's first variable (1 byte).
  // The second replaces the previous 2-byte one with 4 bytes, and the previous third (3 bytes) is
  // carried over because this list is shorter.
  const CatalogVariable second[] = {{0, nullptr}, {4, n1}};
  CatalogCreateArgs b = Args(qPath, 2, &prev);
  b.variables = second;
  // Key(1) is the same key that P.VDB was written with, since its descriptor was 1.
  b.archiveKey = Key(1);  // already listed: not appended
  NewDbIo w2;
  ASSERT_EQ(w2.Create(ctx, b), 0u);
  ASSERT_EQ(w2.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, Path("Q.VDB"), {}), 0u);
  ASSERT_EQ(r.VariableCount(), 3u);
  EXPECT_EQ(r.Variable(0).size(), 1u);
  EXPECT_EQ(r.Variable(1).size(), 4u);
  EXPECT_EQ(r.Variable(2).size(), 3u);
  EXPECT_EQ(r.ArchiveKeys().size(), 1u);
  // The new catalog's revisions are the previous catalog's one plus its own.
  EXPECT_EQ(r.VisibleRevisionCount(), 2u);
}

TEST_F(DbIoTest, SealIsCheckedUnlessSkipped) {
  const std::u16string path = Path("S.VDB");
  WriteSample(path, 1);
  std::vector<uint8_t> bytes = ReadAll(drive_.host("S.VDB"));
  // Flipping a bit of the stored seal alone is enough to fail verification.
  bytes.back() ^= 1;
  WriteAll(drive_.host("S.VDB"), bytes);
  CallContext ctx;
  DbIo r;
  EXPECT_EQ(r.Open(ctx, path, {}), code::kDigestMismatch);
  EXPECT_FALSE(r.IsOpen());
  DbOpenOptions skip;
  skip.skipVerification = true;
  EXPECT_EQ(r.Open(ctx, path, skip), 0u);
  ASSERT_EQ(r.Close(ctx), 0u);
  // A file of 16 bytes holds no more than a seal, so it is refused before any digest is computed.
  WriteAll(drive_.host("S.VDB"), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(r.Open(ctx, path, {}), code::kTooShortForDigest);
  DbOpenOptions other;
  // WriteSample first restores a valid file, so the only fault left is the header's machine id 77
  // against the expected 78.
  other.machineId = 78;
  WriteSample(path, 1);
  EXPECT_EQ(r.Open(ctx, path, other), code::kMachineMismatch);
}

TEST_F(DbIoTest, AlternateExtensionIsTriedForAMissingCatalog) {
  WriteSample(Path("00000000000000AA.VDS"), 0xAA);
  CallContext ctx;
  DbIo r;
  // Only the .VDS copy exists. The last argument decides whether the alternate extension is tried,
  // so with false the missing .VDB is reported as not found.
  EXPECT_EQ(r.OpenOrAlternate(ctx, Path("00000000000000AA.VDB"), 77u, -1, false), code::kNotFound);
  EXPECT_EQ(r.OpenOrAlternate(ctx, Path("00000000000000AA.VDB"), 77u, -1, true), 0u);
}

// Damage: each change of a valid catalog (resealed, so that the reader's own checks are met)
// gives its code at Open or during iteration, never a crash or a huge allocation.
TEST_F(DbIoTest, DamagedCatalogsGiveTheirCodes) {
  const std::u16string path = Path("D.VDB");
  WriteSample(path, 1);
  const std::vector<uint8_t> good = ReadAll(drive_.host("D.VDB"));
  // Positions in the sample: prefix 4, header 3046, area 804, one key, revision table 30.
  const size_t header = 4, table = 3862, entries = 3892;
  // The root takes 19 + 50 bytes, so the folder starts right after it. The folder likewise takes
  // 19 + 50 bytes before the file.
  const size_t docs = entries + 19 + 50;    // the folder entry
  const size_t file = docs + 19 + 50;       // the long-named file
  // The 7 bytes of variables are a 2-byte count, a 2-byte size and the 3 data bytes. The two
  // damage cases at file + 19 and file + 21 patch the count and the size.
  const size_t fileRecord = file + 19 + 7;  // after header and its 7 bytes of variables
  // The 28 bytes are the long name "report-with-a-long-name.txt" with its terminating zero, the
  // longNameLength that Item sets for names too long for the short field.
  const size_t fileBlocks = fileRecord + 50 + 28 + 44;
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    uint32_t code;
    bool atOpen;
  };
  // Cases marked atOpen must fail in Open and leave the reader closed. The others open and fail
  // while the entries and their blocks are read.
  const std::vector<Case> cases = {
      {"prefix signature", 0, {0x00, 0x00}, code::kNotACatalog, true},
      {"prefix version too new", 2, {0x03, 0x03}, code::kCatalogTooNew, true},
      {"header signature", header, {0, 0}, code::kBadCatalogHeader, true},
      {"header version", header + 2, {0x03, 0x03}, code::kBadCatalogHeader, true},
      {"negative variable length", header + 3042, {0, 0, 0, 0x80}, code::kBadCatalogHeader, true},
      {"variable area beyond the file",
       header + 3042,
       {0, 0, 0, 0x7F},
       code::kBadCatalogHeader,
       true},
      {"long area with a short-area header",
       header + 3042,
       {0x25, 3, 0, 0},
       code::kBadCatalogHeader,
       true},
      {"key count beyond the file",
       header + 288,
       {0xFF, 0xFF, 0xFF, 0x0F},
       code::kBadCatalogHeader,
       true},
      {"embedded length beyond the file",
       header + 292,
       {0xFF, 0xFF, 0xFF, 0xFF},
       code::kBadCatalogHeader,
       true},
      {"revision signature", table, {0, 0}, code::kMalformedRecord, true},
      {"revision count 0", table + 8, {0, 0}, code::kMalformedRecord, true},
      {"revision count beyond the file", table + 8, {0xFF, 0xFF}, code::kMalformedRecord, true},
      {"entry signature", docs, {0x11, 0x11}, code::kMalformedRecord, false},
      {"entry version", docs + 2, {0x03, 0x03}, code::kMalformedRecord, false},
      {"entry variable count", file + 19, {5, 0}, code::kMalformedRecord, false},
      {"entry variable size", file + 21, {200, 0}, code::kMalformedRecord, false},
      {"block count beyond the file",
       file + 4,
       {0xFF, 0xFF, 0xFF, 0x7F},
       code::kMalformedRecord,
       false},
      {"version count beyond the file",
       file + 15,
       {0xFF, 0xFF, 0xFF, 0x7F},
       code::kMalformedRecord,
       false},
      {"depth jump", docs + 19 + 46, {3, 0}, code::kMalformedRecord, false},
      {"root that is no drive", entries + 19 + 32, {'x', 'y'}, code::kMalformedRecord, false},
      {"root that is no folder", entries + 19, {0x20, 0}, code::kMalformedRecord, false},
      {"name with a separator", docs + 19 + 33, {'\\'}, code::kMalformedRecord, false},
      {"name ..", docs + 19 + 32, {'.', '.', 0}, code::kMalformedRecord, false},
      {"long name length past its zero", fileRecord + 48, {40, 0}, code::kMalformedRecord, false},
      {"archive set beyond the revisions", fileBlocks + 20, {7, 0}, code::kMalformedRecord, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    // The patch is applied and the image resealed, so the seal check passes and only the reader's
    // structure checks can catch the change.
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<ptrdiff_t>(c.at));
    test::Reseal(bad);
    WriteAll(drive_.host("D.VDB"), bad);
    CallContext ctx;
    DbIo r;
    const uint32_t opened = r.Open(ctx, path, {});
    if (c.atOpen) {
      EXPECT_EQ(opened, c.code) << std::hex << opened;
      EXPECT_FALSE(r.IsOpen());
      continue;
    }
    ASSERT_EQ(opened, 0u);
    uint32_t rc = 0;
    // Every entry is read and its blocks are drained. A block loop normally ends with
    // kNoMoreBlocks left in the context, and any other code there is the damage being looked for.
    while (rc == 0) {
      rc = r.NextEntry(ctx);
      De b;
      while (rc == 0 && r.NextBlock(ctx, b) == 0) {
      }
      if (rc == 0 && ctx.GetCode() != code::kNoMoreBlocks) rc = ctx.GetCode();
    }
    EXPECT_EQ(rc, c.code) << std::hex << rc;
    // Once damage was found the reader stays safe to ask.
    (void)r.NextEntry(ctx);
  }
  // Every truncation of the catalog (resealed) fails cleanly.
  for (size_t n = 17; n < good.size(); n += 37) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    test::Reseal(cut);
    DbIo r;
    CallContext ctx;
    if (r.OpenImage(ctx, cut, {}) != 0) continue;
    uint32_t rc = 0;
    while ((rc = r.NextEntry(ctx)) == 0) {
    }
    EXPECT_NE(rc, code::kCatalogEnd) << n;
  }
}

TEST_F(DbIoTest, OverwriteNeverDestroysTheCatalogItReplaces) {
  const std::u16string path = Path("O.VDB");
  WriteSample(path, 1);
  const std::vector<uint8_t> before = ReadAll(drive_.host("O.VDB"));
  CallContext ctx;
  {
    // The writer is destroyed after Create and one entry without Close. The existing file must
    // keep its bytes.
    NewDbIo w;  // abandoned: destroyed without Close
    ASSERT_EQ(w.Create(ctx, Args(path, 2)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
  }
  EXPECT_EQ(ReadAll(drive_.host("O.VDB")), before);
  {
    platform::faults::ScopedReset reset;
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(path, 3)), 0u);
    // The first sync fails with code 5, so Close must report an error and leave the writer closed.
    platform::faults::Arm(platform::faults::Op::Sync, 1, 5 /* EIO */);
    EXPECT_NE(w.Close(ctx), 0u);  // the flush to the device fails: nothing is renamed
    EXPECT_FALSE(w.IsOpen());
  }
  EXPECT_EQ(ReadAll(drive_.host("O.VDB")), before);
  // Without overwrite an existing catalog is refused.
  NewDbIo w;
  CatalogCreateArgs a = Args(path, 4);
  a.overwrite = false;
  EXPECT_EQ(w.Create(ctx, a), code::kFileExists);
  EXPECT_EQ(ReadAll(drive_.host("O.VDB")), before);
  // Nothing is left beside it.
  size_t files = 0;
  // Only O.VDB may remain in the folder, so neither the abandoned writer nor the failed one leaves
  // a working file behind.
  for (const auto& e : std::filesystem::directory_iterator(drive_.dir().path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(DbIoTest, RevisionCountStopsBelowTheReservedIndices) {
  // A previous catalog with 0xFFFE revisions, built from a written one.
  const std::u16string path = Path("R.VDB");
  {
    CallContext ctx;
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }
  std::vector<uint8_t> image = ReadAll(drive_.host("R.VDB"));
  const size_t table = 3862;
  for (uint32_t count : {0xFFFDu, 0xFFFEu}) {
    SCOPED_TRACE(count);
    // The image is cut after the 10-byte revision table head, and the little-endian count at table
    // + 8 is set.
    std::vector<uint8_t> big(image.begin(), image.begin() + table + 10);
    big[table + 8] = static_cast<uint8_t>(count);
    big[table + 9] = static_cast<uint8_t>(count >> 8);
    // count revision records are appended, with descriptors 1 to count. The original 136-byte tail
    // follows, and the image is resealed.
    for (uint32_t i = 0; i < count; ++i) {
      ByteWriter w(big);
      PutRevision(w, RevisionRecord{i + 1, i + 1, 0, 0});
    }
    big.insert(big.end(), image.end() - 136, image.end());
    test::Reseal(big);
    CallContext ctx;
    DbIo prev;
    ASSERT_EQ(prev.OpenImage(ctx, big, {}), 0u);
    NewDbIo w;
    const uint32_t rc = w.Create(ctx, Args(Path("N.VDB"), 0x1000000, &prev));
    // With 0xFFFD previous revisions the new one takes index 0xFFFD. With 0xFFFE there is no index
    // left below the reserved 0xFFFE and 0xFFFF, so Create fails and no file is created.
    if (count == 0xFFFD) {
      ASSERT_EQ(rc, 0u);
      EXPECT_EQ(w.CurrentRevision(), 0xFFFD);
      w.Abandon();
    } else {
      EXPECT_EQ(rc, code::kLimitReached);
      EXPECT_FALSE(std::filesystem::exists(drive_.host("N.VDB")));
      // A window that hides old revisions makes room again.
      prev.SetWindow(1);
      ASSERT_EQ(w.Create(ctx, Args(Path("N.VDB"), 0x1000000, &prev)), 0u);
      EXPECT_EQ(w.CurrentRevision(), 0xFFFD);
      w.Abandon();
    }
  }
}

TEST_F(DbIoTest, EmptyKeyListIsRefused) {
  CallContext ctx;
  NewDbIo w;
  const std::u16string kPath = Path("K.VDB");
  CatalogCreateArgs a = Args(kPath, 1);
  // With no key of its own and no previous catalog, the key list would be empty.
  a.archiveKey.reset();
  EXPECT_EQ(w.Create(ctx, a), code::kInvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(drive_.host("K.VDB")));
}

TEST_F(DbIoTest, CopyWithoutBlocksPinsOnlyThatEntrysChunk) {
  const std::u16string first = Path("1.VDB");
  CallContext ctx;
  {
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(first, 1)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
    // Entries begun from here on are recorded with chunk 3, as the second catalog's read of "a"
    // shows.
    w.SetChunkNumber(3);
    EntryStart s;
    s.changedNow = true;
    s.blockCount = 1;
    ASSERT_EQ(w.BeginEntry(ctx, Item("a", 1, false, 10), s), 0u);
    ASSERT_EQ(w.AddBlock(ctx, Block(1, 0, 3, 10)), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }
  DbIo prev;
  ASSERT_EQ(prev.Open(ctx, first, {}), 0u);
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(Path("2.VDB"), 2, &prev)), 0u);
  w.SetChunkNumber(5);
  ASSERT_EQ(prev.NextEntry(ctx), 0u);
  // The root is copied with true. The file "a" is then copied with false, which keeps its chunk 3
  // and adds its size of 10 to the ledger count of the writer's current chunk 5.
  ASSERT_EQ(w.CopyEntry(ctx, prev, true), 0u);
  ASSERT_EQ(prev.NextEntry(ctx), 0u);
  EXPECT_EQ(prev.EntryChunk(), 3u);
  const auto ledger = w.ChunkLedger();
  ASSERT_EQ(w.CopyEntry(ctx, prev, false), 0u);
  EXPECT_EQ(w.CurrentChunk(), 5u);
  EXPECT_EQ(w.ChunkLedger().at(5), ledger.count(5) ? ledger.at(5) + 10 : 10u);
  EntryStart s;
  s.changedNow = true;
  ASSERT_EQ(w.BeginEntry(ctx, Item("b", 1, false, 4), s), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, Path("2.VDB"), {}), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.EntryChunk(), 3u);  // pinned
  EXPECT_EQ(r.BlockCount(), 1u);
  De b;
  ASSERT_EQ(r.NextBlock(ctx, b), 0u);
  // The copy keeps the block count, but the block reads back as an all-zero record.
  EXPECT_EQ(b, De{});
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.EntryChunk(), 5u);  // the writer's own chunk is untouched
}

// Three backups; the window hides the first. Block records and versions of the hidden revision
// read as 0xFFFE with 0x200008E1; indices and a deleted entry's revision index are rebased, and a
// catalog written from the window has the visible revisions plus its own.
TEST_F(DbIoTest, WindowRebasesRevisionsAndDeletedEntries) {
  CallContext ctx;
  const std::u16string p1 = Path("W1.VDB"), p2 = Path("W2.VDB"), p3 = Path("W3.VDB");
  {
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(p1, 10)), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }
  DbIo prev;
  ASSERT_EQ(prev.Open(ctx, p1, {}), 0u);
  {
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(p2, 20, &prev)), 0u);
    ASSERT_EQ(prev.Close(ctx), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }
  ASSERT_EQ(prev.Open(ctx, p2, {}), 0u);
  {
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(p3, 30, &prev)), 0u);
    // Two previous revisions, with descriptors 10 and 20, put the new one at index 2.
    EXPECT_EQ(w.CurrentRevision(), 2);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
    EntryStart s;
    s.blockCount = 3;
    ASSERT_EQ(w.BeginEntry(ctx, Item("f", 1, false, 5000), s), 0u);
    ASSERT_EQ(w.AddBlock(ctx, Block(1, 0)), 0u);
    ASSERT_EQ(w.AddBlock(ctx, Block(2, 1)), 0u);
    ASSERT_EQ(w.AddBlock(ctx, Block(3, 0xFFFF)), 0u);
    // These versions are in revisions 2 and 0. The window at 10 hides revision 0, so they read
    // back as 1 and 0xFFFE.
    ASSERT_EQ(w.AddVersion(ctx, VersionRecord{1, 0, 5, 6, 2}), 0u);
    ASSERT_EQ(w.AddVersion(ctx, VersionRecord{1, 0, 5, 6, 0}), 0u);
    EntryStart gone;
    gone.deleted = true;
    gone.validWithoutBlocks = true;
    ASSERT_EQ(w.BeginEntry(ctx, Item("gone", 1, false, 2), gone), 0u);  // deleted at revision 2
    EntryStart old;
    old.deleted = true;
    ASSERT_EQ(w.BeginEntry(ctx, Item("old", 1, false, 1), old), 0u);  // deleted at revision 1
    ASSERT_EQ(prev.Close(ctx), 0u);
    ASSERT_EQ(w.Close(ctx), 0u);
  }
  DbIo r;
  ASSERT_EQ(r.Open(ctx, p3, {}), 0u);
  // The window hides revisions with descriptors up to 10, here only the first, so visible indices
  // start at stored revision 1.
  r.SetWindow(10);
  EXPECT_EQ(r.WindowStart(), 1u);
  EXPECT_EQ(r.VisibleRevisionCount(), 2u);
  EXPECT_EQ(r.Revision(0)->setDescriptor, 20u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  De b;
  // A block of the hidden revision reads as kHiddenBlock with archive set 0xFFFE. The block of
  // revision 1 is rebased to 0, and 0xFFFF stays as written.
  EXPECT_EQ(r.NextBlock(ctx, b), code::kHiddenBlock);
  EXPECT_EQ(b.archiveSet, 0xFFFE);
  ASSERT_EQ(r.NextBlock(ctx, b), 0u);
  EXPECT_EQ(b.archiveSet, 0);
  ASSERT_EQ(r.NextBlock(ctx, b), 0u);
  EXPECT_EQ(b.archiveSet, 0xFFFF);
  VersionRecord v;
  ASSERT_EQ(r.NextVersion(ctx, v), 0u);
  EXPECT_EQ(v.revision, 1);
  ASSERT_EQ(r.NextVersion(ctx, v), 0u);
  EXPECT_EQ(v.revision, 0xFFFE);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.Size(), 1u);  // revision 2 is visible index 1
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.Size(), 0u);  // revision 1 is visible index 0
  // A catalog written from the window: the entries' indices match its revision table.
  ASSERT_EQ(r.Rewind(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(Path("W4.VDB"), 40, &r)), 0u);
  EXPECT_EQ(w.CurrentRevision(), 2);
  // CopyRest copies the remaining entries up to the reader's end and closes the reader.
  EXPECT_EQ(w.CopyRest(ctx, r, false, true, true), code::kCatalogEnd);
  EXPECT_FALSE(r.IsOpen());
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo n;
  ASSERT_EQ(n.Open(ctx, Path("W4.VDB"), {}), 0u);
  EXPECT_EQ(n.VisibleRevisionCount(), 3u);
  EXPECT_EQ(n.Revision(1)->setDescriptor, 30u);
  ASSERT_EQ(n.NextEntry(ctx), 0u);
  ASSERT_EQ(n.NextEntry(ctx), 0u);
  EXPECT_EQ(n.BlockCount(), 2u);  // the hidden block is dropped
  ASSERT_EQ(n.NextVersion(ctx, v), 0u);
  EXPECT_EQ(v.revision, 1);
  // The version of the hidden revision is dropped as well, leaving one.
  EXPECT_EQ(n.VersionCount(), 1u);
  EXPECT_EQ(n.EntryChunk(), 1u);  // rewritten header: the writer's chunk
  ASSERT_EQ(n.NextEntry(ctx), 0u);
  EXPECT_EQ(n.Size(), 1u);
  // A deleted entry's size holds its revision index, here 1, whose descriptor is 30.
  EXPECT_EQ(n.Revision(n.Size())->setDescriptor, 30u);  // the revision that found it deleted
  // A window at or above every descriptor: no visible revision, a new catalog has one.
  DbIo all;
  ASSERT_EQ(all.Open(ctx, p3, {}), 0u);
  // A window at the largest descriptor hides every revision, so a catalog written from it starts
  // at revision 0.
  all.SetWindow(~0ull);
  EXPECT_EQ(all.VisibleRevisionCount(), 0u);
  NewDbIo one;
  ASSERT_EQ(one.Create(ctx, Args(Path("W5.VDB"), 50, &all)), 0u);
  EXPECT_EQ(one.CurrentRevision(), 0);
  one.Abandon();
}

TEST_F(DbIoTest, FolderDepthCutsBackThePath) {
  const std::u16string path = Path("F.VDB");
  CallContext ctx;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Root("d:\\"), {}), 0u);
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (uint16_t i = 0; i < 5; ++i)
    ASSERT_EQ(w.BeginEntry(ctx, Item(names[i], i + 1, true), {}), 0u);
  // Entries a to e nest down to depth 5. x at depth 3 becomes a child of b, y at depth 4 goes
  // under x, and z at depth 2 goes under a.
  ASSERT_EQ(w.BeginEntry(ctx, Item("x", 3, true), {}), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Item("y.txt", 4, false, 3), {}), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Item("z.txt", 2, false, 3), {}), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path, {}), 0u);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"d:\\a\\b\\x");
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"d:\\a\\b\\x\\y.txt");
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"d:\\a\\z.txt");
  // The trailer is not available until the iteration reaches the catalog's end.
  EXPECT_EQ(r.Trailer(), std::nullopt);
}

TEST_F(DbIoTest, LargeEntriesAreBackPatchedOnDisk) {
  // An entry of more block records than the writer holds in memory: its header is patched in the
  // file and the seal still covers every byte.
  const std::u16string path = Path("L.VDB");
  CallContext ctx;
  NewDbIo w;
  ASSERT_EQ(w.Create(ctx, Args(path, 1)), 0u);
  ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
  EntryStart s;
  s.blockCount = 1;  // wrong on purpose: EndEntry rewrites it
  ASSERT_EQ(w.BeginEntry(ctx, Item("huge", 1, false, 800000ull * 2048), s), 0u);
  // 400000 block records are far more than the writer holds in memory, so the entry header has to
  // be rewritten in the file at EndEntry.
  for (uint32_t i = 0; i < 400000; ++i) ASSERT_EQ(w.AddBlock(ctx, Block(i & 0xFF, 0, i)), 0u);
  FileDigest d;
  d.md5.fill(7);
  // The digest is set while the entry is still open, after its blocks. The reader must see it in
  // the patched header.
  w.SetFileDigest(d);
  ASSERT_EQ(w.BeginEntry(ctx, Item("after", 1, false, 1), {}), 0u);
  ASSERT_EQ(w.Close(ctx), 0u);
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path, {}), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.BlockCount(), 400000u);
  EXPECT_EQ(r.Digest().md5, d.md5);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  EXPECT_EQ(r.FullPath(), u"C:\\after");
}

}  // namespace
}  // namespace bueng

namespace bueng {
namespace {

// With BUENG_CATALOG_SEEDS=<folder>, writes seed catalogs for the catalog fuzz target there.
TEST_F(DbIoTest, WritesFuzzSeedsWhenAsked) {
  const char* out = std::getenv("BUENG_CATALOG_SEEDS");
  // Without the variable the test is skipped rather than failed.
  if (!out) GTEST_SKIP() << "BUENG_CATALOG_SEEDS not set";
  CallContext ctx;
  WriteSample(Path("A.VDB"), 1);
  DbIo prev;
  ASSERT_EQ(prev.Open(ctx, Path("A.VDB"), {}), 0u);
  // B is chained from A, so its seed has two revisions. C has no entries.
  WriteSample(Path("B.VDB"), 2, &prev);
  NewDbIo empty;
  ASSERT_EQ(empty.Create(ctx, Args(Path("C.VDB"), 3)), 0u);
  ASSERT_EQ(empty.Close(ctx), 0u);
  // Each seed is copied from the drive folder to <folder>/seed-<name>.
  for (const char* name : {"A.VDB", "B.VDB", "C.VDB"})
    WriteAll(std::string(out) + "/seed-" + name, ReadAll(drive_.host(name)));
}

}  // namespace
}  // namespace bueng
