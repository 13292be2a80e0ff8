// Browsing the history of a set whose catalog three real backup rounds wrote: files added,
// changed, deleted and present again, and two names that differ in case only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "catalog/BrowseRecords.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/CatalogCursor.h"
#include "catalog/SetFolder.h"
#include "select/InclExcl.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

class CatalogBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(rules_.LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    src_ = std::make_unique<test::MappedDrive>(u'T');
    data_ = std::make_unique<test::MappedDrive>(u'U');
    options_.dataFolder = (*data_)();
    options_.setName = u"Home";
    options_.drives = {u'T'};
    options_.rules = &rules_;
    options_.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options_.settings.minimumFreeSpaceKb = 0;
    // Revision 0.
    Write("d/keep.txt", "k");
    Write("d/chg.txt", "v1");
    Write("d/del.txt", "x");
    Write("d/a.txt", "lower");
    Write("d/back.txt", "b1");
    Round();
    // Revision 1: changed, deleted, added (one beside a.txt in another case).
    Write("d/chg.txt", "v22");
    fs::remove(src_->host("d/del.txt"));
    fs::remove(src_->host("d/back.txt"));
    Write("d/A.txt", "UPPER!");
    Write("d/new.txt", "nn");
    Round();
    // Revision 2: present again.
    Write("d/back.txt", "b333");
    catalog_ = Round().catalogPath;
  }

  void Write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(src_->host(rel)).parent_path());
    std::ofstream(src_->host(rel), std::ios::binary | std::ios::trunc) << bytes;
  }

  BackupRoundResult Round() {
    CallContext ctx;
    BackupRoundResult r;
    options_.backupTime = time_ += 1000;
    EXPECT_EQ(RunBackupRound(ctx, options_, r), 0u) << std::hex << ctx.GetCode();
    times_.push_back(options_.backupTime);
    return r;
  }

  // The newest catalog's file name.
  std::string CatalogName() const {
    const std::u16string n = catalog_.substr(catalog_.rfind(u'\\') + 1);
    return std::string(n.begin(), n.end());
  }

  std::unique_ptr<test::MappedDrive> src_;
  std::unique_ptr<test::MappedDrive> data_;
  RuleSet rules_;
  BackupRoundOptions options_;
  uint64_t time_ = 133000000000000000ull;
  std::vector<uint64_t> times_;
  std::u16string catalog_;
};

using V = EntryVersion;

TEST_F(CatalogBrowseTest, SetsAndRevisions) {
  CallContext ctx;
  std::u16string path;
  ASSERT_EQ(FindNewestSetCatalog(ctx, options_.dataFolder, u"HOME", path), 0u)
      << std::hex << ctx.GetCode();
  EXPECT_EQ(path, catalog_);
  EXPECT_EQ(FindNewestSetCatalog(ctx, options_.dataFolder, u"Other", path), code::kNotFound);
  std::vector<SetListing> sets;
  ASSERT_EQ(ListSets(ctx, options_.dataFolder, sets), 0u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].setName, u"Home");

  DbIo db;
  bool sealed = false;
  ASSERT_EQ(OpenForBrowse(ctx, db, catalog_, -1, &sealed), 0u);
  EXPECT_TRUE(sealed);
  ASSERT_EQ(db.VisibleRevisionCount(), 3u);
  const std::pair<uint64_t, int> at[] = {{times_[0] - 1, -1},
                                         {times_[0], 0},
                                         {times_[1] - 1, 0},
                                         {times_[2], 2},
                                         {kNewestRevisionTime, 2}};
  for (const auto& [t, index] : at) EXPECT_EQ(RevisionIndexAt(db, t), index) << t;
  (void)db.Close(ctx);

  for (const char16_t* name : {u"0123456789ABCDEF.VDB", u"0123456789abcdef.vds"})
    EXPECT_TRUE(IsCatalogFileName(name));
  for (const char16_t* name :
       {u"notes.VDB", u"0123456789ABCDEG.VDB", u"0123456789ABCDEF.DIF", u"0123456789ABCDEF0.VDB"})
    EXPECT_FALSE(IsCatalogFileName(name));
}

