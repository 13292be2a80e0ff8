// The common software library file: pages, lookups by digest and size, damage.
#include "catalog/CslIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

// The digest of entry i of a library (MD5 of its number) with size i * 1000 + 0x12345.
DigestResult Entry(uint32_t i) {
  // The size packs entry i into its low 32 bits; i = 2 gives 2 * 1000 + 0x12345 = 76565 = 0x12B15.
  // Bit 40 is also set, and lookups still match, so only the low 32 bits count.
  DigestResult d;
  d.md5 = Md5Of(&i, sizeof i);
  d.bytes = (uint64_t{i} * 1000 + 0x12345) | (uint64_t{7} << 40);  // high bits do not count
  return d;
}

class CslTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::SetDriveRoot(u"K", tmp_.path().c_str()), 0u); }
  void TearDown() override { (void)platform::SetDriveRoot(u"K", nullptr); }

  // Writes a sealed library of entries 0..n-1 as K:\name.
  void Write(const std::string& name, uint32_t n) {
    std::vector<DigestResult> entries;
    for (uint32_t i = 0; i < n; ++i) entries.push_back(Entry(i));
    // Records are written in ascending MD5 order.
    std::sort(entries.begin(), entries.end(),
              [](const DigestResult& a, const DigestResult& b) { return a.md5 < b.md5; });
    // A 68-byte head of filler comes before the records.
    std::string b(4 + 64, 'h');
    for (const DigestResult& d : entries) {
      b.append(reinterpret_cast<const char*>(d.md5.data()), 16);
      const uint32_t size = static_cast<uint32_t>(d.bytes);
      // After its 16-byte MD5, each record holds three little-endian 16-bit words: the high half
      // of the size, the low half, and zero. For 0x12B15 these are 0x0001, 0x2B15 and 0, so each
      // record is 22 bytes.
      for (uint32_t v : {size >> 16, size & 0xFFFF, 0u}) {
        b.push_back(static_cast<char>(v & 0xFF));
        b.push_back(static_cast<char>(v >> 8));
      }
    }
    b.append("\xCD\xAB\x00\x01", 4);
    // The 16 zero bytes after the 4-byte tail leave room for the seal, so a library with no
    // records is 68 + 4 + 16 = 88 bytes.
    b.append(16, '\0');
    CallContext ctx;
    ASSERT_EQ(SealBuffer(ctx, reinterpret_cast<uint8_t*>(b.data()), b.size()), 0u);
    tmp_.write(name, b);
  }

  test::TempDir tmp_;
};

TEST_F(CslTest, PagesAndLookups) {
  // 2977 entries fill one page exactly, 2978 spill one entry into a second page, and 7000 need
  // (6999 / 2977) + 1 = 3 pages.
  for (const uint32_t n : {2977u, 2978u, 7000u}) {
    SCOPED_TRACE(n);
    Write("lib.csl", n);
    CslIo lib;
    CallContext ctx;
    ASSERT_EQ(lib.OpenLibrary(ctx, u"K:\\lib.csl", true), 0u);
    EXPECT_EQ(lib.pageCount(), (n - 1) / 2977 + 1);
    for (uint32_t i = 0; i < n; i += 97) EXPECT_EQ(lib.LookUp(ctx, Entry(i)), 0u) << i;
    EXPECT_EQ(lib.LookUp(ctx, Entry(n - 1)), 0u);
    DigestResult other = Entry(5);
    // Only the low 32 bits of the size change here, yet the lookup misses, so the size is part of
    // the match as well as the digest.
    other.bytes += 1;  // the size differs in its low 32 bits
    EXPECT_EQ(lib.LookUp(ctx, other), code::kNoSuchItem);
    EXPECT_EQ(lib.LookUp(ctx, Entry(n)), code::kNoSuchItem);  // not in the library
    // The all-zero and all-0xFF digests sort below and above every record, which checks that
    // lookups miss at both ends of the range.
    DigestResult low, high;
    low.md5.fill(0x00);
    high.md5.fill(0xFF);
    EXPECT_EQ(lib.LookUp(ctx, low), code::kNoSuchItem);
    EXPECT_EQ(lib.LookUp(ctx, high), code::kNoSuchItem);
    // Opening a library that is already open is refused, and the refusal leaves it open. Closing
    // it twice returns 0 both times.
    EXPECT_EQ(lib.OpenLibrary(ctx, u"K:\\lib.csl", true), code::kWrongState);
    ASSERT_EQ(lib.CloseLibrary(ctx), 0u);
    EXPECT_EQ(lib.LookUp(ctx, Entry(0)), code::kNoSuchItem);
    EXPECT_EQ(lib.CloseLibrary(ctx), 0u);
  }
}

TEST_F(CslTest, WithoutIndexOrRecordsEveryLookupMisses) {
  Write("lib.csl", 10);
  CslIo lib;
  CallContext ctx;
  // With the last argument false the library opens, but no lookup finds an entry.
  ASSERT_EQ(lib.OpenLibrary(ctx, u"K:\\lib.csl", false), 0u);
  EXPECT_EQ(lib.LookUp(ctx, Entry(1)), code::kNoSuchItem);
  ASSERT_EQ(lib.CloseLibrary(ctx), 0u);
  Write("empty.csl", 0);  // 88 bytes
  ASSERT_EQ(lib.OpenLibrary(ctx, u"K:\\empty.csl", true), 0u);
  EXPECT_EQ(lib.pageCount(), 0u);
  EXPECT_EQ(lib.LookUp(ctx, Entry(0)), code::kNoSuchItem);
}

TEST_F(CslTest, MissingAndDamagedFiles) {
  CslIo lib;
  CallContext ctx;
  EXPECT_EQ(lib.OpenLibrary(ctx, u"K:\\none.csl", true), code::kNotFound);
  Write("lib.csl", 100);
  std::string b = tmp_.read("lib.csl");
  // Flipping one bit inside the records breaks the seal. The failed open must leave the object
  // closed and ready to open another file.
  b[100] ^= 1;
  tmp_.write("bad.csl", b);
  EXPECT_EQ(lib.OpenLibrary(ctx, u"K:\\bad.csl", true), code::kDigestMismatch);
  EXPECT_FALSE(lib.libraryOpen());
  EXPECT_FALSE(lib.IsOpen());
  ASSERT_EQ(lib.OpenLibrary(ctx, u"K:\\lib.csl", true), 0u);  // usable after a failed open
  EXPECT_EQ(lib.LookUp(ctx, Entry(42)), 0u);
}

}  // namespace
}  // namespace bueng
