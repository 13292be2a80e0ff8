#include "platform/SearchAhead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/MappedDrive.h"

namespace bueng::platform {
namespace {

std::vector<std::u16string> Names(DirSearch& search) {
  std::vector<std::u16string> names;
  FindData d;
  while (search.Next(d) == 0) names.push_back(d.name);
  return names;
}

class SearchAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"a", "b", "c", "d"}) {
      for (const char* file : {"Zeta.txt", "alpha.txt", "Beta.doc"}) {
        drive.dir().write(std::string(folder) + "/" + file, folder);
      }
    }
  }
  std::u16string Pattern(const std::string& folder) { return drive(folder + "/*.*"); }
  test::MappedDrive drive{u'S'};
};

// Whatever thread searched a folder, the walk sees what its own search would have given it,
// whether the folder was searched ahead, begun by the walk first, or never announced.
TEST_F(SearchAheadTest, ResultsMatchTheWalksOwnSearch) {
  SearchAhead ahead;
  ahead.Hint({Pattern("a"), Pattern("b"), Pattern("c")});
  for (const char* folder : {"a", "b", "c", "d", "missing"}) {
    DirSearch direct;
    const uint32_t expected = direct.Start(Pattern(folder));
    DirSearch viaAhead;
    EXPECT_EQ(ahead.Start(viaAhead, Pattern(folder)), expected) << folder;
    EXPECT_EQ(Names(viaAhead), Names(direct)) << folder;
  }
}

// Folders announced but never started are dropped, and a pending worker never holds up the end.
TEST_F(SearchAheadTest, ForgottenAndLeftoverAnnouncementsAreDropped) {
  for (int round = 0; round < 20; ++round) {
    SearchAhead ahead;
    ahead.Hint({Pattern("a"), Pattern("b"), Pattern("c"), Pattern("d")});
    ahead.Forget({Pattern("b"), Pattern("c")});
    DirSearch search;
    ASSERT_EQ(ahead.Start(search, Pattern("b")), 0u);
    EXPECT_EQ(Names(search).size(), 3u);
  }
}

}  // namespace
}  // namespace bueng::platform
