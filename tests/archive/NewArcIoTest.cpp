// Archive files: chunks and their boundaries, both trailer forms, both digest forms, names, and
// that a failed or abandoned archive leaves nothing behind; the scanner over damaged archives.
#include "archive/NewArcIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArcFormat.h"
#include "archive/ArcScan.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

// An encoded block as the block writer hands it over: header, then `size` payload bytes.
Bytes Block(uint16_t size, uint8_t fill) {
  // The header written here is 29 bytes (2 + 16 + 2 + 2 + 2 + 1 + 2 + 2), so the tests add 29 to
  // each payload size when they work out offsets. The size field is at header offset 20 and the
  // payload length at 25.
  Bytes b;
  ByteWriter w(b);
  w.U16(arcfmt::kBlockSignature);
  w.Zeros(16);
  w.U16(0);
  w.U16(size);  // De.size: the payload is stored as is
  w.U16(1);
  w.U8(0);
  w.U16(size);
  w.U16(0);
  // Every payload byte equals fill, so the blocks of one test differ only in fill and size.
  b.resize(b.size() + size, fill);
  return b;
}

// MD5 of the half-open byte range [from, to) of the file.
Md5Digest Md5Range(const std::string& file, size_t from, size_t to) {
  return Md5Of(file.data() + from, to - from);
}
// The 16 digest bytes that end a trailer are the last 16 bytes before trailerEnd.
Md5Digest StoredDigest(const std::string& file, size_t trailerEnd) {
  Md5Digest d;
  std::copy_n(file.begin() + trailerEnd - 16, 16, d.begin());
  return d;
}

class ArchiveFile : public ::testing::Test {
 protected:
  // Every test in the fixture uses this one archive name in folder set. Path gives the drive path
  // passed to NewArcIo, while Read and Exists look at the host file.
  std::u16string Path() const { return drive_("set\\00000000000000AB.ARC"); }
  std::string Read() const { return drive_.dir().read("set/00000000000000AB.ARC"); }
  bool Exists() const { return std::filesystem::exists(drive_.host("set/00000000000000AB.ARC")); }
  // Counts every entry in set, so a temporary file left beside the archive would be counted.
  size_t FilesInFolder() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(drive_.host("set")))
      ++n;
    return n;
  }
  void SetUp() override { drive_.dir().mkdir("set"); }

  test::MappedDrive drive_{u'T'};
};

TEST_F(ArchiveFile, OneChunkWithoutLimit) {
  CallContext ctx;
  NewArcIo a;
  ASSERT_EQ(a.Create(ctx, Path().c_str(), false, false, 0), 0u);
  // Starts at 9 so the test sees WriteBlock set it to 0 when no new chunk began.
  uint32_t newChunk = 9;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.WriteBlock(ctx, Block(100, 'a' + i), newChunk), 0u);
  EXPECT_EQ(newChunk, 0u);
  EXPECT_FALSE(Exists());  // nothing under the final name before Close
  // With no limit, the open chunk 1 reports length 0xFFFFFFFF and start 0, and chunk 2 reports
  // length 0.
  EXPECT_EQ(a.ChunkLength(1), 0xFFFFFFFFu);
  EXPECT_EQ(a.ChunkStart(1), 0u);
  EXPECT_EQ(a.ChunkLength(2), 0u);
  ASSERT_EQ(a.Close(ctx), 0u);

  const std::string f = Read();
  // A 19-byte file head, then three blocks of 29 + 100 bytes: 19 + 387 = 406, followed by a
  // 32-byte trailer, 438 bytes in all.
  const size_t blocksEnd = 19 + 3 * (29 + 100);
  ASSERT_EQ(f.size(), blocksEnd + 32);
  EXPECT_EQ(a.ClosedSize(), f.size());
  ByteReader r(f);
  EXPECT_EQ(r.U16At(0), arcfmt::kFileSignature);
  EXPECT_EQ(r.U16At(blocksEnd), arcfmt::kFileSignature);  // the last trailer
  EXPECT_EQ(r.U16At(blocksEnd + 2), arcfmt::kVersion);
  // The last trailer holds the block count 3 at +4 and the payload total 300 at +8. It ends with
  // the MD5 of everything before its last 16 bytes.
  EXPECT_EQ(r.U32At(blocksEnd + 4), 3u);
  EXPECT_EQ(r.U64At(blocksEnd + 8), 300u);
  EXPECT_EQ(StoredDigest(f, f.size()), Md5Range(f, 0, f.size() - 16));

  ArchiveScan scan;
  ASSERT_EQ(ScanArchive(ctx, Bytes(f.begin(), f.end()), scan), 0u);
  ASSERT_EQ(scan.chunks.size(), 1u);
  EXPECT_EQ(scan.blocks, 3u);
  EXPECT_TRUE(scan.chunks[0].last);
}

