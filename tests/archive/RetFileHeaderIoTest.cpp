// Return-file headers: both versions, untrusted lengths and paths, and the end record found
// within the data region so that the seal is never read as a header.
#include "archive/RetFileHeaderIo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/ReturnFileFormat.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "support/MappedDrive.h"
#include "support/ReturnFileBuilder.h"

namespace bueng {
namespace {

using testing::ReturnFileBuilder;
using testing::ReturnFileItem;

// Each path holds a character stored as two UTF-8 bytes, which decoding must turn into one UTF-16
// character. All 16 digest bytes are 0x5A, and seven blocks are promised.
ReturnFileItem Item(uint16_t version = retfmt::kFileVersion) {
  ReturnFileItem f;
  f.version = version;
  f.firstPath = "C:\\Data\\\xC3\xA4pfel.txt";  // UTF-8
  f.secondPath = "Data\\\xC3\xA4pfel.txt";
  f.flags = retfmt::kFlagHasDigest | retfmt::kFlagLegacyBlocks;
  f.digest.fill(0x5A);
  f.blockCount = 7;
  return f;
}

// Each decode gets a fresh context; only the returned code is checked.
uint32_t Decode(const std::vector<uint8_t>& bytes, ReturnFileHeader& h) {
  CallContext ctx;
  return DecodeReturnFileHeader(ctx, bytes, h);
}

TEST(RetFileHeaderIo, BothVersionsGiveTheSameFields) {
  ReturnFileHeader current, legacy;
  const auto currentBytes = testing::EncodeReturnFileHeader(Item());
  ASSERT_EQ(Decode(currentBytes, current), 0u);
  // Version 0x0300 is encoded in the legacy layout, whose header size is kLegacyBytes. The current
  // header's size is the length of its encoded bytes.
  ASSERT_EQ(Decode(testing::EncodeReturnFileHeader(Item(0x0300)), legacy), 0u);
  EXPECT_EQ(current.firstPath, u"C:\\Data\\\u00E4pfel.txt");
  EXPECT_EQ(current.secondPath, u"Data\\\u00E4pfel.txt");
  EXPECT_EQ(current.blockCount, 7u);
  EXPECT_EQ(current.flags, retfmt::kFlagHasDigest | retfmt::kFlagLegacyBlocks);
  EXPECT_EQ(current.digest[15], 0x5A);
  EXPECT_EQ(current.headerBytes, currentBytes.size());
  EXPECT_EQ(legacy.headerBytes, retfmt::kLegacyBytes);
  // Decoding must hide the layout: every field read from the legacy header equals the current one.
  for (const ReturnFileHeader* h : {&current, &legacy}) {
    EXPECT_EQ(h->firstPath, current.firstPath);
    EXPECT_EQ(h->secondPath, current.secondPath);
    EXPECT_EQ(h->firstLength, current.firstLength);
    EXPECT_EQ(h->secondLength, current.secondLength);
    EXPECT_EQ(h->blockCount, current.blockCount);
    EXPECT_EQ(h->flags, current.flags);
    EXPECT_EQ(h->digest, current.digest);
  }
}

TEST(RetFileHeaderIo, UntrustedFieldsAreRefused) {
  // patched encodes a header and lets change alter its bytes. withFirst encodes one with another
  // first path, in either version.
  auto patched = [](ReturnFileItem f, auto change) {
    std::vector<uint8_t> b = testing::EncodeReturnFileHeader(f);
    change(b);
    return b;
  };
  auto withFirst = [](std::string path, uint16_t version = retfmt::kFileVersion) {
    ReturnFileItem f = Item(version);
    f.firstPath = std::move(path);
    return testing::EncodeReturnFileHeader(f);
  };
  // 3072 characters plus the terminating zero give 3073 bytes, which the decoder refuses as too
  // long.
  std::vector<uint8_t> first3073 = withFirst(std::string(3072, 'a'));  // 3073 with its zero
  std::vector<uint8_t> legacyUnterminated =
      patched(Item(0x0200), [](auto& b) { std::fill_n(b.begin() + 4, 260, 'x'); });
  // Offsets used below: byte 2 is the low byte of the version, 4–5 and 6–7 hold the two path
  // lengths little-endian, and the first path starts at 34. 0x01, 0x0C give 3073, with 4000 bytes
  // appended so that the length, not a short read, is what fails. 34 + b[4] − 1 is the first
  // path's terminating zero.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t code;
  } cases[] = {
      {"signature", patched(Item(), [](auto& b) { b[0] = 0xCF; }), code::kBadReturnFileHeader},
      {"version 0x0302", patched(Item(), [](auto& b) { b[2] = 0x02; }), code::kBadReturnFileHeader},
      {"first path of 3073 bytes", first3073, code::kCatalogPathTooLong},
      {"first length 0", patched(Item(), [](auto& b) { b[4] = b[5] = 0; }),
       code::kCatalogPathTooLong},
      {"second length 3073",
       patched(Item(), [](auto& b) { b[6] = 0x01, b[7] = 0x0C, b.resize(b.size() + 4000); }),
       code::kCatalogPathTooLong},
      {"zero inside the first path", patched(Item(), [](auto& b) { b[36] = 0; }),
       code::kCatalogPathTooLong},
      {"first path not terminated", patched(Item(), [](auto& b) { b[34 + b[4] - 1] = 'x'; }),
       code::kCatalogPathTooLong},
      {"3000 ASCII bytes exceed 1024 characters", withFirst("C:\\" + std::string(2997, 'a')),
       code::kCatalogPathTooLong},
      {"relative first path", withFirst("Data\\a.txt"), code::kCatalogPathTooLong},
      {"rooted without drive", withFirst("\\Data\\a.txt"), code::kCatalogPathTooLong},
      {"dot-dot", withFirst("C:\\Data\\..\\..\\etc\\passwd"), code::kCatalogPathTooLong},
      {"drive colon inside", withFirst("C:\\Data\\D:x"), code::kCatalogPathTooLong},
      {"legacy dot-dot", withFirst("C:\\..\\x", 0x0200), code::kCatalogPathTooLong},
      {"legacy path without its zero", legacyUnterminated, code::kCatalogPathTooLong},
      {"cut short", patched(Item(), [](auto& b) { b.resize(b.size() - 1); }), code::kShortRead},
      {"legacy cut short", patched(Item(0x0100), [](auto& b) { b.resize(500); }), code::kShortRead},
      {"fixed part cut", patched(Item(), [](auto& b) { b.resize(33); }), code::kShortRead},
  };
  // Shape faults (relative, rooted without a drive, a .. segment, a colon after the drive) give
  // the same kCatalogPathTooLong as length faults, while cut input gives kShortRead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReturnFileHeader h;
    EXPECT_EQ(Decode(c.bytes, h), c.code);
  }
  // Shapes that are fine: a share path, a long-path prefix, an empty second path.
  for (const char* ok : {"\\\\srv\\share\\x.doc", "\\\\?\\C:\\a\\b", "\\\\?\\UNC\\srv\\s\\x"}) {
    SCOPED_TRACE(ok);
    ReturnFileItem f = Item();
    f.firstPath = ok;
    f.secondPath = "";
    ReturnFileHeader h;
    EXPECT_EQ(Decode(testing::EncodeReturnFileHeader(f), h), 0u);
  }
}

