// Browsing a set through the C header: sets, revisions, folders, versions of a path, the catalog
// cursor and the look-ups, over a set of three real backup rounds written by a helper program.
// Every output array carries a sentinel record past the count the host gives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "abi/HostLibrary.h"
#include "bueng/bueng.h"
#include "support/TempDir.h"

namespace {

using bueng::hosttest::Lib;

// The set's revision times are kBase plus small offsets: the two newest rounds are expected at
// kBase + 3000 and kBase + 2000, and kBase + 999 falls before the first round.
constexpr uint64_t kBase = 133000000000000000ull;
// Each browse call takes kMedia as both of its medium arguments.
constexpr char16_t kMedia[] = u"M:\\media";
constexpr char16_t kSet[] = u"Home";

class BrowseAbi : public ::testing::Test {
 protected:
  // The helper program builds the set once for the whole suite. Its success is stored in made_
  // rather than asserted here, so every test fails in its own SetUp when the set could not be
  // made.
  static void SetUpTestSuite() {
    tmp_ = new bueng::test::TempDir();
    // The first argument is the folder DataFolder() returns, where tests also place extra files
    // beside the set's catalogs.
    const std::string cmd = std::string(BUENG_BROWSE_SET_MAKER) + " " + tmp_->path() + "/M__MEDIA" +
                            " " + tmp_->path() + "/src";
    // std::system returns 0 only when the helper ran and exited with status 0.
    made_ = std::system(cmd.c_str()) == 0;
  }
  // Files the tests add to the shared folder stay there for later tests until this runs, such as
  // notes.VDB from the first test.
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(Lib().engine, nullptr) << dlerror();
    ASSERT_TRUE(made_);
    ASSERT_EQ(Lib().setDriveRoot(u"R", tmp_->path().c_str()), 0u);
    ASSERT_EQ(V().SetBaseDirectory(E(), u"R:\\"), 0u);
  }
  void TearDown() override {
    (void)V().CloseCatalog(E());
    Lib().setDriveRoot(u"R", nullptr);
  }
  const BuEngInterfaceVtbl& V() { return *Lib().engine->vtbl; }
  BuEngInterface* E() { return Lib().engine; }
  std::filesystem::path DataFolder() { return std::filesystem::path(tmp_->path()) / "M__MEDIA"; }

  // These are static inline, so all tests of the suite share one temp folder and one helper
  // result.
  static inline bueng::test::TempDir* tmp_ = nullptr;
  static inline bool made_ = false;
};

// Name turns a fixed char16_t field into a u16string, so EXPECT_EQ compares the text up to its
// terminator instead of comparing pointers.
std::u16string Name(const char16_t* text) {
  return text;
}

