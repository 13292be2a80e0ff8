// Selection statistics over a real tree: totals, per rule, for one rule, growth, encrypted files,
// cancellation and the log lines.
#include "select/InclStat.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "select/InclExcl.h"
#include "settings/EngineOptions.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

// A statistics progress object: records folders and files, may ask to stop.
struct FileReport {
  // What the progress host was told about one file: the deciding include index, the file size and
  // its growth.
  int32_t ruleIndex;
  uint64_t bytes;
  uint64_t growthBytes;
};
// Directory returns 1, asking for a stop, once stop is set. File records the folder and name
// joined, since the folder ends in a backslash.
struct Host : NopProgress {
  using NopProgress::File;
  uint32_t Directory(const char16_t* folder, uint32_t, uint32_t) override {
    folders.push_back(Utf16ToUtf8(folder));
    return stop ? 1 : 0;
  }
  uint32_t File(const char16_t* folder, const char16_t* name, uint64_t bytes, int32_t ruleIndex,
                uint64_t growth) override {
    files.emplace_back(Utf16ToUtf8(folder) + Utf16ToUtf8(name),
                       FileReport{ruleIndex, bytes, growth});
    return 0;
  }
  std::vector<std::string> folders;
  // Kept in the order the walk reported them.
  std::vector<std::pair<std::string, FileReport>> files;
  bool stop = false;
};

class StatTest : public ::testing::Test {
 protected:
  // W maps to the folder holding the tree, and L maps to the temporary root, which holds the
  // session log and the rule file.
  void SetUp() override {
    tmp_.mkdir("drive");
    ASSERT_EQ(platform::SetDriveRoot(u"W", (tmp_ / "drive").c_str()), 0u);
    ASSERT_EQ(platform::SetDriveRoot(u"L", tmp_.path().c_str()), 0u);
    CallContext ctx;
    ASSERT_EQ(CreateSessionLog(ctx, u"L:\\stat.SLG", true), 0u);
    // The sizes 3, 5, 13, 7, 11 and 1 make each total below traceable to its files.
    tmp_.write("drive/Data/a.txt", "abc");
    tmp_.write("drive/Data/b.doc", "bbbbb");
    tmp_.write("drive/Data/pagefile.sys", std::string(13, 'p'));
    tmp_.write("drive/Data/Temp/c.txt", std::string(7, 'c'));
    tmp_.write("drive/Other/d", std::string(11, 'd'));
    tmp_.write("drive/Other/e", "e");
    RuleSet rules;
    // Include 0 covers all of Data and include 1 only Other\d; no rule selects e.
    ASSERT_EQ(rules.LoadIncludes(ctx, {u"W:\\Data\\*\\*", u"W:\\Other\\d"}, true), 0u);
    rules.ReplaceRule(RuleSet::List::kExclude, {}, u"W:\\Data\\Temp\\*\\*");
    // The statistics calls get the rules only through this saved file.
    ASSERT_EQ(rules.Save(ctx, kRules), 0u);
  }
  // Resets the state the tests change: the log, the recorded sizes, the encrypted-file setting and
  // both drive mappings.
  void TearDown() override {
    CallContext ctx;
    (void)CloseSessionLog(ctx);
    ClearPreviousSizes();
    options::SetEncryptedFileHandling(0, 0);
    (void)platform::SetDriveRoot(u"W", nullptr);
    (void)platform::SetDriveRoot(u"L", nullptr);
  }
  std::string SessionLog() {
    CallContext ctx;
    (void)FlushSessionLog(ctx);
    return tmp_.read("stat.SLG");
  }

  static constexpr const char16_t* kRules = u"L:\\sel.ICL";
  test::TempDir tmp_;
  Host host_;
};

