// Local restores of sets made by the real local backup session: selections, destinations, as-of
// revisions, overwriting, copies on the medium that do not match, and paths the gate refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "catalog/CatalogBrowse.h"
#include "media/BuiltInMedia.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"
#include "session/LocalBackup.h"
#include "session/LocalRestore.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "support/FailedFiles.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

class LocalRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", std::string(70000, 'b'));
    source_.dir().write("d/e/c.txt", "charlie");
    source_.dir().write("x/b.txt", "another b");
  }
  void TearDown() override { test::ClearSettings(); }

  void Backup() {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    LocalBackupResult result;
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    ASSERT_EQ(LocalBackupSession(ctx, *media, request, result), 0u);
    catalog_ = result.catalogPath;
  }

  // Restores into `request` as given plus the set; reports go to reports_.
  uint32_t Restore(LocalRestoreRequest request, LocalRestoreResult* result = nullptr) {
    request.mediaRoot = media_();
    request.location = media_();
    request.setName = u"Main";
    reports_.failed.clear();
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    auto media = MakeBuiltInMediaHandler();
    return LocalRestore(ctx, *media, request, result);
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  test::MappedDrive target_{u'T'};
  test::FailedFiles reports_;
  std::u16string catalog_;
};

TEST_F(LocalRestoreTest, SelectionsAndDestinations) {
  Backup();
  const std::string b = source_.dir().read("d/b.txt");
  const uint64_t keyC = PathKey(source_("d\\e\\c.txt"));
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    std::vector<uint64_t> keys;
    std::vector<std::u16string> list;
    bool keepRelative;
    int64_t count;
    std::map<std::string, std::string> want;
  };
  // Catalog order: a.txt, d\b.txt, d\e\c.txt, x\b.txt.
  const Case cases[] = {
      {"numbers",
       {0, 2},
       {},
       {},
       false,
       2,
       {{"Drive_S/a.txt", "alpha"}, {"Drive_S/d/e/c.txt", "charlie"}}},
      {"keys", {}, {keyC}, {}, false, 1, {{"Drive_S/d/e/c.txt", "charlie"}}},
      // A listed folder keeps its own name and restores everything below it beyond the count.
      {"folder", {}, {}, {source_("d\\")}, true, 1, {{"d/b.txt", b}, {"d/e/c.txt", "charlie"}}},
      {"listed file", {}, {}, {source_("x\\b.txt")}, true, 1, {{"b.txt", "another b"}}},
      // Flattened by name: the second b.txt does not replace the first.
      {"flattened", {}, {}, {}, true, -1, {{"a.txt", "alpha"}, {"b.txt", b}, {"c.txt", "charlie"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionList list;
    list.LoadOwnedTexts(c.list, false);
    LocalRestoreRequest r;
    r.numbers = c.numbers;
    r.keys = c.keys;
    r.list = &list;
    r.count = c.count;
    r.destination = target_(c.name);
    r.keepRelative = c.keepRelative;
    r.overwrite = 1;
    EXPECT_EQ(Restore(r), 0u);
    EXPECT_EQ(test::FilesBelow(target_.host(c.name)), c.want);
    if (std::string(c.name) == "flattened") {
      const std::map<std::u16string, uint32_t> want{{source_("x\\b.txt"), code::kFileExists}};
      EXPECT_EQ(reports_.failed, want);
    } else {
      EXPECT_TRUE(reports_.failed.empty())
          << (reports_.failed.empty() ? 0u : reports_.failed.begin()->second);
    }
  }
}

TEST_F(LocalRestoreTest, AsOfTheFirstRevision) {
  Backup();
  source_.dir().write("a.txt", "alpha, changed");
  Backup();
  DbIo db;
  CallContext ctx;
  ASSERT_EQ(db.Open(ctx, catalog_, {}), 0u);
  const uint64_t first = db.Revision(0)->backupTime;
  (void)db.Close(ctx);

  LocalRestoreRequest r;
  r.asOf = first;
  r.destination = target_("old");
  EXPECT_EQ(Restore(r), 0u);
  // The medium holds only the newest copy of a.txt: reported, nothing installed.
  const std::map<std::u16string, uint32_t> want{{source_("a.txt"), code::kDigestMismatch}};
  EXPECT_EQ(reports_.failed, want);
  auto tree = test::FilesBelow(target_.host("old"));
  EXPECT_EQ(tree.count("Drive_S/a.txt"), 0u);
  EXPECT_EQ(tree["Drive_S/d/e/c.txt"], "charlie");
  EXPECT_EQ(tree.size(), 3u);

  // A time before the first backup selects nothing.
  r.asOf = first - 1;
  r.destination = target_("none");
  LocalRestoreResult result;
  EXPECT_EQ(Restore(r, &result), 0u);
  EXPECT_TRUE(result.files.empty());
}

// A file deleted after the revision asked for comes back with the times of its own version, not
// with the time of the backup that found it missing.
TEST_F(LocalRestoreTest, ADeletedFileComesBackWithItsOwnTimes) {
  fs::last_write_time(source_.host("x/b.txt"),
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  Backup();
  platform::FileInfo before;
  ASSERT_EQ(platform::GetFileInfo(source_("x\\b.txt"), before), 0u);
  fs::remove(source_.host("x/b.txt"));
  Backup();
  DbIo db;
  CallContext ctx;
  ASSERT_EQ(db.Open(ctx, catalog_, {}), 0u);
  const uint64_t first = db.Revision(0)->backupTime;
  (void)db.Close(ctx);
  LocalRestoreRequest r;
  r.asOf = first;
  r.destination = target_("old");
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_TRUE(reports_.failed.empty());
  EXPECT_EQ(target_.dir().read("old/Drive_S/x/b.txt"), "another b");
  platform::FileInfo after;
  ASSERT_EQ(platform::GetFileInfo(target_("old\\Drive_S\\x\\b.txt"), after), 0u);
  EXPECT_EQ(after.lastWriteTime, before.lastWriteTime);
}

TEST_F(LocalRestoreTest, OverwriteRefusedThenAllowedAndTimesRestored) {
  Backup();
  platform::FileInfo before;
  ASSERT_EQ(platform::GetFileInfo(source_("a.txt"), before), 0u);
  source_.dir().write("a.txt", "local edit");
  const uint64_t keyA = PathKey(source_("a.txt"));
  LocalRestoreRequest r;
  r.keys = std::span<const uint64_t>(&keyA, 1);
  r.count = 1;
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_EQ(reports_.failed[source_("a.txt")], code::kFileExists);
  EXPECT_EQ(source_.dir().read("a.txt"), "local edit");

  r.overwrite = 1;
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_TRUE(reports_.failed.empty())
      << (reports_.failed.empty() ? 0u : reports_.failed.begin()->second);
  EXPECT_EQ(source_.dir().read("a.txt"), "alpha");
  platform::FileInfo after;
  ASSERT_EQ(platform::GetFileInfo(source_("a.txt"), after), 0u);
  EXPECT_EQ(after.lastWriteTime, before.lastWriteTime);
}

// A rerun of an interrupted restore: files that already hold the wanted version count as
// restored and are left as they are; a file of other contents (even of the same size) is kept and
// reported.
TEST_F(LocalRestoreTest, AFileThatAlreadyHoldsTheVersionCountsAsRestored) {
  Backup();
  LocalRestoreRequest r;
  r.destination = target_("t");
  ASSERT_EQ(Restore(r), 0u);
  ASSERT_TRUE(reports_.failed.empty());
  const std::string b = target_.dir().read("t/Drive_S/d/b.txt");
  target_.dir().write("t/Drive_S/d/b.txt", std::string(b.size(), 'B'));  // same size
  target_.dir().write("t/Drive_S/x/b.txt", "another b, longer");
  const fs::path same = target_.host("t/Drive_S/d/e/c.txt");
  fs::create_hard_link(same, target_.host("c-link"));  // a rewrite would break the link
  LocalRestoreResult result;
  EXPECT_EQ(Restore(r, &result), 0u);
  const std::map<std::u16string, uint32_t> want{{source_("d\\b.txt"), code::kFileExists},
                                                {source_("x\\b.txt"), code::kFileExists}};
  EXPECT_EQ(reports_.failed, want);
  EXPECT_EQ(result.restored, 2u);
  EXPECT_EQ(fs::hard_link_count(same), 2u);
  EXPECT_EQ(target_.dir().read("t/Drive_S/d/b.txt"), std::string(b.size(), 'B'));
  EXPECT_EQ(target_.dir().read("t/Drive_S/x/b.txt"), "another b, longer");
}

TEST_F(LocalRestoreTest, ACopyThatDoesNotMatchIsNotInstalled) {
  Backup();
  media_.dir().write("Drive_S/d/e/c.txt", "tampered");
  fs::remove(media_.host("Drive_S/a.txt"));
  LocalRestoreRequest r;
  r.destination = target_("t");
  r.overwrite = 1;
  EXPECT_EQ(Restore(r), 0u);
  const std::map<std::u16string, uint32_t> want{{source_("a.txt"), code::kNotFound},
                                                {source_("d\\e\\c.txt"), code::kDigestMismatch}};
  EXPECT_EQ(reports_.failed, want);
  const auto tree = test::FilesBelow(target_.host("t"));
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.count("Drive_S/d/e/c.txt"), 0u);
}

TEST_F(LocalRestoreTest, AStoredPathTheGateRefuses) {
  // A colon is an ordinary character of a Linux name: backed up as it stands and restored, below
  // a destination and at its own place. A flattened restore that would begin a target as a drive
  // does ("x:y" alone) is refused.
  source_.dir().write("d/x:y", "colon");
  Backup();
  LocalRestoreRequest r;
  r.destination = target_("t");
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_TRUE(reports_.failed.empty());
  EXPECT_EQ(target_.dir().read("t/Drive_S/d/x:y"), "colon");
  fs::remove(source_.host("d/x:y"));
  r.destination.clear();
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_EQ(source_.dir().read("d/x:y"), "colon");
  r.destination = target_("flat");
  r.keepRelative = true;
  EXPECT_EQ(Restore(r), 0u);
  EXPECT_EQ(reports_.failed[source_("d\\x:y")], win::kInvalidName);
  EXPECT_EQ(test::FilesBelow(target_.host("flat")).size(), 3u);
}

}  // namespace
}  // namespace bueng