TEST_F(CatalogBrowseTest, VersionListsAtEachCutoff) {
  struct Case {
    const char16_t* name;
    uint64_t cutoff;
    uint64_t shownSize;
    bool present;
    std::vector<std::pair<uint64_t, uint16_t>> versions;  // size, revision
  };
  const Case cases[] = {
      {u"chg.txt", ~0ull, 3, true, {{3, 1}, {2, 0}}},
      {u"chg.txt", times_[0], 2, true, {{2, 0}}},
      {u"keep.txt", ~0ull, 1, true, {{1, 0}}},
      {u"new.txt", ~0ull, 2, true, {{2, 1}}},
      {u"back.txt", ~0ull, 4, true, {{4, 2}, {2, 0}}},
      {u"back.txt", times_[1], 4, false, {{2, 0}}},
      {u"a.txt", ~0ull, 5, true, {{5, 0}}},
      {u"A.txt", ~0ull, 6, true, {{6, 1}}},
  };
  FolderIndex index;
  for (const Case& c : cases) {
    CallContext ctx;
    ASSERT_EQ(index.Build(ctx, catalog_, -1, c.cutoff), 0u) << std::hex << ctx.GetCode();
    FileDetail file;
    ASSERT_EQ(index.FindFile(ctx, u"T:\\d", c.name, file), 0u) << std::hex << ctx.GetCode();
    SCOPED_TRACE(std::string(file.name.begin(), file.name.end()) + " " + std::to_string(c.cutoff));
    EXPECT_EQ(file.name, c.name);
    EXPECT_EQ(file.history.size, c.shownSize);
    EXPECT_EQ(file.history.presentAtCutoff, c.present);
    std::vector<std::pair<uint64_t, uint16_t>> got;
    for (const V& v : file.history.versions) got.emplace_back(v.size, v.revision);
    EXPECT_EQ(got, c.versions);
  }
  // Reused for the same file and time, rebuilt for another time: one walk per distinct build.
  EXPECT_EQ(index.Builds(), 5u);
}

TEST_F(CatalogBrowseTest, DeletedFileAndFolderQueries) {
  FolderIndex index;
  CallContext ctx;
  ASSERT_EQ(index.Build(ctx, catalog_, -1, kNewestRevisionTime), 0u);
  FileDetail del;
  ASSERT_EQ(index.FindFile(ctx, u"T:\\d", u"del.txt", del), 0u);
  EXPECT_TRUE(del.gone);
  EXPECT_EQ(del.history.newest.revision, 0u);  // last present in revision 0
  EXPECT_EQ(del.history.size, 1u);

  const FolderNode* folder = nullptr;
  ASSERT_EQ(index.FindFolder(ctx, u"t:\\D", folder), 0u);  // ignoring case when not exact
  std::vector<FileDetail> files;
  ASSERT_EQ(index.FolderFiles(ctx, *folder, files), 0u);
  std::vector<std::u16string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A.txt", u"a.txt", u"back.txt", u"chg.txt",
                                                u"del.txt", u"keep.txt", u"new.txt"}));
  EXPECT_EQ(folder->ownFiles, files.size());
  EXPECT_EQ(index.Root().subtreeFiles, files.size());
  EXPECT_EQ(index.Root().subtreeFolders, 2u);  // T: and d

  EXPECT_EQ(index.FindFile(ctx, u"T:\\e", u"a.txt", del), code::kNotFound);
  EXPECT_EQ(index.FindFile(ctx, u"T:\\d", u"zz.txt", del), code::kNoData);
  EXPECT_EQ(index.FindFolder(ctx, u"T:\\d\\x", folder), code::kNotFound);

  // Every path is looked up, also after a missing one.
  std::vector<std::optional<FileDetail>> found;
  ASSERT_EQ(
      index.FindFilesByPath(
          ctx, {u"T:\\d\\none.txt", u"T:\\d\\A.txt", u"T:\\x\\a.txt", u"T:\\d\\a.txt"}, found),
      0u);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_FALSE(found[0]);
  EXPECT_FALSE(found[2]);
  ASSERT_TRUE(found[1] && found[3]);
  EXPECT_EQ(found[1]->history.size, 6u);
  EXPECT_EQ(found[3]->history.size, 5u);

  // Keys of the exact path: names in another case have other keys.
  EXPECT_NE(PathKey(u"T:\\d\\a.txt"), PathKey(u"T:\\d\\A.txt"));
  FileDetail byKey;
  ASSERT_EQ(index.FindFileByKey(ctx, PathKey(u"T:\\d\\A.txt"), byKey), 0u);
  EXPECT_EQ(byKey.name, u"A.txt");
  EXPECT_EQ(index.FindFileByKey(ctx, PathKey(u"T:\\d\\none"), byKey), code::kNoSuchItem);

  // A time before the first backup selects nothing.
  ASSERT_EQ(index.Build(ctx, catalog_, -1, times_[0] - 1), 0u);
  EXPECT_EQ(index.RevisionIndex(), -1);
  EXPECT_TRUE(index.Root().folders.empty());
}