TEST_F(StatTest, TotalsOfTheSelection) {
  ProgressScope binding(&host_, nullptr);
  CallContext ctx;
  SelectionResult r;
  ASSERT_EQ(SelectionTotals(ctx, kRules, r), 0u);
  EXPECT_EQ(r.files, 3u);  // a.txt, b.doc, d: pagefile.sys is a built-in exclusion
  EXPECT_EQ(r.bytes, 3u + 5 + 11);
  EXPECT_EQ(r.growth, r.bytes);  // nothing recorded before
  EXPECT_FALSE(r.encryptedSkipped);
  // Folders reported: the root, Data and Other (Temp is kept out by the exclude rule).
  EXPECT_EQ(host_.folders, (std::vector<std::string>{"W:\\", "W:\\Data\\", "W:\\Other\\"}));
  ASSERT_EQ(host_.files.size(), 3u);
  EXPECT_EQ(host_.files[0].first, "W:\\Data\\a.txt");
  // Files come in walk order, so d is last; include 1 chose it.
  EXPECT_EQ(host_.files[2].first, "W:\\Other\\d");
  EXPECT_EQ(host_.files[2].second.ruleIndex, 1);
  EXPECT_EQ(host_.files[2].second.bytes, 11u);
  const JobStatistics s = SelectionJobStatistics();
  EXPECT_EQ(s.selected.files, 3u);
  EXPECT_EQ(s.foldersWalked, 3u);
  // The deepest folders walked, Data and Other, lie one level below the root.
  EXPECT_EQ(s.greatestDepth, 1u);
  const std::string log = SessionLog();
  for (const char* line :
       {"Job Started on Drive W:.", "Start Traversal of W", "Starting directory recursion.",
        "Recursion response", "End Traversal of W", "Job Ended."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Drive L"), std::string::npos);  // no rules for L: not walked

  // Growth against recorded sizes: a.txt was 1 byte, d was larger than now.
  SetPreviousSizes({{u"W:\\Data\\a.txt", 1}, {u"W:\\Other\\d", 20}});
  ASSERT_EQ(SelectionTotals(ctx, kRules, r), 0u);
  // a.txt adds 3 - 1 = 2, b.doc has no recorded size and adds all 5, and d, down from 20 to 11,
  // adds nothing: 7.
  EXPECT_EQ(r.growth, 2u + 5);
}

TEST_F(StatTest, PerRuleAndForOneRule) {
  ProgressScope binding(&host_, nullptr);
  CallContext ctx;
  SelectionResult r;
  RuleCounts items[3];
  // Braced as rule count, room and item array; the call fills in the count.
  RuleCountTable counts{0, 3, items};
  ASSERT_EQ(SelectionCountsPerRule(ctx, kRules, &counts, r), 0u);
  // The count becomes the number of include rules, 2.
  EXPECT_EQ(counts.count, 2u);
  EXPECT_EQ(items[0].files, 2u);
  // Include 0 selected a.txt and b.doc: 3 + 5 = 8 bytes.
  EXPECT_EQ(items[0].bytes, 8u);
  EXPECT_EQ(items[1].files, 1u);
  EXPECT_EQ(items[1].bytes, 11u);
  EXPECT_EQ(items[0].growth, 8u);
  EXPECT_EQ(items[2].files, 0u);
  EXPECT_EQ(r.files, 3u);

  RuleCountTable small{0, 1, items};
  // Room for one item against two rules is refused with kNotFormed, and count still reports the 2
  // items needed.
  EXPECT_EQ(SelectionCountsPerRule(ctx, kRules, &small, r), code::kNotFormed);
  EXPECT_EQ(small.count, 2u);
  RuleCountTable noItems{0, 2, nullptr};
  // A table with room but no item array is an invalid argument.
  EXPECT_EQ(SelectionCountsPerRule(ctx, kRules, &noItems, r), code::kInvalidArgument);

  ASSERT_EQ(SelectionTotalsForRule(ctx, kRules, 1, r), 0u);
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(r.bytes, 11u);
  ASSERT_EQ(SelectionTotalsForRule(ctx, kRules, 0, r), 0u);
  EXPECT_EQ(r.files, 2u);
  // An index with no rule selects nothing and is not an error.
  ASSERT_EQ(SelectionTotalsForRule(ctx, kRules, 2, r), 0u);
  EXPECT_EQ(r.files, 0u);
}

TEST(RuleCountTableTest, OnlyIndicesInsideTheTableCount) {
  RuleCounts items[4];
  RuleCountTable counts{3, 2, items};  // 3 rules, room for 2 items: the smaller bound holds
  // Only indices 0 and 1 lie below both bounds; -1, 2, 3 and INT32_MIN are ignored. Index 1, given
  // twice, gets 2 files, 200 bytes and 14 growth.
  for (int32_t index : {0, 1, 1, -1, 2, 3, INT32_MIN}) CountRuleFile(counts, index, 100, 7);
  EXPECT_EQ(items[0].files, 1u);
  EXPECT_EQ(items[0].bytes, 100u);
  EXPECT_EQ(items[0].growth, 7u);
  EXPECT_EQ(items[1].files, 2u);
  EXPECT_EQ(items[1].bytes, 200u);
  EXPECT_EQ(items[1].growth, 14u);
  for (int i : {2, 3}) {
    EXPECT_EQ(items[i].files, 0u) << i;
    EXPECT_EQ(items[i].bytes, 0u) << i;
  }
  RuleCountTable none{3, 2, nullptr};
  // With no item array the call must write nowhere.
  CountRuleFile(none, 0, 100, 7);  // no items: nothing to count in
}

TEST_F(StatTest, EncryptedFilesAreLeftOutUnlessRead) {
  const std::string path = tmp_ / "drive/Data/a.txt";
  // The attribute value written here makes a.txt count as an encrypted file; the test is skipped
  // where the file system refuses user attributes.
  if (setxattr(path.c_str(), "user.DOSATTRIB", "0x4000", 6, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  CallContext ctx;
  SelectionResult r;
  ASSERT_EQ(SelectionTotals(ctx, kRules, r), 0u);
  // By default the encrypted a.txt is left out, and the result says so.
  EXPECT_EQ(r.files, 2u);
  EXPECT_TRUE(r.encryptedSkipped);
  // A first argument of 1 makes encrypted files count again.
  options::SetEncryptedFileHandling(1, 0);
  ASSERT_EQ(SelectionTotals(ctx, kRules, r), 0u);
  EXPECT_EQ(r.files, 3u);
  EXPECT_FALSE(r.encryptedSkipped);
}

TEST_F(StatTest, MissingDamagedAndCancelled) {
  CallContext ctx;
  SelectionResult r;
  // A missing rule file is not an error for the totals: nothing is selected and the log records
  // the failure.
  ASSERT_EQ(SelectionTotals(ctx, u"L:\\none.ICL", r), 0u);
  EXPECT_EQ(r.files, 0u);
  EXPECT_NE(SessionLog().find("Include/Exclude file error"), std::string::npos);

  std::string bytes = tmp_.read("sel.ICL");
  // Flipping a bit in the last byte, which is part of the digest, breaks the seal.
  bytes[bytes.size() - 1] ^= 1;
  tmp_.write("bad.ICL", bytes);
  EXPECT_EQ(SelectionTotals(ctx, u"L:\\bad.ICL", r), code::kDigestMismatch);

  // With stop set, the first Directory report, for W:\, ends the walk with kCancelled.
  host_.stop = true;
  ProgressScope binding(&host_, nullptr);
  EXPECT_EQ(SelectionTotals(ctx, kRules, r), code::kCancelled);
  EXPECT_EQ(host_.folders.size(), 1u);
}

}  // namespace
}  // namespace bueng