// Stores the bytes as x.rtn and keeps file_ and source_ open for the test. Opening again needs
// file_.Close first, as the later test does.
class ReturnFileOnDisk : public ::testing::Test {
 protected:
  // Writes the built file and reads it through a file source.
  void Open(const std::vector<uint8_t>& bytes) {
    drive_.dir().write("x.rtn", std::string(bytes.begin(), bytes.end()));
    CallContext ctx;
    ASSERT_EQ(file_.Open(ctx, drive_("x.rtn").c_str(), kFileOpenRead), 0u);
    ASSERT_EQ(source_.Attach(ctx, file_), 0u);
  }
  test::MappedDrive drive_{u'T'};
  DiskFile file_;
  FileByteSource source_;
};

// The end record is the last 28 bytes of the data region, followed by the 16-byte seal: reading
// a header there must report the end, not take 6 seal bytes and parse them.
TEST_F(ReturnFileOnDisk, EndRecordIsFoundWithinTheDataRegion) {
  // One key and no files: reading at the first file offset must find the end record and report
  // kCatalogEnd.
  ReturnFileBuilder b;
  b.keys.push_back({1, 2, 3, 4, 5, 6, 7, 8});
  const auto bytes = b.Build();
  Open(bytes);
  CallContext ctx;
  ReturnFileHeader h;
  uint32_t got = 0;
  // DataEnd bounds the read, so the 16-byte seal after the data region is never taken as header
  // bytes.
  EXPECT_EQ(ReadReturnFileHeader(ctx, source_, b.FirstFileOffset(),
                                 ReturnFileBuilder::DataEnd(bytes), h, got),
            code::kCatalogEnd);
}

TEST_F(ReturnFileOnDisk, HeadersAreReadAndDamageIsTold) {
  ReturnFileBuilder b;
  ReturnFileItem f = Item();
  // No blocks, an entry of size 0, and a short name.
  f.blockCount.reset();  // no blocks
  f.entry.size = 0;
  std::strcpy(f.entry.shortName, "A.TXT");
  b.files = {f};
  const auto bytes = b.Build();
  const uint64_t dataEnd = ReturnFileBuilder::DataEnd(bytes);
  Open(bytes);
  CallContext ctx;
  ReturnFileHeader h;
  uint32_t got = 0;
  ASSERT_EQ(ReadReturnFileHeader(ctx, source_, b.FirstFileOffset(), dataEnd, h, got), 0u);
  // got is the fixed part read, kFixedBytes, and headerBytes adds both path lengths to it.
  EXPECT_EQ(got, retfmt::kFixedBytes);
  EXPECT_EQ(h.firstPath, u"C:\\Data\\\u00E4pfel.txt");
  EXPECT_EQ(h.headerBytes, size_t{retfmt::kFixedBytes} + h.firstLength + h.secondLength);

  // Without the end record, the seal follows the last file: the reader stops short of it.
  ReturnFileBuilder noEnd;
  noEnd.endRecord = false;
  const auto cut = noEnd.Build();
  ASSERT_EQ(file_.Close(ctx), 0u);
  Open(cut);
  // got stays 0: no byte beyond the data region is read, so the seal is never parsed as a header.
  EXPECT_EQ(ReadReturnFileHeader(ctx, source_, noEnd.FirstFileOffset(),
                                 ReturnFileBuilder::DataEnd(cut), h, got),
            code::kShortRead);
  EXPECT_EQ(got, 0u);

  // A header cut by the end of the data region.
  std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + b.FirstFileOffset() + 40);
  ASSERT_EQ(file_.Close(ctx), 0u);
  Open(truncated);
  EXPECT_EQ(ReadReturnFileHeader(ctx, source_, b.FirstFileOffset(), truncated.size(), h, got),
            code::kShortRead);
}

}  // namespace
}  // namespace bueng