// The block that makes the chunk pass the limit stays in it; the next chunk starts right after the
// trailer with a 4-byte head; its digest covers the file from the start, or the chunk only.
TEST_F(ArchiveFile, ChunksAtTheLimitAndBothDigestForms) {
  for (bool perChunk : {false, true}) {
    SCOPED_TRACE(perChunk ? "digest per chunk" : "digest from the start");
    CallContext ctx;
    NewArcIo a;
    // The limit is 258 bytes, two blocks of 129.
    ASSERT_EQ(a.Create(ctx, Path().c_str(), true, perChunk, 2 * (29 + 100)), 0u);
    uint32_t newChunk = 0;
    ASSERT_EQ(a.WriteBlock(ctx, Block(100, 'a'), newChunk), 0u);
    ASSERT_EQ(a.WriteBlock(ctx, Block(100, 'b'), newChunk), 0u);
    EXPECT_EQ(newChunk, 0u);  // exactly at the limit: not beyond it
    // The third block brings the chunk's blocks to 387 > 258. It is still written into chunk 1,
    // and newChunk reports 2, the chunk that begins after it.
    ASSERT_EQ(a.WriteBlock(ctx, Block(100, 'c'), newChunk), 0u);
    EXPECT_EQ(newChunk, 2u);
    EXPECT_EQ(a.CurrentChunk(), 2u);
    ASSERT_EQ(a.WriteBlock(ctx, Block(50, 'd'), newChunk), 0u);
    EXPECT_EQ(newChunk, 0u);
    const size_t trailer1 = 19 + 3 * (29 + 100);
    // Chunk 2 starts at 406 + 32 = 438, right after the first trailer, and chunk 1's reported
    // length runs up to that start.
    const size_t chunk2 = trailer1 + 32;
    EXPECT_EQ(a.ChunkStart(2), chunk2);
    EXPECT_EQ(a.ChunkLength(1), chunk2);
    EXPECT_EQ(a.ChunkLength(2), 0xFFFFFFFFu);
    ASSERT_EQ(a.Close(ctx), 0u);

    const std::string f = Read();
    ByteReader r(f);
    EXPECT_EQ(r.U16At(trailer1), arcfmt::kChunkSignature);
    EXPECT_EQ(r.U32At(chunk2), 0x0300AEDEu);  // chunk head, no reserved bytes
    EXPECT_EQ(r.U16At(chunk2 + 4), arcfmt::kBlockSignature);
    EXPECT_EQ(StoredDigest(f, chunk2), Md5Range(f, 0, chunk2 - 16));
    // Only the final digest depends on the form: it starts at chunk2 when per chunk and at 0
    // otherwise. In both loop passes the first trailer's digest starts at 0.
    EXPECT_EQ(StoredDigest(f, f.size()), Md5Range(f, perChunk ? chunk2 : 0, f.size() - 16));
    // The final trailer counts 4 blocks and 350 = 300 + 50 payload bytes for the whole file, not
    // for chunk 2 only.
    EXPECT_EQ(r.U32At(f.size() - 32 + 4), 4u);
    EXPECT_EQ(r.U64At(f.size() - 32 + 8), 350u);

    ArchiveScan scan;
    ASSERT_EQ(ScanArchive(ctx, Bytes(f.begin(), f.end()), scan), 0u);
    ASSERT_EQ(scan.chunks.size(), 2u);
    EXPECT_EQ(scan.chunks[1].start, chunk2);
    EXPECT_EQ(scan.chunks[1].blocks, 1u);
    EXPECT_EQ(scan.chunks[1].digestPerChunk, perChunk);
  }
}

