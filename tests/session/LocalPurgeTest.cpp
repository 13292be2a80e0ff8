// Catalog changes and purges of sets that real local backups wrote to a medium folder, checked
// through the catalogs in the data folder and the files on the medium.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/PurgeWalk.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/DbIo.h"
#include "catalog/ListFileIo.h"
#include "media/BuiltInMedia.h"
#include "platform/Faults.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/ModifyCatalog.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

struct FileView {
  bool valid = false;
  FileDigest digest;
};
struct CatalogView {
  std::vector<std::u16string> folders;
  std::map<std::u16string, FileView> files;
  std::vector<std::u16string> numbered;  // files with valid data, in entry-number order
};

// Read walks every entry of a catalog through DbIo until NextEntry returns nonzero. Folders keep
// walk order, and files are keyed by full path, so a repeated path keeps its last record. Only
// files with valid data go into numbered, which is what the purge-by-number test indexes.
CatalogView Read(const std::u16string& catalog) {
  CatalogView v;
  DbIo db;
  CallContext ctx;
  EXPECT_EQ(db.Open(ctx, catalog, DbOpenOptions{}), 0u);
  // The walk stops at the first nonzero code; a later test checks that a clean walk ends with
  // code::kCatalogEnd in the context.
  while (db.NextEntry(ctx) == 0) {
    if (db.IsFolder()) {
      v.folders.push_back(db.FullPath());
      continue;
    }
    v.files[db.FullPath()] = {db.HasValidData(), db.Digest()};
    if (db.HasValidData()) v.numbered.push_back(db.FullPath());
  }
  (void)db.Close(ctx);
  return v;
}

class LocalPurgeTest : public ::testing::Test {
 protected:
  // Each test starts from fresh settings on drive B. It writes three files on drive S: a.txt, a
  // 5000-byte d/b.txt and d/e/c.txt. That gives folder d a subfolder, so folder purges have more
  // than one level below them.
  void SetUp() override {
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", std::string(5000, 'b'));
    source_.dir().write("d/e/c.txt", "gamma");
  }
  void TearDown() override { test::ClearSettings(); }