// What each revision holds: a file before it began and after it was found missing is gone, a
// folder that came later or went away is not held, and the same answers come at the newest
// revision whether it is named by its time or not.
TEST_F(CatalogBrowseTest, EachRevisionHoldsWhatWasThere) {
  // Revision 3: a folder appears. Revision 4: it goes away again.
  Write("e/f/g.txt", "g");
  Round();
  fs::remove_all(src_->host("e"));
  catalog_ = Round().catalogPath;
  struct Case {
    uint64_t cutoff;
    std::vector<std::u16string> heldFiles;  // in T:\d
    bool eHeld;
  };
  const Case cases[] = {
      {times_[0], {u"a.txt", u"back.txt", u"chg.txt", u"del.txt", u"keep.txt"}, false},
      {times_[1], {u"A.txt", u"a.txt", u"chg.txt", u"keep.txt", u"new.txt"}, false},
      {times_[3], {u"A.txt", u"a.txt", u"back.txt", u"chg.txt", u"keep.txt", u"new.txt"}, true},
      {times_[4], {u"A.txt", u"a.txt", u"back.txt", u"chg.txt", u"keep.txt", u"new.txt"}, false},
      {kNewestRevisionTime,
       {u"A.txt", u"a.txt", u"back.txt", u"chg.txt", u"keep.txt", u"new.txt"},
       false},
  };
  FolderIndex index;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cutoff);
    CallContext ctx;
    ASSERT_EQ(index.Build(ctx, catalog_, -1, c.cutoff), 0u) << std::hex << ctx.GetCode();
    const FolderNode* d = nullptr;
    ASSERT_EQ(index.FindFolder(ctx, u"T:\\d", d), 0u);
    EXPECT_TRUE(d->present);
    std::vector<FileDetail> files;
    ASSERT_EQ(index.FolderFiles(ctx, *d, files), 0u);
    std::vector<std::u16string> held;
    for (const FileDetail& f : files)
      if (!f.gone) held.push_back(f.name);
    EXPECT_EQ(held, c.heldFiles);
    const FolderNode* e = nullptr;
    ASSERT_EQ(index.FindFolder(ctx, u"T:\\e\\f", e), 0u);  // kept for the history below it
    EXPECT_EQ(e->present, c.eHeld);
    EXPECT_EQ(e->parent->present, c.eHeld);
    ASSERT_EQ(index.FolderFiles(ctx, *e, files), 0u);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].gone, !c.eHeld);
  }
}

TEST_F(CatalogBrowseTest, DamagedNewestCatalogIsReported) {
  CallContext ctx;
  const fs::path newest = data_->host("FFFFFFFFFFFFFFF0.VDB");
  // A newest catalog whose seal does not match is refused, never passed over for the older one;
  // opened by its path it is read unverified for browsing, and the folder index refuses it.
  fs::copy_file(data_->host(CatalogName()), newest);
  {
    std::fstream f(newest, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-40, std::ios::end);
    f.put('\x5a');
  }
  std::u16string path;
  EXPECT_EQ(FindNewestSetCatalog(ctx, options_.dataFolder, u"Home", path), code::kDigestMismatch);
  EXPECT_TRUE(path.empty());
  path = (*data_)("FFFFFFFFFFFFFFF0.VDB");
  DbIo db;
  bool sealed = true;
  ASSERT_EQ(OpenForBrowse(ctx, db, path, -1, &sealed), 0u);
  EXPECT_FALSE(sealed);
  (void)db.Close(ctx);
  FolderIndex index;
  EXPECT_EQ(index.Build(ctx, path, -1, kNewestRevisionTime), code::kDigestMismatch);
  EXPECT_FALSE(index.Valid());

  // A newer catalog without a readable header is not passed over for an older one.
  std::ofstream(data_->host("FFFFFFFFFFFFFFFF.VDB"), std::ios::binary) << "broken";
  EXPECT_NE(FindNewestSetCatalog(ctx, options_.dataFolder, u"Home", path), 0u);
  EXPECT_TRUE(path.empty());
  std::vector<SetListing> sets;
  ASSERT_EQ(ListSets(ctx, options_.dataFolder, sets), 0u);
  EXPECT_EQ(sets.size(), 1u);
}