TEST_F(ArchiveFile, TrailerForms) {
  Bytes shortForm, longForm;
  // Short form: chunk signature, version, a 32-bit value at +4 and a 64-bit value at +8. Long
  // form: file signature, its own version, 64-bit values at +4 and +12, and zero at +20. The long
  // form carries 1 << 32, which a 32-bit field cannot hold.
  PutChunkTrailer(shortForm, false, 0xFFFFFFFF, 7);
  PutChunkTrailer(longForm, true, uint64_t{1} << 32, 0x123456789A);
  ASSERT_EQ(shortForm.size(), arcfmt::kShortTrailerBytes);
  ASSERT_EQ(longForm.size(), arcfmt::kLongTrailerBytes);
  ByteReader s(shortForm), l(longForm);
  EXPECT_EQ(s.U16At(0), arcfmt::kChunkSignature);
  EXPECT_EQ(s.U16At(2), arcfmt::kVersion);
  EXPECT_EQ(s.U32At(4), 0xFFFFFFFFu);
  EXPECT_EQ(s.U64At(8), 7u);
  EXPECT_EQ(l.U16At(0), arcfmt::kFileSignature);
  EXPECT_EQ(l.U16At(2), arcfmt::kLongTrailerVersion);
  EXPECT_EQ(l.U64At(4), uint64_t{1} << 32);
  EXPECT_EQ(l.U64At(12), 0x123456789Au);
  EXPECT_EQ(l.U64At(20), 0u);
}

TEST_F(ArchiveFile, NamesAndRefusals) {
  // The name is the 64-bit number as 16 upper-case hex digits after the folder prefix, then the
  // extension. An empty prefix gives the bare name with its leading zeros kept.
  EXPECT_EQ(SetFileName(u"D:\\arc\\", 0xABCDEF0123456789, arcfmt::kArchiveExtension),
            u"D:\\arc\\ABCDEF0123456789.ARC");
  EXPECT_EQ(SetFileName(u"", 0x1F, arcfmt::kCatalogExtension), u"000000000000001F.VDB");

  CallContext ctx;
  NewArcIo a;
  uint32_t newChunk = 0;
  // Before Create, every step answers kWrongState; a second Create on an open archive answers the
  // same.
  EXPECT_EQ(a.WriteBlock(ctx, Block(10, 'x'), newChunk), code::kWrongState);
  EXPECT_EQ(a.EndChunk(ctx), code::kWrongState);
  EXPECT_EQ(a.Close(ctx), code::kWrongState);
  ASSERT_EQ(a.Create(ctx, Path().c_str(), false, false, 0), 0u);
  EXPECT_EQ(a.Create(ctx, Path().c_str(), false, false, 0), code::kWrongState);
  // A payload one byte shorter than its header states, a wrong block signature, and 5 bytes too
  // short for a header are all refused as invalid arguments. The archive stays usable, since Close
  // still succeeds after them.
  Bytes wrongSize = Block(10, 'x');
  wrongSize.pop_back();
  Bytes notABlock = Block(10, 'x');
  notABlock[0] = 0;
  EXPECT_EQ(a.WriteBlock(ctx, wrongSize, newChunk), code::kInvalidArgument);
  EXPECT_EQ(a.WriteBlock(ctx, notABlock, newChunk), code::kInvalidArgument);
  EXPECT_EQ(a.WriteBlock(ctx, Bytes(5, 0), newChunk), code::kInvalidArgument);
  ASSERT_EQ(a.Close(ctx), 0u);
  NewArcIo b;
  // The first archive now exists under this name. A Create with its first flag false refuses it,
  // while the failure test below passes true and writes over an older file.
  EXPECT_EQ(b.Create(ctx, Path().c_str(), false, false, 0), code::kFileExists);
}