  // The catalog path is recorded only on success, so after a failed backup catalog_ still names
  // the set's earlier catalog.
  uint32_t Backup(const std::u16string& setName, const test::MappedDrive& source) {
    LocalBackupRequest request = test::BackupRequestFor(source(), media_(), setName);
    LocalBackupResult result;
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalBackupSession(ctx, *media, request, result);
    if (rc == 0) catalog_[setName] = result.catalogPath;
    return rc;
  }
  // Purge overwrites the medium root, location and set name, whatever the caller put there. On
  // success it checks that the newest catalog in the data directory is the one the purge reports,
  // then records it. A failed purge leaves catalog_ unchanged, which the failure test relies on.
  uint32_t Purge(LocalPurgeRequest request, const std::u16string& setName = u"Main") {
    request.mediaRoot = media_();
    request.location = media_();
    request.setName = setName;
    LocalPurgeResult result;
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalPurge(ctx, *media, request, result);
    if (rc == 0) {
      EXPECT_EQ(test::NewestCatalogOf(DataDirectory(), setName), result.catalogPath);
      catalog_[setName] = result.catalogPath;
    }
    return rc;
  }
  // Modify returns ModifyCatalog's code and receives the new catalog's path in path. The bad-path
  // test shows path comes back empty on refusal.
  uint32_t Modify(CatalogChange mode, const std::vector<SuppliedEntry>& entries,
                  std::u16string& path) {
    const ModifyCatalogRequest request = test::CatalogChangeFor(media_(), entries, mode);
    CallContext ctx;
    return ModifyCatalog(ctx, request, path);
  }
  // Files backed up from drive S sit under Drive_S in the medium's host folder; relative uses
  // forward slashes.
  bool OnMedium(const std::string& relative) const {
    return fs::exists(media_.host("Drive_S/" + relative));
  }
  // Only names whose extension is exactly ".VDB" are counted. Sorting makes two listings
  // comparable no matter which order the directory iterator yields.
  std::vector<std::u16string> Catalogs() const {
    std::vector<std::u16string> out;
    std::string host;
    EXPECT_EQ(platform::EngineToHost(DataDirectory(), host), 0u);
    for (const auto& e : fs::directory_iterator(host))
      if (e.path().extension() == ".VDB") out.push_back(Utf8ToUtf16(e.path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Size and MD5 come from bytes; the attributes and write time are fixed values. reserved is 7 so
  // a test can tell the supplied digest replaced the backed-up one. The name is the text after the
  // last backslash; with no backslash, npos + 1 wraps to 0 and the whole path is the name.
  static SuppliedEntry Supplied(const std::u16string& path, const std::string& bytes) {
    SuppliedEntry e;
    e.fullPath = path;
    e.fields.attributes = 0x20;
    e.fields.size = bytes.size();
    e.fields.lastWriteTime = 0x01D0000000000000ull;
    e.fields.md5 = Md5Of(bytes.data(), bytes.size());
    e.fields.digestReserved = 7;
    e.fields.name = path.substr(path.find_last_of(u'\\') + 1);
    return e;
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive other_{u'T'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  // Set name to the newest catalog path the test knows for that set, updated by Backup and Purge
  // only on success.
  std::map<std::u16string, std::u16string> catalog_;
};

TEST_F(LocalPurgeTest, CatalogChangesAddReplaceAndRemoveWithoutTouchingTheMedium) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  const std::string mediumBefore = media_.dir().read("Drive_S/a.txt");

  // Two new entries in one new folder give one folder entry; a supplied entry replaces one.
  std::u16string path;
  // x.txt and y.txt share the new folder n, and the a.txt entry replaces the one the backup wrote.
  ASSERT_EQ(Modify(CatalogChange::kAddOrReplace,
                   {Supplied(source_("n/x.txt"), "x"), Supplied(source_("n/y.txt"), "yy"),
                    Supplied(source_("a.txt"), "alpha2")},
                   path),
            0u);
  CatalogView v = Read(path);
  EXPECT_EQ(std::count(v.folders.begin(), v.folders.end(), source_("n")), 1);
  // "yy" is two bytes, so the recorded size is 2.
  EXPECT_EQ(v.files[source_("n/y.txt")].digest.bytes, 2u);
  EXPECT_TRUE(v.files[source_("n/y.txt")].valid);
  EXPECT_EQ(v.files[source_("a.txt")].digest.md5, Md5Of("alpha2", 6));
  EXPECT_EQ(v.files[source_("a.txt")].digest.reserved, 7u);
  EXPECT_TRUE(v.files.count(source_("d/e/c.txt")));
  // The change leaves the data directory holding only the one catalog the backup made.
  EXPECT_EQ(Catalogs().size(), 1u);

  // Removing one entry keeps every other; removing an unknown one is an unchanged copy.
  ASSERT_EQ(Modify(CatalogChange::kRemove, {Supplied(source_("d/b.txt"), "")}, path), 0u);
  v = Read(path);
  EXPECT_FALSE(v.files.count(source_("d/b.txt")));
  // Three backed-up files plus two added make 5; removing d/b.txt leaves 4.
  EXPECT_EQ(v.files.size(), 4u);
  ASSERT_EQ(Modify(CatalogChange::kRemove, {Supplied(source_("zz/none.txt"), "")}, path), 0u);
  EXPECT_EQ(Read(path).files.size(), 4u);
  EXPECT_EQ(Read(path).folders, v.folders);
  // Catalog changes never touch the medium: a.txt keeps its old bytes and d/b.txt stays, though
  // the catalog no longer names it.
  EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), mediumBefore);
  EXPECT_TRUE(OnMedium("d/b.txt"));
}

TEST_F(LocalPurgeTest, BadSuppliedPathsAreRefusedBeforeACatalogIsMade) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  const auto before = Catalogs();
  const std::u16string longName(256, u'n');
  // Refused forms: a UNC path, a doubled backslash, a ".." or "." part, a path without a drive,
  // and a single 256-character name.
  for (const std::u16string& bad :
       {std::u16string(u"\\\\srv\\x.txt"), std::u16string(u"S:\\a\\\\x.txt"),
        std::u16string(u"S:\\a\\..\\x.txt"), std::u16string(u"S:\\.\\x.txt"),
        std::u16string(u"x.txt"), u"S:\\" + longName}) {
    // path starts non-empty so the check below proves a refusal clears it.
    std::u16string path = u"unchanged";
    EXPECT_EQ(Modify(CatalogChange::kAddOrReplace, {Supplied(bad, "x")}, path),
              code::kInvalidArgument);
    EXPECT_TRUE(path.empty());
  }
  // Every part here is one character, yet "S:" plus 260 times "\f" is 522 characters in all, and
  // this too is refused.
  std::u16string deep = u"S:";
  for (int i = 0; i < 260; ++i) deep += u"\\f";
  std::u16string path;
  EXPECT_EQ(Modify(CatalogChange::kAddOrReplace, {Supplied(deep, "x")}, path),
            code::kInvalidArgument);
  // No refused change leaves a catalog behind.
  EXPECT_EQ(Catalogs(), before);
}

TEST_F(LocalPurgeTest, PurgesByVersionNumberKeyAndListedFolder) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  // By path key: one file leaves the catalog and the medium.
  const uint64_t key = PathKey(source_("a.txt"));
  LocalPurgeRequest byKey;
  // keys takes a pointer and a count; here one key.
  byKey.keys = {&key, 1};
  ASSERT_EQ(Purge(byKey), 0u);
  EXPECT_FALSE(OnMedium("a.txt"));
  EXPECT_FALSE(Read(catalog_[u"Main"]).files.count(source_("a.txt")));
  std::string newCatalog;
  ASSERT_EQ(platform::EngineToHost(catalog_[u"Main"], newCatalog), 0u);
  // The catalog copy on the medium has the same size as the new catalog in the data directory.
  EXPECT_EQ(fs::file_size(media_.host("backup.vdb")), fs::file_size(newCatalog));

