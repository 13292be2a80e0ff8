// Reading one file's blocks: carry-over between calls, and a key failure that puts every piece of
// reader state back so that a retry, or a skip to the next file, still works.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/BlockRunReader.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

constexpr ArchiveKey kKeyA = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr ArchiveKey kKeyB = {8, 7, 6, 5, 4, 3, 2, 1};

std::vector<uint8_t> Text(size_t n, char salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(salt + i % 23);
  return v;
}

void Append(std::string& file, const std::vector<uint8_t>& data, const ArchiveKey& key) {
  BlockEncoder enc;
  CallContext ctx;
  ASSERT_EQ(enc.Init(ctx, &key), 0u);
  std::vector<uint8_t> out(abh::kMaxEncodedBytes);
  size_t n = 0;
  ASSERT_EQ(enc.Encode(ctx, BlockRecordOf(data, 0), data, out, n), 0u);
  file.append(reinterpret_cast<const char*>(out.data()), n);
}

TEST(BlockRunReaderTest, CarryOverAndRewindAfterAWrongKey) {
  test::MappedDrive drive(u'R');
  // File 1: two blocks, the second under key B; then file 2: one block under key A.
  const std::vector<uint8_t> a = Text(2048, 'a'), b = Text(1000, 'b'), c = Text(300, 'c');
  std::string bytes;
  Append(bytes, a, kKeyA);
  Append(bytes, b, kKeyB);
  const size_t secondFile = bytes.size();
  Append(bytes, c, kKeyA);
  drive.dir().write("x.RTN", bytes);

  DiskFile f;
  CallContext ctx;
  ASSERT_EQ(f.Open(ctx, drive("x.RTN").c_str(), kFileOpenRead), 0u);
  FileByteSource src;
  ASSERT_EQ(src.Attach(ctx, f), 0u);
  BlockDecoder dec;
  dec.SetKeys(std::vector<ArchiveKey>{kKeyA});
  BlockRunReader run;
  run.Begin(0, 2, false, bytes.size());

  // 1500 bytes: the first block, 548 kept over.
  std::vector<uint8_t> out(1500);
  size_t got = 0;
  bool eof = true;
  ASSERT_EQ(run.Read(ctx, src, dec, out, got, eof), 0u);
  EXPECT_EQ(got, 1500u);
  EXPECT_FALSE(eof);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 1500), out);
  const uint64_t before = run.position();

  // The next call hands over the kept bytes, then meets the block of key B (compressed, so the
  // last failure is its length): everything goes back.
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(run.Read(ctx, src, dec, big, got, eof), code::kWrongBlockLength);  // compressed
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(run.blocksRead(), 1u);
  EXPECT_EQ(run.position(), before);
  // A retry with the right key list gets exactly the rest of the file.
  dec.SetKeys(std::vector<ArchiveKey>{kKeyA, kKeyB});
  ASSERT_EQ(run.Read(ctx, src, dec, big, got, eof), 0u);
  ASSERT_EQ(got, 548u + 1000u);
  EXPECT_TRUE(eof);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 548),
            std::vector<uint8_t>(a.begin() + 1500, a.end()));
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 548, big.begin() + 1548), b);
  EXPECT_EQ(run.position(), secondFile);
}

TEST(BlockRunReaderTest, SkipAfterAFailedReadFindsTheNextFile) {
  test::MappedDrive drive(u'R');
  const std::vector<uint8_t> a = Text(700, 'a'), b = Text(900, 'b'), c = Text(300, 'c');
  std::string bytes;
  Append(bytes, a, kKeyB);
  Append(bytes, b, kKeyB);
  const size_t secondFile = bytes.size();
  Append(bytes, c, kKeyA);
  drive.dir().write("x.RTN", bytes);
  DiskFile f;
  CallContext ctx;
  ASSERT_EQ(f.Open(ctx, drive("x.RTN").c_str(), kFileOpenRead), 0u);
  FileByteSource src;
  ASSERT_EQ(src.Attach(ctx, f), 0u);
  BlockDecoder dec;
  dec.SetKeys(std::vector<ArchiveKey>{kKeyA});
  BlockRunReader run;
  run.Begin(0, 2, false, bytes.size());
  std::vector<uint8_t> out(4096);
  size_t got = 0;
  bool eof = false;
  EXPECT_NE(run.Read(ctx, src, dec, out, got, eof), 0u);
  ASSERT_EQ(run.Skip(ctx, src), 0u);
  EXPECT_EQ(run.position(), secondFile);
  run.Begin(secondFile, 1, false, bytes.size());
  ASSERT_EQ(run.Read(ctx, src, dec, out, got, eof), 0u);
  EXPECT_EQ(got, 300u);
  EXPECT_TRUE(eof);
  // A block that would pass the data region is cut short, not read past it.
  run.Begin(secondFile, 1, false, bytes.size() - 1);
  EXPECT_EQ(run.Read(ctx, src, dec, out, got, eof), code::kShortRead);
}

}  // namespace
}  // namespace bueng
