#include "platform/SearchAhead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Utf.h"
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
  // The folder as the search of the drive root lists it (a missing one: as nothing).
  EntryIdentity Listed(const std::string& folder) {
    DirSearch root;
    EXPECT_EQ(root.Start(drive("*.*")), 0u);
    FindData d;
    while (root.Next(d) == 0) {
      if (d.name == Utf8ToUtf16(folder)) return d.identity;
    }
    return {};
  }
  SearchAhead::Announced Announce(const std::string& folder) {
    return {Pattern(folder), Listed(folder)};
  }
  test::MappedDrive drive{u'S'};
};

// Whatever thread searched a folder, the walk sees what its own search would have given it,
// whether the folder was searched ahead, begun by the walk first, or never announced.
TEST_F(SearchAheadTest, ResultsMatchTheWalksOwnSearch) {
  SearchAhead ahead;
  ahead.Hint({Announce("a"), Announce("b"), Announce("c")});
  for (const char* folder : {"a", "b", "c", "d", "missing"}) {
    const EntryIdentity listed = Listed(folder);
    DirSearch direct;
    const uint32_t expected = direct.Start(Pattern(folder));
    DirSearch viaAhead;
    EXPECT_EQ(ahead.Start(viaAhead, Pattern(folder), &listed), expected) << folder;
    EXPECT_EQ(Names(viaAhead), Names(direct)) << folder;
  }
}

// Folders announced but never started are dropped, and a pending worker never holds up the end.
TEST_F(SearchAheadTest, ForgottenAndLeftoverAnnouncementsAreDropped) {
  for (int round = 0; round < 20; ++round) {
    SearchAhead ahead;
    ahead.Hint({Announce("a"), Announce("b"), Announce("c"), Announce("d")});
    ahead.Forget({Announce("b"), Announce("c")});
    DirSearch search;
    const EntryIdentity listed = Listed("b");
    ASSERT_EQ(ahead.Start(search, Pattern("b"), &listed), 0u);
    EXPECT_EQ(Names(search).size(), 3u);
  }
}

// A folder replaced after it was listed, by a link to a folder outside the drive or by an outside
// folder moved into its place, is not searched: not by the worker that searches it ahead, not by
// the walk's own search.
TEST_F(SearchAheadTest, AFolderReplacedAfterListingIsNotSearched) {
  test::TempDir outside;
  for (const bool byLink : {true, false}) {
    SCOPED_TRACE(byLink ? "link" : "folder");
    const std::vector<SearchAhead::Announced> announced = {Announce("a"), Announce("b"),
                                                           Announce("c")};
    for (const char* folder : {"b", "c"}) {
      const std::string host = drive.host(folder);
      const std::string away = outside / (std::string(folder) + (byLink ? ".link" : ".moved"));
      outside.write(std::string(folder) + "-out/secret.txt", "s");
      std::filesystem::rename(host, away);  // the listed folder lives on elsewhere
      if (byLink) {
        std::filesystem::create_directory_symlink(outside / (std::string(folder) + "-out"), host);
      } else {
        std::filesystem::rename(outside / (std::string(folder) + "-out"), host);
      }
    }
    SearchAhead ahead;
    ahead.Hint(announced);
    // Time for the worker to take both replaced folders.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const SearchAhead::Announced& a : announced) {
      DirSearch search;
      const uint32_t rc = ahead.Start(search, a.pattern, &a.listed);
      if (a.pattern == Pattern("a")) {
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(Names(search).size(), 3u);
      } else {
        EXPECT_EQ(rc, 1006u);
        EXPECT_TRUE(Names(search).empty());
      }
    }
    // The same folder searched without a listing to keep to is searched as it now is.
    DirSearch plain;
    ASSERT_EQ(plain.Start(Pattern("b")), 0u);
    EXPECT_EQ(Names(plain), std::vector<std::u16string>{u"secret.txt"});
    for (const char* folder : {"b", "c"}) {
      std::filesystem::remove_all(drive.host(folder));
      std::filesystem::rename(outside / (std::string(folder) + (byLink ? ".link" : ".moved")),
                              drive.host(folder));
    }
  }
}

}  // namespace
}  // namespace bueng::platform
