// Storage keys: each builder's exact form (what a backend stores under), that every one passes
// the key gate, and that numbers of one kind sort as numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/StoreKeys.h"

namespace bueng {
namespace {

TEST(StoreKeys, BuildersGiveTheDocumentedForms) {
  // Every hex digit differs in kD, so the expected strings show digit order and lowercase output;
  // ids are zero-padded to 16 digits, so 1 becomes 0000000000000001, while chunk numbers get 8
  // digits.
  constexpr uint64_t kD = 0x0123456789ABCDEFull;
  struct Case {
    std::string built, expected;
  };
  const Case cases[] = {
      {MachinePrefix(4000000000u), "a/4000000000/"},
      {SetPrefix(7, 65535), "a/7/s/65535/"},
      {BackupsPrefix(7, 2), "a/7/s/2/b/"},
      {BackupPrefix(7, 2, kD), "a/7/s/2/b/0123456789abcdef/"},
      {BackupKey(7, 2, kD, BackupFile::kCatalog), "a/7/s/2/b/0123456789abcdef/catalog"},
      {BackupKey(7, 2, 1, BackupFile::kExpect), "a/7/s/2/b/0000000000000001/expect"},
      {BackupKey(7, 2, 1, BackupFile::kReport), "a/7/s/2/b/0000000000000001/report"},
      {ChunksPrefix(7, 2, kD), "a/7/s/2/b/0123456789abcdef/chunk/"},
      {ChunkKey(7, 2, kD, 0xFFFFFFFFu), "a/7/s/2/b/0123456789abcdef/chunk/ffffffff"},
      {ChunkIndexKey(7, 2, kD, 10), "a/7/s/2/b/0123456789abcdef/chunk/0000000a.idx"},
      {SessionLogKey(7, 2, kD), "a/7/s/2/logs/0123456789abcdef.slg"},
      {CurrentSessionLogKey(7, 2, 3), "a/7/s/2/logs/current-0000000000000003.slg"},
      {JobKey(7, UINT64_MAX, JobFile::kList), "a/7/r/ffffffffffffffff/list"},
      {JobKey(7, 0, JobFile::kReturn), "a/7/r/0000000000000000/return"},
      {StagingKey(0, 0xABCDEFu), "a/0/staging/0000000000abcdef"},
      {AccountRecordKey(7), "a/7/account"},
      {SetsRecordKey(7), "a/7/sets"},
      {SetStateRecordKey(7, 2), "a/7/s/2/state"},
      {SetLeaseKey(7, 2), "a/7/s/2/lease"},
  };
  // A built value ending in '/' is a prefix: it must pass the prefix gate and fail the key gate.
  // Any other value must pass the key gate.
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected);
    if (c.built.back() == '/') {
      EXPECT_TRUE(IsStoreKeyPrefix(c.built)) << c.built;
      EXPECT_FALSE(IsStoreKey(c.built)) << c.built;
    } else {
      EXPECT_TRUE(IsStoreKey(c.built)) << c.built;
    }
  }
}

// Fixed-width hex makes string order equal number order: 0x10 gives 00000010, which sorts after
// 00000002, where unpadded "10" would sort before "2". Each ".idx" key has its chunk key as a
// prefix, so it sorts straight after it.
TEST(StoreKeys, ChunksSortInNumberOrderWithTheirIndexes) {
  std::vector<std::string> keys;
  // Inputs are deliberately unsorted and include the largest 32-bit chunk number.
  for (uint32_t chunk : {0x100u, 2u, 0xFFFFFFFFu, 0x10u, 1u}) {
    keys.push_back(ChunkKey(1, 1, 5, chunk));
    keys.push_back(ChunkIndexKey(1, 1, 5, chunk));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> expected;
  for (uint32_t chunk : {1u, 2u, 0x10u, 0x100u, 0xFFFFFFFFu}) {
    expected.push_back(ChunkKey(1, 1, 5, chunk));
    expected.push_back(ChunkIndexKey(1, 1, 5, chunk));
  }
  EXPECT_EQ(keys, expected);
}

TEST(StoreKeys, PrefixGate) {
  // The empty string counts as a prefix, and a dot inside a segment is allowed.
  for (const char* good : {"", "a", "a/", "a/1", "a/1/", "a/1/s/2/b/01", "x-y_z.w/"})
    EXPECT_TRUE(IsStoreKeyPrefix(good)) << good;
  // These are refused: a leading slash, empty segments, dot segments or segments starting with a
  // dot, uppercase letters, spaces, non-ASCII bytes and backslashes.
  for (const char* bad : {"/", "/a", "a//", "a//b", "..", "../", "a/./", "a/.", "a/.t", "A", "a b",
                          "a/\xc3\xa9", "a\\b"})
    EXPECT_FALSE(IsStoreKeyPrefix(bad)) << bad;
  // The length limit is inclusive: exactly kMaxStoreKeyBytes passes, and one byte more fails.
  EXPECT_FALSE(IsStoreKeyPrefix(std::string(kMaxStoreKeyBytes + 1, 'a')));
  EXPECT_TRUE(IsStoreKey(std::string(kMaxStoreKeyBytes, 'a')));
}

}  // namespace
}  // namespace bueng