TEST_F(BrowseAbi, SetsAndRevisionsWithinTheHostsCount) {
  // This file has the catalog extension but not a catalog name. A set count of 1 shows it is not
  // taken for a set.
  std::ofstream(DataFolder() / "notes.VDB") << "not a catalog name";
  uint32_t sets = 0;
  ASSERT_EQ(V().GetSetCount(E(), kMedia, kMedia, &sets), 0u);
  EXPECT_EQ(sets, 1u);
  auto set = std::make_unique<BuEngSetRecord>();
  ASSERT_EQ(V().GetSetInfo(E(), kMedia, kMedia, 0, set.get()), 0u);
  EXPECT_EQ(Name(set->setName), u"Home");
  // Index 1 is past the only set.
  EXPECT_EQ(V().GetSetInfo(E(), kMedia, kMedia, 1, set.get()), BUENG_E_NOT_FOUND);

  // Three slots are given but only 2 are asked for. count still reports all 3 revisions, newest
  // first, and the third slot keeps its 0x5A5A sentinel.
  uint64_t times[3] = {0, 0, 0x5A5A};
  uint32_t count = 0;
  ASSERT_EQ(V().GetRevisionTimes(E(), kMedia, kMedia, kSet, 2, &count, times), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(times[0], kBase + 3000);
  EXPECT_EQ(times[1], kBase + 2000);
  EXPECT_EQ(times[2], 0x5A5Au);

  BuEngRevisionSummary summaries[2];
  // Every byte is 0x5A, so a field the engine never writes reads back as 0x5A5A5A5A.
  std::memset(summaries, 0x5A, sizeof summaries);
  // Only one summary is asked for, so only summaries[0] is filled.
  ASSERT_EQ(V().GetRevisions(E(), 3, kMedia, kMedia, kSet, 1, &count, summaries), 0u);
  EXPECT_EQ(summaries[0].files, 6u);
  EXPECT_EQ(summaries[0].revisionTime, kBase + 3000);
  EXPECT_EQ(summaries[1].files, 0x5A5A5A5Au);  // past the count: untouched
}

TEST_F(BrowseAbi, FoldersEntriesAndVersions) {
  BuEngFolderTotals direct{}, subtree{};
  // The root directly holds one folder. The whole tree holds two folders and six files.
  ASSERT_EQ(V().GetFolderInfo(E(), kMedia, kMedia, kSet, u"", &direct, &subtree), 0u);
  EXPECT_EQ(direct.folders, 1u);
  EXPECT_EQ(subtree.files, 6u);
  EXPECT_EQ(subtree.folders, 2u);
  // Before the first backup nothing is selected.
  ASSERT_EQ(V().GetFolderInfoAt(E(), kMedia, kMedia, kSet, u"", kBase + 999, &direct, &subtree),
            0u);
  // At kBase + 999 the root still answers, but it has no files yet.
  EXPECT_EQ(subtree.files, 0u);
  // Unlike the root, a folder that did not exist at that time is reported as not found.
  EXPECT_EQ(
      V().GetFolderInfoAt(E(), kMedia, kMedia, kSet, u"T:\\d", kBase + 999, &direct, &subtree),
      BUENG_E_NOT_FOUND);

  BuEngFolderChildRecord children[2];
  // Zeroing leaves children[1] with an empty name, so the test can check it was never written.
  std::memset(children, 0, sizeof children);
  // Four units hold "T:" with room to spare.
  char16_t childPath[4];
  children[0].folderPath = childPath;
  children[0].folderPathCapacity = 4;
  ASSERT_EQ(V().GetFolderChildren(E(), kMedia, kMedia, kSet, u"", 1, 1, children), 0u);
  EXPECT_EQ(Name(children[0].name), u"T:");
  EXPECT_EQ(children[1].name[0], 0);  // count 1: the recursion stops there

  // Four records offered, three counted; the second folder-path buffer is one unit short. Each
  // offers room for entry variables, of which these files have none.
  std::vector<BuEngCatalogEntryRecord> recs(4);
  // recs[3] lies past the count of 3 and serves as a sentinel.
  std::memset(recs.data(), 0, recs.size() * sizeof recs[0]);
  // Each buffer holds 8 units, but each record declares a capacity of only 4 or 5.
  char16_t paths[3][8];
  uint8_t variables[3][8];
  // The 0x5A fill means a zero first byte proves the engine cleared the buffer.
  std::memset(variables, 0x5A, sizeof variables);
  for (int i = 0; i < 3; ++i) {
    recs[i].folderPath = paths[i];
    recs[i].folderPathCapacity = i == 1 ? 4 : 5;  // "T:\d" needs 5 with its terminator
    recs[i].variables = variables[i];
    recs[i].variablesCapacity = 8;
  }
  recs[3].attributes = 0x5A5A;
  // versions[3] lies past the count and keeps 99 if untouched.
  uint32_t versions[4] = {0, 0, 0, 99};
  ASSERT_EQ(
      V().GetFolderEntries(E(), kMedia, kMedia, kSet, u"T:\\d", 0, 0, 3, recs.data(), versions),
      0u);
  // The expected order A.txt, a.txt, back.txt matches comparing UTF-16 code units, where 'A'
  // (0x41) precedes 'a' (0x61).
  EXPECT_EQ(Name(recs[0].name), u"A.txt");
  EXPECT_EQ(Name(recs[1].name), u"a.txt");
  EXPECT_EQ(Name(recs[2].name), u"back.txt");
  EXPECT_EQ(Name(paths[0]), u"T:\\d");
  // The length still reports the 5 units needed, even though the buffer offered only 4.
  EXPECT_EQ(recs[1].folderPathLength, 5u);
  EXPECT_EQ(paths[1][0], 0);  // does not fit: not copied, never cut
  // back.txt has two versions.
  EXPECT_EQ(versions[2], 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recs[i].variablesLength, 0u);
    EXPECT_EQ(variables[i][0], 0);  // cleared, nothing copied
  }
  EXPECT_EQ(recs[3].attributes, 0x5A5Au);
  EXPECT_EQ(versions[3], 99u);

  BuEngEntryRevision revs[3];
  std::memset(revs, 0, sizeof revs);
  uint32_t n = 0;
  // revs has room for three, but n reports how many were filled.
  ASSERT_EQ(V().GetEntryRevisions(E(), kMedia, kMedia, kSet, u"T:\\d\\chg.txt", ~0ull, 3, &n, revs),
            0u);
  // chg.txt has two revisions here. The newer one, 3 bytes at kBase + 2000, comes first; the older
  // one of 2 bytes has position 1.
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(revs[0].size, 3u);
  EXPECT_EQ(revs[0].revisionTime, kBase + 2000);
  EXPECT_EQ(revs[1].size, 2u);
  EXPECT_EQ(revs[1].position, 1u);
  EXPECT_EQ(V().GetEntryRevisions(E(), kMedia, kMedia, kSet, u"T:\\x\\chg.txt", ~0ull, 3, &n, revs),
            BUENG_E_NOT_FOUND);
}

