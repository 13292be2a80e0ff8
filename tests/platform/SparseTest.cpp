/*
 * Tests SparseWriter, which writes a stream into a File and leaves holes where whole blocks are
 * zero. It also tests ReadDataExtents, which reports the ranges that hold data. Data goes through
 * Write calls, then Finish, after which written() gives the total. BytesHeld measures the space
 * actually allocated. The hole-dependent test skips itself when KeepsHoles finds that the file
 * system allocates the whole size.
 */
#include "platform/Sparse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace bueng::platform {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t BytesHeld(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts 512-byte units whatever the file system's block size is.
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Whether the file system of the folder keeps holes: a file with one byte at 8 MiB holds less.
bool KeepsHoles(const test::TempDir& dir) {
  File f;
  if (f.CreateExclusiveHost(dir / "probe", 0600) != 0) return false;
  if (f.SetSize(8 * kMiB) != 0) return false;
  (void)f.Close();
  // On a file system that keeps holes, a file sized to 8 MiB by SetSize alone allocates less than
  // 1 MiB.
  return BytesHeld(dir / "probe") < kMiB;
}

TEST(SparseTest, WriterLeavesHolesWhereWholeBlocksAreZeroAndExtentsFindTheData) {
  test::TempDir dir;
  if (!KeepsHoles(dir)) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
  // 64 MiB with three islands of data, one unaligned and one at the very end; fed in odd pieces
  // so that blocks straddle the writes.
  const uint64_t size = 64 * kMiB;
  // The islands cover 1–3 MiB, 3 MiB from 20 MiB + 100, and the last MiB, which is 6 MiB of data
  // in all.
  std::vector<uint8_t> bytes(size, 0);
  const DataExtent islands[] = {{kMiB, 2 * kMiB}, {20 * kMiB + 100, 3 * kMiB}, {size - kMiB, kMiB}};
  for (const DataExtent& i : islands)
    for (uint64_t k = 0; k < i.length; ++k) bytes[i.offset + k] = static_cast<uint8_t>(k * 7 + 1);
  File out;
  ASSERT_EQ(out.CreateExclusiveHost(dir / "copy", 0600), 0u);
  SparseWriter writer(out);
  for (size_t at = 0; at < size;) {
    // Pieces of 65659 bytes keep write boundaries off block boundaries, so one block may span two
    // writes.
    const size_t piece = std::min<size_t>(size - at, 65536 + 123);
    ASSERT_EQ(writer.Write(bytes.data() + at, piece), 0u);
    at += piece;
  }
  ASSERT_EQ(writer.Finish(), 0u);
  EXPECT_EQ(writer.written(), size);

  std::vector<DataExtent> extents;
  ASSERT_EQ(ReadDataExtents(out, extents), 0u);
  ASSERT_EQ(out.Close(), 0u);
  std::string back;
  {
    File in;
    ASSERT_EQ(in.OpenHost(dir / "copy", kGenericRead, kShareRead, kOpenExisting), 0u);
    back.resize(size);
    size_t got = 0, total = 0;
    while (total < size && in.Read(back.data() + total, size - total, got) == 0 && got > 0)
      total += got;
    ASSERT_EQ(total, size);
  }
  EXPECT_EQ(std::memcmp(bytes.data(), back.data(), size), 0);
  // The data takes 6 MiB; blocks around the unaligned island add a little.
  EXPECT_LT(BytesHeld(dir / "copy"), 7 * kMiB);
  EXPECT_GE(BytesHeld(dir / "copy"), 6 * kMiB);
  ASSERT_EQ(extents.size(), 3u);
  EXPECT_EQ(extents[0], (DataExtent{kMiB, 2 * kMiB}));
  // The unaligned island is held in whole blocks, so its extent may start earlier and end later
  // than the island itself.
  EXPECT_LE(extents[1].offset, islands[1].offset);
  EXPECT_GE(extents[1].offset + extents[1].length, islands[1].offset + islands[1].length);
  EXPECT_EQ(extents[2], (DataExtent{size - kMiB, kMiB}));
}

TEST(SparseTest, StreamEndingInAHoleStillHasItsSize) {
  test::TempDir dir;
  File out;
  ASSERT_EQ(out.CreateExclusiveHost(dir / "tail", 0600), 0u);
  SparseWriter writer(out);
  // Finish must give the file its full length, 10 + 3 * kSparseBlockBytes + 5, even though the
  // stream ends in zeros.
  const std::vector<uint8_t> head(10, 'x'), zeros(3 * kSparseBlockBytes + 5, 0);
  ASSERT_EQ(writer.Write(head.data(), head.size()), 0u);
  ASSERT_EQ(writer.Write(zeros.data(), zeros.size()), 0u);
  ASSERT_EQ(writer.Finish(), 0u);
  uint64_t size = 0;
  ASSERT_EQ(out.GetSize(size), 0u);
  EXPECT_EQ(size, head.size() + zeros.size());
  ASSERT_EQ(out.Close(), 0u);
  EXPECT_EQ(dir.read("tail"), std::string(10, 'x') + std::string(zeros.size(), '\0'));

  // An empty stream and a file of zeros alone.
  File empty;
  // A stream of zeros only, two blocks long, must still read back as that many zero bytes. This
  // test runs whether or not the file system keeps holes.
  ASSERT_EQ(empty.CreateExclusiveHost(dir / "zeros", 0600), 0u);
  SparseWriter zeroWriter(empty);
  ASSERT_EQ(zeroWriter.Write(zeros.data(), 2 * kSparseBlockBytes), 0u);
  ASSERT_EQ(zeroWriter.Finish(), 0u);
  std::vector<DataExtent> extents;
  ASSERT_EQ(ReadDataExtents(empty, extents), 0u);
  ASSERT_EQ(empty.Close(), 0u);
  EXPECT_EQ(dir.read("zeros"), std::string(2 * kSparseBlockBytes, '\0'));
}

}  // namespace
}  // namespace bueng::platform