// A write that fails (a full disk) fails the archive for good: no file under its name, no
// temporary file beside it, an older archive of the same name untouched.
TEST_F(ArchiveFile, FailedOrAbandonedArchiveLeavesNothing) {
  platform::faults::ScopedReset reset;
  CallContext ctx;
  {
    NewArcIo a;
    ASSERT_EQ(a.Create(ctx, Path().c_str(), false, false, 0), 0u);
    uint32_t newChunk = 0;
    ASSERT_EQ(a.WriteBlock(ctx, Block(10, 'x'), newChunk), 0u);
  }
  EXPECT_FALSE(Exists());
  EXPECT_EQ(FilesInFolder(), 0u);

  drive_.dir().write("set/00000000000000AB.ARC", "older");
  NewArcIo a;
  ASSERT_EQ(a.Create(ctx, Path().c_str(), true, false, 0), 0u);
  // Arms the fault layer with ENOSPC for writes. The first WriteBlock still succeeds and the
  // second reports kWriteFailed.
  platform::faults::Arm(platform::faults::Op::Write, 2, ENOSPC, true);
  uint32_t newChunk = 0;
  ASSERT_EQ(a.WriteBlock(ctx, Block(10, 'x'), newChunk), 0u);
  EXPECT_EQ(a.WriteBlock(ctx, Block(10, 'y'), newChunk), code::kWriteFailed);
  platform::faults::Reset();
  // The archive stays failed after the faults are reset: further writes give kWrongState, and
  // Close returns an error and leaves it closed.
  EXPECT_EQ(a.WriteBlock(ctx, Block(10, 'z'), newChunk), code::kWrongState);
  EXPECT_NE(a.Close(ctx), 0u);
  EXPECT_FALSE(a.IsOpen());
  // The older file under the same name keeps its content and remains the only entry in set.
  EXPECT_EQ(Read(), "older");
  EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(ArchiveFile, ScannerNamesTheFirstDamage) {
  CallContext ctx;
  NewArcIo a;
  // The limit is one 20-byte block with its header, 49 bytes, and the digests are per chunk.
  ASSERT_EQ(a.Create(ctx, Path().c_str(), false, true, 29 + 20), 0u);
  uint32_t newChunk = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.WriteBlock(ctx, Block(20, 'a' + i), newChunk), 0u);
  ASSERT_EQ(a.Close(ctx), 0u);
  const std::string s = Read();
  const Bytes good(s.begin(), s.end());
  ArchiveScan scan;
  ASSERT_EQ(ScanArchive(ctx, good, scan), 0u);
  ASSERT_EQ(scan.chunks.size(), 3u);  // the fourth block closed chunk 2; chunk 3 is empty
  const size_t trailer1 = scan.chunks[0].trailer;
  // Copies the good archive and changes one byte, so each case carries a single damage.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Each case pairs damaged bytes with the offset the scanner must report. A changed size field is
  // reported at the field's start (19 + 20 for the block size, 19 + 25 for the payload length),
  // and a changed payload byte only at the digest of trailer 1, trailer1 + 16. A cut at 60 falls
  // in the first payload, which starts at 19 + 29. A missing or extra tail is reported where bytes
  // run out or are left over.
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t offset;
  } cases[] = {
      {"file head", with(0, 0), 0},
      {"payload byte", with(19 + 29 + 3, 0), trailer1 + 16},  // found by the digest
      {"block size", with(19 + 21, 0x10), 19 + 20},
      {"payload length", with(19 + 26, 0x10), 19 + 25},
      {"trailer count", with(trailer1 + 4, 9), trailer1 + 4},
      {"cut in a payload", Bytes(good.begin(), good.begin() + 60), 19 + 29},
      {"no last trailer", Bytes(good.begin(), good.end() - 32), good.size() - 32},
      {"bytes after the end",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must be rejected as kBadFileFormat; the damage text is printed when the offset
    // differs.
    EXPECT_EQ(ScanArchive(ctx, c.bytes, scan), code::kBadFileFormat);
    EXPECT_EQ(scan.damageOffset, c.offset) << scan.damage;
  }
}

}  // namespace
}  // namespace bueng