  // By number: the file numbered 1 (files with valid data, in catalog order).
  const CatalogView before = Read(catalog_[u"Main"]);
  // With a.txt gone, the two valid files left are the ones under d.
  ASSERT_EQ(before.numbered.size(), 2u);
  const uint32_t number = 1;
  LocalPurgeRequest byNumber;
  byNumber.numbers = {&number, 1};
  ASSERT_EQ(Purge(byNumber), 0u);
  const CatalogView after = Read(catalog_[u"Main"]);
  // Only numbered[0] remains, so number 1 took the second file: numbers count from zero in
  // valid-data order.
  EXPECT_EQ(after.numbered, std::vector<std::u16string>{before.numbered[0]});

  // A listed folder: it and everything below it go, folders left empty too.
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  ASSERT_TRUE(OnMedium("d/e/c.txt"));
  SelectionList list;
  // The trailing backslash names d as a folder.
  list.LoadOwnedTexts({source_("d") + u"\\"}, false);
  LocalPurgeRequest byList;
  byList.list = &list;
  ASSERT_EQ(Purge(byList), 0u);
  EXPECT_FALSE(fs::exists(media_.host("Drive_S/d")));
  EXPECT_TRUE(OnMedium("a.txt"));
  const CatalogView listed = Read(catalog_[u"Main"]);
  // Only a.txt is left, and no folder entry for d.
  EXPECT_EQ(listed.files.size(), 1u);
  EXPECT_EQ(std::count(listed.folders.begin(), listed.folders.end(), source_("d")), 0);

  // A whole version (mode 2, no selection): every file goes, folders stay in the catalog.
  ASSERT_EQ(Purge(LocalPurgeRequest{}), 0u);
  EXPECT_FALSE(OnMedium("a.txt"));
  EXPECT_TRUE(Read(catalog_[u"Main"]).files.empty());
  EXPECT_FALSE(Read(catalog_[u"Main"]).folders.empty());
  EXPECT_EQ(Catalogs().size(), 1u);
}

TEST_F(LocalPurgeTest, APurgedFolderTakesEverythingBelowItAlong) {
  // A folder named without its backslash, and one named with it in a mode that purges only old
  // deleted files: either way the folder goes, so everything below it goes too, and the new
  // catalog never holds an entry without its folder.
  struct Case {
    // The record purged, and the mode used for the purge.
    std::u16string record;
    uint32_t mode;
  } cases[] = {{source_("d"), 2}, {source_("d") + u"\\", 1}};
  for (const Case& c : cases) {
    // Each case begins with a new backup so the files under d are on the medium again.
    ASSERT_EQ(Backup(u"Main", source_), 0u);
    ASSERT_TRUE(OnMedium("d/e/c.txt"));
    SelectionList list;
    list.LoadOwnedTexts({c.record}, false);
    LocalPurgeRequest request;
    request.list = &list;
    request.mode = c.mode;
    ASSERT_EQ(Purge(request), 0u);
    EXPECT_FALSE(OnMedium("d/b.txt"));
    EXPECT_FALSE(OnMedium("d/e/c.txt"));
    EXPECT_TRUE(OnMedium("a.txt"));
    CallContext ctx;
    DbIo db;
    ASSERT_EQ(db.Open(ctx, catalog_[u"Main"], DbOpenOptions{}), 0u);
    size_t entries = 0;
    while (db.NextEntry(ctx) == 0) {
      ++entries;
      // rfind with position 0 tests whether the path starts with the d prefix; no remaining entry
      // may.
      EXPECT_NE(db.FullPath().rfind(source_("d"), 0), 0u) << Utf16ToUtf8(db.FullPath());
    }
    // The walk ended at the catalog's end, not on an error.
    EXPECT_EQ(ctx.GetCode(), code::kCatalogEnd);
    EXPECT_EQ(entries, 2u);  // the drive root and a.txt
    (void)db.Close(ctx);
  }
}

