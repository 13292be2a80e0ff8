// Digests made ahead on a second thread are handed over in walk order.
#include <gtest/gtest.h>

#include <fstream>

#include "backup/DigestAhead.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

TEST(DigestAheadTest, HandsOverInOrderAndLetsTheCallerDigestTheRest) {
  test::MappedDrive drive{u'T'};
  const std::string bytes[] = {"first", std::string(100000, 'b'), "third"};
  for (int i = 0; i < 3; ++i)
    std::ofstream(drive.host("f" + std::to_string(i)), std::ios::binary) << bytes[i];
  DigestAhead ahead;
  for (int i = 0; i < 3; ++i) ahead.Queue(drive("f" + std::to_string(i)), bytes[i].size());
  ahead.Queue(drive("missing"), 10);
  ahead.WaitUntilTried();

  DigestResult d;
  // Not queued: the caller digests it, and nothing queued is dropped.
  EXPECT_FALSE(ahead.Take(drive("other"), d));
  ASSERT_TRUE(ahead.Take(drive("f1"), d));
  EXPECT_EQ(d.md5, Md5Of(bytes[1].data(), bytes[1].size()));
  EXPECT_EQ(d.bytes, bytes[1].size());
  // Passed over by the walk: gone.
  EXPECT_FALSE(ahead.Take(drive("f0"), d));
  ASSERT_TRUE(ahead.Take(drive("f2"), d));
  EXPECT_EQ(d.md5, Md5Of("third", 5));
  // A file the worker could not read is left to the caller, who reports why.
  EXPECT_FALSE(ahead.Take(drive("missing"), d));
  ahead.Stop();
  // Usable again after a stop.
  ahead.Queue(drive("f0"), 5);
  ahead.WaitUntilTried();
  ASSERT_TRUE(ahead.Take(drive("f0"), d));
  EXPECT_EQ(d.md5, Md5Of("first", 5));
}

}  // namespace
}  // namespace bueng