TEST_F(CatalogBrowseTest, RevisionTotalsStayWithinTheCount) {
  CallContext ctx;
  uint32_t revisions = 0;
  std::vector<RevisionTotals> list;
  ASSERT_EQ(ListRevisions(ctx, kCountGone | kCountPresent, catalog_, -1, 99, true, revisions, list),
            0u);
  ASSERT_EQ(revisions, 3u);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].revisionTime, times_[2 - i]);
  // Newest: the seven files; a superseded state counts for the revision that superseded it.
  EXPECT_EQ(list[0].files, 7u);
  EXPECT_EQ(list[1].files, 3u);  // chg.txt, del.txt and back.txt of revision 0
  EXPECT_EQ(list[1].bytes, 5u);
  EXPECT_EQ(list[2].files, 0u);
  // Present files only; and a count of one gives one revision whatever the records name.
  ASSERT_EQ(ListRevisions(ctx, kCountPresent, catalog_, -1, 1, true, revisions, list), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].files, 6u);
  EXPECT_EQ(revisions, 3u);
}

TEST_F(CatalogBrowseTest, CursorWalksEachFileBackThroughItsRevisions) {
  CallContext ctx;
  CatalogCursor cursor;
  ASSERT_EQ(cursor.Open(ctx, catalog_, -1), 0u);
  EXPECT_EQ(cursor.Open(ctx, catalog_, -1), code::kWrongState);
  std::map<std::u16string, std::vector<std::pair<uint32_t, uint64_t>>> walks;  // revision, size
  for (;;) {
    BrowseEntry e;
    if (cursor.Next(ctx, false, e) != 0) {
      EXPECT_EQ(ctx.GetCode(), code::kNoSuchItem);
      break;
    }
    EXPECT_EQ(e.folderPath, u"T:\\d\\");
    EXPECT_EQ(e.pathKey, PathKey(u"T:\\d\\" + e.fields.name));
    auto& walk = walks[e.fields.name];
    for (int guard = 0; guard < 10; ++guard) {
      PathVersion v;
      bool filled = false;
      if (cursor.NextRevision(ctx, v, filled) != 0) {
        EXPECT_EQ(ctx.GetCode(), code::kNoMoreVersions);
        break;
      }
      ASSERT_TRUE(filled);
      EXPECT_EQ(v.position, walk.size());
      EXPECT_EQ(v.revisionTime, times_[v.revision]);
      walk.emplace_back(v.revision, v.size);
    }
  }
  EXPECT_EQ(cursor.Delivered(), 7u);
  using W = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(walks[u"chg.txt"], (W{{2, 3}, {1, 3}, {0, 2}}));
  EXPECT_EQ(walks[u"keep.txt"], (W{{2, 1}, {1, 1}, {0, 1}}));
  EXPECT_EQ(walks[u"new.txt"], (W{{2, 2}, {1, 2}}));
  EXPECT_EQ(walks[u"back.txt"], (W{{2, 4}, {0, 2}}));
  EXPECT_EQ(walks[u"del.txt"], (W{{0, 1}}));
  cursor.Close();
  BrowseEntry e;
  EXPECT_EQ(cursor.Next(ctx, false, e), code::kInvalidArgument);
}

TEST_F(CatalogBrowseTest, CatalogPathThatDoesNotFitIsRefused) {
  CallContext ctx;
  const std::string deep = std::string(120, 'p') + "/" + std::string(120, 'q');
  fs::create_directories(data_->host(deep));
  const std::string name = CatalogName();
  fs::copy_file(data_->host(name), data_->host(deep + "/" + name));
  std::u16string path;
  EXPECT_EQ(FindNewestSetCatalog(ctx, (*data_)(deep), u"Home", path), code::kNotFormed);
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace bueng
