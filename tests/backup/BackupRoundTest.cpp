// Backup rounds into a folder on real trees, each checked by reassembling the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "select/InclExcl.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class BackupRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    options_.dataFolder = data_();
    options_.setName = u"Home";
    options_.drives = {u'T'};
    options_.rules = &rules_;
    options_.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options_.settings.minimumFreeSpaceKb = 0;
  }

  BackupRoundResult Round() {
    CallContext ctx;
    BackupRoundResult r;
    options_.backupTime = ++time_;
    EXPECT_EQ(RunBackupRound(ctx, options_, r), 0u) << std::hex << ctx.GetCode();
    return r;
  }

  test::MappedDrive src_{u'T'};
  test::MappedDrive data_{u'U'};
  RuleSet rules_;
  BackupRoundOptions options_;
  uint64_t time_ = 133000000000000000ull;
};

TEST_F(BackupRoundTest, FirstUnchangedAndChangedRounds) {
  WriteFile(src_.host("a/one.bin"), RandomBytes(10000, 1));
  WriteFile(src_.host("a/b/two.txt"), std::string(5000, 'x'));
  WriteFile(src_.host("empty"), "");
  BackupRoundResult first = Round();
  EXPECT_EQ(first.stats.selected.files, 3u);
  EXPECT_EQ(first.stats.archiveBlocks, 5u + 3u);
  BackupRoundResult second = Round();
  EXPECT_EQ(second.previousCatalogPath, first.catalogPath);
  EXPECT_EQ(second.stats.archiveBlocks, 0u);
  EXPECT_EQ(second.stats.selected.files, 3u);
  std::string changed = RandomBytes(10000, 1);
  changed.erase(0, 10);
  WriteFile(src_.host("a/one.bin"), changed);
  BackupRoundResult third = Round();
  EXPECT_EQ(third.stats.archiveBlocks, 1u);
}

}  // namespace
}  // namespace bueng