TEST_F(BrowseAbi, CursorAndLookUps) {
  auto account = std::make_unique<BuEngAccountRecord>();
  // sizeof kSet includes the terminator, so all 5 units of "Home" are copied.
  std::memcpy(account->setName, kSet, sizeof kSet);
  ASSERT_EQ(V().OpenCatalog(E(), kMedia, kMedia, account.get()), 0u);
  // Opening a second time while a catalog is open is refused.
  EXPECT_EQ(V().OpenCatalog(E(), kMedia, kMedia, account.get()), 0x20000898u);
  BuEngCatalogEntryRecord rec;
  std::memset(&rec, 0, sizeof rec);
  char16_t folder[6];  // "T:\d\" with its terminator
  rec.folderPath = folder;
  rec.folderPathCapacity = 6;
  uint8_t variables[8];  // room for entry variables, of which these files have none
  rec.variables = variables;
  rec.variablesCapacity = 8;
  uint64_t key = 0;
  // Layout 3 is refused, while layout 2 is accepted in the loop below.
  EXPECT_EQ(V().GetNextCatalogEntryEx(E(), 3, &rec, &key, nullptr), BUENG_E_INVALID_ARGUMENT);
  std::vector<std::u16string> names;
  // The loop reads entries until a nonzero result ends the walk.
  while (V().GetNextCatalogEntryEx(E(), 2, &rec, &key, nullptr) == 0) {
    names.push_back(rec.name);
    EXPECT_EQ(Name(folder), u"T:\\d\\");
    EXPECT_NE(key, 0u);
    EXPECT_EQ(rec.variablesLength, 0u);
    // With chg.txt current, GetCatalogInfo steps through that entry's revisions until it fails,
    // giving three sizes.
    if (names.back() == u"chg.txt") {
      std::vector<uint64_t> sizes;
      BuEngEntryRevision r;
      while (V().GetCatalogInfo(E(), &r) == 0) sizes.push_back(r.size);
      EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 3, 2}));
    }
  }
  // All six files of the set are visited.
  EXPECT_EQ(names.size(), 6u);
  ASSERT_EQ(V().CloseCatalog(E()), 0u);
  // With no catalog open, reading is refused as an invalid argument.
  EXPECT_EQ(V().GetNextCatalogEntry(E(), &rec, &key, nullptr), BUENG_E_INVALID_ARGUMENT);

  // A folder-path buffer one unit short is refused, not cut.
  ASSERT_EQ(V().OpenCatalog(E(), kMedia, kMedia, account.get()), 0u);
  // "T:\d\" needs 6 units with its terminator, so 5 is one short.
  rec.folderPathCapacity = 5;
  EXPECT_EQ(V().GetNextCatalogEntry(E(), &rec, &key, nullptr), BUENG_E_BUFFER_TOO_SMALL);
  // folder still held "T:\d\" from the loop, so a zero first unit shows the refused call cleared
  // it.
  EXPECT_EQ(folder[0], 0);
  ASSERT_EQ(V().CloseCatalog(E()), 0u);

  // Every path is looked up, also after a missing one; names differing in case only are two
  // files with two keys.
  const char16_t* paths[] = {u"T:\\d\\none.txt", u"T:\\d\\A.txt", u"T:\\d\\a.txt"};
  std::vector<BuEngCatalogEntryRecord> found(3);
  std::memset(found.data(), 0, found.size() * sizeof found[0]);
  // Keys and counts are prefilled with nonzero values, so the zeros for the missing path show the
  // engine wrote them.
  uint64_t keys[3] = {1, 1, 1};
  uint32_t counts[3] = {9, 9, 9};
  ASSERT_EQ(
      V().FindEntriesByPath(E(), paths, 3, kMedia, kMedia, kSet, 2, found.data(), keys, counts),
      0u);
  // The missing first path gets key 0 and count 0, and the call still succeeds.
  EXPECT_EQ(keys[0], 0u);
  EXPECT_EQ(counts[0], 0u);
  // A.txt is 6 bytes and a.txt 5 bytes, so these are two different files.
  EXPECT_EQ(found[1].size, 6u);
  EXPECT_EQ(found[2].size, 5u);
  EXPECT_NE(keys[1], keys[2]);

  std::vector<BuEngCatalogEntryRecord> byKey(2);
  std::memset(byKey.data(), 0, byKey.size() * sizeof byKey[0]);
  // The keys are asked for in reverse order, and results follow the order of wanted.
  const uint64_t wanted[2] = {keys[2], keys[1]};
  ASSERT_EQ(V().GetEntriesByNumber(E(), wanted, 2, kMedia, kMedia, kSet, 2, byKey.data(), nullptr),
            0u);
  EXPECT_EQ(Name(byKey[0].name), u"a.txt");
  EXPECT_EQ(Name(byKey[1].name), u"A.txt");
}

TEST_F(BrowseAbi, DamagedNewestCatalogIsReported) {
  // Sixteen F's is the largest sixteen-digit hexadecimal name, which makes this the newest catalog
  // in the folder.
  const auto file = DataFolder() / "FFFFFFFFFFFFFFFF.VDB";
  std::ofstream(file, std::ios::binary) << "broken";
  BuEngFolderTotals direct{}, subtree{};
  const uint32_t rc = V().GetFolderInfo(E(), kMedia, kMedia, kSet, u"", &direct, &subtree);
  // The file is removed before the expectations, so later tests sharing the folder do not meet it.
  std::filesystem::remove(file);
  EXPECT_NE(rc, 0u);
  // A damaged catalog is reported as an error of its own, not as a missing set.
  EXPECT_NE(rc, BUENG_E_NOT_FOUND);
}

}  // namespace