TEST_F(LocalPurgeTest, AFailedPurgeKeepsThePreviousCatalogAndCanBeRunAgain) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  const auto before = Catalogs();
  {
    // The second copy's removal fails after the first copy is gone.
    platform::faults::ScopedReset reset;
    // The second delete operation fails with EIO; ScopedReset disarms the fault when the block
    // ends.
    platform::faults::Arm(platform::faults::Op::Delete, 2, EIO);
    // The purge fails, so the Purge helper records nothing.
    EXPECT_NE(Purge(LocalPurgeRequest{}), 0u);
  }
  // The failed purge leaves the catalog list as it was.
  EXPECT_EQ(Catalogs(), before);
  EXPECT_EQ(test::NewestCatalogOf(DataDirectory(), u"Main"), catalog_[u"Main"]);
  // Run again, the copy removed before counts as removed: the purge ends.
  EXPECT_EQ(Purge(LocalPurgeRequest{}), 0u);
  EXPECT_FALSE(OnMedium("a.txt"));
  EXPECT_FALSE(OnMedium("d/b.txt"));
  EXPECT_FALSE(OnMedium("d/e/c.txt"));
}

TEST_F(LocalPurgeTest, ACopyAlreadyGoneDoesNotHinderASetPurge) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  // One copy is removed by hand before the set purge runs.
  fs::remove(media_.host("Drive_S/d/b.txt"));
  const auto media = MakeBuiltInMediaHandler();
  CallContext ctx;
  // LocalPurgeSet still succeeds, removing the set's catalog from the data directory and the
  // catalog copy from the medium.
  EXPECT_EQ(LocalPurgeSet(ctx, *media, media_(), media_(), u"Main"), 0u);
  EXPECT_TRUE(test::NewestCatalogOf(DataDirectory(), u"Main").empty());
  EXPECT_FALSE(OnMedium("a.txt"));
  EXPECT_FALSE(fs::exists(media_.host("backup.vdb")));
}

TEST_F(LocalPurgeTest, PurgingASetLeavesAnotherSetOnTheSameMedium) {
  other_.dir().write("t.txt", "tango");
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  ASSERT_EQ(Backup(u"Other", other_), 0u);
  CallContext ctx;
  const auto media = MakeBuiltInMediaHandler();
  // Only set Main is purged; Other's file under Drive_T and its newest catalog stay.
  ASSERT_EQ(LocalPurgeSet(ctx, *media, media_(), media_(), u"Main"), 0u);
  EXPECT_FALSE(fs::exists(media_.host("Drive_S/a.txt")));
  EXPECT_FALSE(fs::exists(media_.host("Drive_S/d")));
  EXPECT_TRUE(test::NewestCatalogOf(DataDirectory(), u"Main").empty());
  EXPECT_EQ(media_.dir().read("Drive_T/t.txt"), "tango");
  EXPECT_EQ(test::NewestCatalogOf(DataDirectory(), u"Other"), catalog_[u"Other"]);
  EXPECT_TRUE(fs::exists(media_.host("backup.vdb")));  // the other set's copy
}

TEST_F(LocalPurgeTest, FilesThatAnotherSetNamesAreNotPurged) {
  ASSERT_EQ(Backup(u"Main", source_), 0u);
  // Copy backs up the same source, so both sets name the same files on the medium.
  ASSERT_EQ(Backup(u"Copy", source_), 0u);
  const auto before = Catalogs();
  // Both a version purge and a whole-set purge return code::kMediaFileShared. The medium files and
  // the catalog list stay as they were.
  EXPECT_EQ(Purge(LocalPurgeRequest{}), code::kMediaFileShared);
  CallContext ctx;
  const auto media = MakeBuiltInMediaHandler();
  EXPECT_EQ(LocalPurgeSet(ctx, *media, media_(), media_(), u"Main"), code::kMediaFileShared);
  EXPECT_TRUE(OnMedium("a.txt"));
  EXPECT_TRUE(OnMedium("d/e/c.txt"));
  EXPECT_EQ(Catalogs(), before);
}

}  // namespace
}  // namespace bueng
