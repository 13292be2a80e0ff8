// Local backups of a real tree to a medium folder, each checked through the catalog it leaves in
// the data folder and the copies on the medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "catalog/SetFolder.h"
#include "media/BuiltInMedia.h"
#include "platform/Faults.h"
#include "platform/MediumLock.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/LocalSet.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

// The built-in handler, counting the users' files it was asked to copy and answering
// CheckCapacity as the test says.
class CountingMedia final : public LocalMediaHandler {
 public:
  CountingMedia() : inner_(MakeBuiltInMediaHandler()) {}
  uint32_t BeginBackup(const char16_t* r, const char16_t* s, const char16_t* b, uint32_t& o,
                       const char16_t* d, uint64_t z) override {
    return inner_->BeginBackup(r, s, b, o, d, z);
  }
  uint32_t EndBackup(const char16_t* r, uint32_t& o) override { return inner_->EndBackup(r, o); }
  uint32_t BeginRead(const char16_t* r, const char16_t* s, const char16_t* b, uint32_t& o,
                     const char16_t* d) override {
    return inner_->BeginRead(r, s, b, o, d);
  }
  uint32_t EndRead(const char16_t* r, uint32_t& o, uint32_t p) override {
    ++endReads;
    return inner_->EndRead(r, o, p);
  }
  uint32_t PrepareRead(const char16_t* r, uint32_t& o) override {
    return inner_->PrepareRead(r, o);
  }
  uint32_t BackUpFile(const char16_t* r, const char16_t* d, const char16_t* s, MediaFileRecord& rec,
                      uint32_t& o, uint32_t flag) override {
    if (flag == 1) ++copies;
    // The medium fills up (or turns read-only) from this copy on: every write fails from here.
    if (failFromFlag == static_cast<int>(flag))
      platform::faults::Arm(platform::faults::Op::Write, 1, failWith, true);
    return inner_->BackUpFile(r, d, s, rec, o, flag);
  }
  uint32_t RestoreFile(const char16_t* r, const char16_t* d, const char16_t* s, const char16_t* m,
                       const MediaFileRecord& rec, uint32_t& o, uint32_t ow) override {
    return inner_->RestoreFile(r, d, s, m, rec, o, ow);
  }
  uint32_t RemoveFile(const char16_t* r, const char16_t* p, const char16_t* m,
                      uint32_t& o) override {
    return inner_->RemoveFile(r, p, m, o);
  }
  uint32_t VerifyFile(const char16_t* r, const void* x, const MediaFileRecord& rec,
                      uint32_t& o) override {
    return inner_->VerifyFile(r, x, rec, o);
  }
  uint32_t CheckCapacity(uint16_t& percent, uint32_t& o) override {
    percent = capacity;
    if (percent < 100) {
      o = code::kMediaUnusable;
      return 0x80004005;
    }
    return 0;
  }

  int copies = 0;
  int endReads = 0;
  uint16_t capacity = 100;
  int failFromFlag = -1;  // 1: a user's file, 0: the catalog copy
  int failWith = 0;

 private:
  std::unique_ptr<LocalMediaHandler> inner_;
};

// Reports of failed files; optionally arms an open failure when a file of that name is walked.
class Reports final : public NopProgress {
 public:
  uint32_t File(const char16_t*, const char16_t* name, uint64_t, int32_t, uint64_t) override {
    if (!lockName.empty() && lockName == name)
      platform::faults::Arm(platform::faults::Op::Open, 1, EACCES, true);
    return 0;
  }
  uint32_t FailedFile(const char16_t* path, const CallContext&, uint32_t) override {
    platform::faults::Reset();
    failed.push_back(path);
    return 0;
  }
  uint32_t FailedLmeFile(const char16_t* path, uint32_t code, uint32_t) override {
    platform::faults::Reset();
    failed.push_back(path);
    lmeCodes.push_back(code);
    return 0;
  }
  std::u16string lockName;
  std::vector<std::u16string> failed;
  std::vector<uint32_t> lmeCodes;
};

struct EntryView {
  bool deleted = false;
  bool valid = false;
  uint32_t blocks = 0;
  FileDigest digest;
};

std::map<std::u16string, EntryView> FilesOf(const std::u16string& catalog,
                                            bool withFolders = false) {
  std::map<std::u16string, EntryView> out;
  DbIo db;
  CallContext ctx;
  EXPECT_EQ(db.Open(ctx, catalog, DbOpenOptions{}), 0u);
  while (db.NextEntry(ctx) == 0) {
    if (db.IsFolder() && !withFolders) continue;
    out[db.FullPath()] = {db.IsDeleted(), db.HasValidData(), db.BlockCount(), db.Digest()};
  }
  (void)db.Close(ctx);
  return out;
}

FileDigest DigestOf(const std::string& bytes, uint32_t mediaValue) {
  FileDigest d;
  d.md5 = Md5Of(bytes.data(), bytes.size());
  d.bytes = bytes.size();
  d.reserved = mediaValue;
  return d;
}

std::string HostRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", std::string(5000, 'b'));
  }
  void TearDown() override {
    platform::faults::Reset();
    SetSetTimeClock(nullptr);
    RegClearAll();
    ResetSettingsState();
  }

  uint32_t Run(const std::u16string& setName = u"Main", LocalBackupResult* out = nullptr,
               const std::u16string& location = {}) {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_(), setName);
    if (!location.empty()) request.location = location;
    LocalBackupResult result;
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    const uint32_t rc = LocalBackupSession(ctx, handler_, request, result);
    if (out) *out = result;
    return rc;
  }
  std::u16string DataFolder() const { return DataDirectory(); }
  std::vector<std::string> CatalogNames() const {
    std::vector<std::string> names;
    std::string host;
    EXPECT_EQ(platform::EngineToHost(DataFolder(), host), 0u);
    for (const auto& e : fs::directory_iterator(host))
      if (e.path().extension() == ".VDB") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  CountingMedia handler_;
  Reports reports_;
};

TEST_F(LocalBackupTest, CopiesNewAndChangedFilesOnceAndRetiresDeletedOnes) {
  LocalBackupResult first;
  ASSERT_EQ(Run(u"Main", &first), 0u);
  EXPECT_EQ(handler_.copies, 2);
  auto files = FilesOf(first.catalogPath);
  ASSERT_EQ(files.size(), 2u);
  const EntryView a = files[source_("a.txt")];
  EXPECT_TRUE(a.valid);
  EXPECT_EQ(a.blocks, 0u);
  EXPECT_EQ(a.digest, DigestOf("alpha", 1));
  EXPECT_EQ(files[source_("d/b.txt")].digest, DigestOf(std::string(5000, 'b'), 1));
  EXPECT_EQ(media_.dir().read("Drive_S/d/b.txt"), std::string(5000, 'b'));
  std::string catalogHost;
  ASSERT_EQ(platform::EngineToHost(first.catalogPath, catalogHost), 0u);
  EXPECT_EQ(media_.dir().read("backup.vdb"), HostRead(catalogHost));

  // Unchanged: nothing is copied, the entries keep their value.
  handler_.copies = 0;
  LocalBackupResult second;
  ASSERT_EQ(Run(u"Main", &second), 0u);
  EXPECT_EQ(handler_.copies, 0);
  EXPECT_EQ(FilesOf(second.catalogPath)[source_("a.txt")].digest, DigestOf("alpha", 1));

  // A copy lost from the medium (or cut short) is copied again although the file is unchanged.
  fs::remove(media_.host("Drive_S/a.txt"));
  media_.dir().write("Drive_S/d/b.txt", "short");
  ASSERT_EQ(Run(u"Main"), 0u);
  EXPECT_EQ(handler_.copies, 2);
  EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), "alpha");
  EXPECT_EQ(media_.dir().read("Drive_S/d/b.txt"), std::string(5000, 'b'));
  handler_.copies = 0;

  // A changed file is copied again, a deleted one retired; only the newest catalog stays.
  source_.dir().write("a.txt", "alpha, changed");
  fs::remove(source_.host("d/b.txt"));
  LocalBackupResult third;
  ASSERT_EQ(Run(u"Main", &third), 0u);
  EXPECT_EQ(handler_.copies, 1);
  EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), "alpha, changed");
  files = FilesOf(third.catalogPath);
  EXPECT_EQ(files[source_("a.txt")].digest, DigestOf("alpha, changed", 1));
  EXPECT_FALSE(files[source_("a.txt")].deleted);
  EXPECT_TRUE(files[source_("d/b.txt")].deleted);
  EXPECT_GT(third.setDescriptor, second.setDescriptor);
  EXPECT_EQ(CatalogNames().size(), 1u);
}

// A backup of some paths to a set that held more says nothing of the rest: what it does not name
// (files and folders beside it, files met on the way to it) stays as it stood; below the named
// path a file found missing is retired.
TEST_F(LocalBackupTest, ABackupOfSomePathsKeepsTheRestOfTheSet) {
  source_.dir().write("d/x/y.txt", "y");
  source_.dir().write("e/c.txt", "c");
  ASSERT_EQ(Run(), 0u);
  fs::remove(source_.host("d/x/y.txt"));
  source_.dir().write("d/x/z.txt", "z");
  fs::remove_all(source_.host("e"));  // not named: not looked at
  LocalBackupRequest request = test::BackupRequestFor(source_("d\\x\\"), media_());
  LocalBackupResult result;
  {
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    ASSERT_EQ(LocalBackupSession(ctx, handler_, request, result), 0u);
  }
  const auto entries = FilesOf(result.catalogPath, true);
  const std::pair<const char*, bool> want[] = {
      {"a.txt", false},      {"d", false},           {"d\\b.txt", false}, {"d\\x", false},
      {"d\\x\\y.txt", true}, {"d\\x\\z.txt", false}, {"e", false},        {"e\\c.txt", false}};
  for (const auto& [path, deleted] : want) {
    const std::u16string name = source_(path);
    SCOPED_TRACE(path);
    ASSERT_EQ(entries.count(name), 1u);
    EXPECT_EQ(entries.at(name).deleted, deleted);
  }
}

// The data folder, the catalog and the logs name every file backed up: none of them is open to
// other users, whatever the umask.
TEST_F(LocalBackupTest, DataFolderCatalogAndLogsArePrivate) {
  const mode_t mask = ::umask(022);
  LocalBackupResult result;
  const uint32_t rc = Run(u"Main", &result);
  ::umask(mask);
  ASSERT_EQ(rc, 0u);
  std::string data, catalog, base;
  ASSERT_EQ(platform::EngineToHost(DataFolder(), data), 0u);
  ASSERT_EQ(platform::EngineToHost(result.catalogPath, catalog), 0u);
  ASSERT_EQ(platform::EngineToHost(base_(), base), 0u);
  const auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(catalog), 0600u);
  size_t logs = 0;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    } else {
      logs += e.path().extension() == ".LOG" || e.path().extension() == ".SLG";
      EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_GT(logs, 0u);
}

TEST_F(LocalBackupTest, AFileThatCannotBeReadKeepsItsPreviousEntry) {
  LocalBackupResult first;
  ASSERT_EQ(Run(u"Main", &first), 0u);
  source_.dir().write("a.txt", "alpha, changed while locked");
  reports_.lockName = u"a.txt";
  LocalBackupResult second;
  ASSERT_EQ(Run(u"Main", &second), 0u);
  ASSERT_EQ(reports_.failed.size(), 1u);
  EXPECT_EQ(reports_.failed[0], source_("a.txt"));
  const EntryView a = FilesOf(second.catalogPath)[source_("a.txt")];
  EXPECT_EQ(a.digest, DigestOf("alpha", 1));
  EXPECT_TRUE(a.valid);
  EXPECT_EQ(second.failedFiles, 1u);
}

// A new file the user may not read fails with its own code (5), not the medium's.
TEST_F(LocalBackupTest, AnUnreadableNewFileIsTheSourcesFailureNotTheMediums) {
  reports_.lockName = u"a.txt";
  LocalBackupResult result;
  ASSERT_EQ(Run(u"Main", &result), 0u);
  ASSERT_EQ(reports_.lmeCodes.size(), 1u);
  EXPECT_EQ(reports_.failed[0], source_("a.txt"));
  EXPECT_EQ(reports_.lmeCodes[0], 5u);
  EXPECT_EQ(result.failedFiles, 1u);
}

// A medium inside the folder backed up is never data to protect: it is passed over without a
// report, run after run, and nothing of it enters the catalog.
TEST_F(LocalBackupTest, AMediumInsideTheSourceIsPassedOverQuietly) {
  const LocalBackupRequest request = test::BackupRequestFor(source_(), source_("medium"), u"Main");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LocalBackupResult result;
    CallContext ctx;
    {
      ProgressScope scope(&reports_, &reports_);
      ASSERT_EQ(LocalBackupSession(ctx, handler_, request, result), 0u);
    }
    EXPECT_TRUE(reports_.failed.empty());
    EXPECT_EQ(result.failedFiles, 0u);
    const auto files = FilesOf(result.catalogPath);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.count(source_("a.txt")), 1u);
    EXPECT_EQ(source_.dir().read("medium/Drive_S/a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(source_.dir() / "medium/Drive_S/medium"));
  }
}

TEST_F(LocalBackupTest, AnUnusableMediumFailsAndKeepsThePreviousCatalog) {
  ASSERT_EQ(Run(), 0u);
  const auto before = CatalogNames();
  handler_.capacity = 99;
  handler_.copies = 0;
  EXPECT_EQ(Run(), code::kMediaUnusable);
  EXPECT_EQ(handler_.copies, 0);
  EXPECT_EQ(CatalogNames(), before);
}

// A medium that takes no more bytes cannot take the backup: whether a user's file or the catalog
// copy meets it, the session ends with the medium's own reason (never as a revision that leaves
// the files out, never as a generic medium failure), the host hears that reason, and the data
// folder and the medium keep the previous catalog.
TEST_F(LocalBackupTest, AFullOrReadOnlyMediumEndsTheBackupWithItsReason) {
  ASSERT_EQ(Run(), 0u);
  const auto before = CatalogNames();
  const std::string copyBefore = media_.dir().read("backup.vdb");
  const struct {
    int flag;
    int err;
    uint32_t code;
  } cases[] = {{1, ENOSPC, win::kDiskFull}, {0, ENOSPC, win::kDiskFull}, {1, EROFS, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flag " << c.flag << " errno " << c.err);
    source_.dir().write("a.txt", "alpha, changed " + std::to_string(c.flag + c.err));
    handler_.failFromFlag = c.flag;
    handler_.failWith = c.err;
    reports_.lmeCodes.clear();
    EXPECT_EQ(Run(), c.code);
    platform::faults::Reset();
    handler_.failFromFlag = -1;
    ASSERT_FALSE(reports_.lmeCodes.empty());
    EXPECT_EQ(reports_.lmeCodes[0], c.code);
    EXPECT_EQ(CatalogNames(), before);
    EXPECT_TRUE(media_.dir().read("backup.vdb") == copyBefore) << "the catalog copy changed";
  }
  EXPECT_EQ(Run(), 0u);
}

// A medium folder is made when it is missing, but never the folders above it: a missing parent
// is a disk that is not mounted, and the backup is refused before anything lands there.
TEST_F(LocalBackupTest, OnlyTheMediumFolderItselfIsMade) {
  const auto RunTo = [&](const std::string& folder) {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_(folder));
    LocalBackupResult result;
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    return LocalBackupSession(ctx, handler_, request, result);
  };
  EXPECT_EQ(RunTo("unmounted/usb"), win::kPathNotFound);
  EXPECT_FALSE(fs::exists(media_.host("unmounted")));
  EXPECT_EQ(handler_.copies, 0);
  ASSERT_EQ(RunTo("fresh"), 0u);
  EXPECT_EQ(media_.dir().read("fresh/Drive_S/a.txt"), "alpha");
  EXPECT_EQ(fs::status(media_.host("fresh")).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// One session at a time on a medium: while another holds its lock, a backup, a fetch and a purge
// of the set answer "medium in use" at once, and touch nothing.
TEST_F(LocalBackupTest, ASecondSessionOnAMediumInUseIsRefused) {
  ASSERT_EQ(Run(), 0u);
  const auto before = CatalogNames();
  source_.dir().write("a.txt", "alpha, changed");
  const int held =
      ::open(media_.host(platform::kMediumLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  handler_.copies = 0;
  EXPECT_EQ(Run(), code::kMediumInUse);
  EXPECT_EQ(handler_.copies, 0);
  EXPECT_EQ(CatalogNames(), before);
  {
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    uint32_t count = 0;
    EXPECT_EQ(LocalFetchCatalog(ctx, handler_, media_(), media_(), count), code::kMediumInUse);
    EXPECT_EQ(LocalPurgeSet(ctx, handler_, media_(), media_(), u"Main"), code::kMediumInUse);
  }
  EXPECT_EQ(CatalogNames(), before);
  ::close(held);
  EXPECT_EQ(Run(), 0u);
  EXPECT_EQ(media_.dir().read("Drive_S/a.txt"), "alpha, changed");
}

TEST_F(LocalBackupTest, DescriptorsIncreaseWhenTheClockGoesBack) {
  static uint64_t now = 0x01D0000000000000ull;
  SetSetTimeClock([] { return now; });
  LocalBackupResult first;
  LocalBackupResult second;
  ASSERT_EQ(Run(u"Main", &first), 0u);
  now -= 10'000'000ull * 3600;
  ASSERT_EQ(Run(u"Main", &second), 0u);
  EXPECT_EQ(second.setDescriptor, first.setDescriptor + 1);
  // Within one tick as well.
  EXPECT_EQ(UniqueSetTime(DataFolder()), second.setDescriptor + 1);
}

TEST_F(LocalBackupTest, CleaningKeepsOtherSetsCatalogs) {
  LocalBackupResult other;
  ASSERT_EQ(Run(u"Other", &other), 0u);
  ASSERT_EQ(Run(u"Main"), 0u);
  LocalBackupResult main;
  ASSERT_EQ(Run(u"Main", &main), 0u);
  const auto names = CatalogNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Utf8ToUtf16(names[0]), other.catalogPath.substr(other.catalogPath.rfind(u'\\') + 1));
}

// The medium mounted at another path is another location with a data folder of its own: there the
// medium's catalog copy is the set's history. Another set's copy starts the set.
TEST_F(LocalBackupTest, TheMediumsCopyIsTheHistoryWhereTheDataFolderHasNone) {
  LocalBackupResult first;
  ASSERT_EQ(Run(u"Main", &first), 0u);
  const std::u16string firstFolder = DataFolder();
  source_.dir().write("a.txt", "alpha, changed");
  handler_.copies = 0;
  LocalBackupResult moved;
  ASSERT_EQ(Run(u"Main", &moved, u"M:\\Elsewhere"), 0u);
  EXPECT_NE(DataFolder(), firstFolder);
  EXPECT_EQ(handler_.copies, 1);
  EXPECT_GT(moved.setDescriptor, first.setDescriptor);
  DbIo db;
  CallContext ctx;
  ASSERT_EQ(db.Open(ctx, moved.catalogPath, DbOpenOptions{}), 0u);
  EXPECT_EQ(db.TotalRevisionCount(), 2u);
  (void)db.Close(ctx);
  EXPECT_EQ(CatalogNames().size(), 1u);
  std::string catalogHost;
  ASSERT_EQ(platform::EngineToHost(moved.catalogPath, catalogHost), 0u);
  EXPECT_EQ(media_.dir().read("backup.vdb"), HostRead(catalogHost));

  handler_.copies = 0;
  ASSERT_EQ(Run(u"Other", nullptr, u"M:\\ThirdPlace"), 0u);
  EXPECT_EQ(handler_.copies, 2);
}

TEST(LocalMediaRootTest, DrivePathsAndSharesOnly) {
  const struct {
    const char16_t* root;
    bool accepted;
  } cases[] = {
      {u"E:\\", true},
      {u"e:\\Media", true},
      {u"\\\\srv\\share\\", true},
      {u"\\\\srv\\share\\f", true},
      {u"\\\\srv", false},
      {u"\\\\srv\\share", false},
      {u"folder", false},
      {u"E:folder", false},
      {u"\\\\\\share\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMediaRoot(c.root), c.accepted) << Utf16ToUtf8(c.root);
}

class LocalFetchTest : public LocalBackupTest {
 protected:
  uint32_t Fetch(uint32_t& count) {
    ProgressScope scope(&reports_, &reports_);
    CallContext ctx;
    return LocalFetchCatalog(ctx, handler_, media_(), media_(), count);
  }
};

TEST_F(LocalFetchTest, MissingDamagedAndGoodCopies) {
  uint32_t count = 7;
  EXPECT_EQ(Fetch(count), code::kMediaFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handler_.endReads, 1);
  ASSERT_EQ(reports_.lmeCodes.size(), 1u);
  EXPECT_EQ(reports_.lmeCodes[0], code::kMediaFailed);

  LocalBackupResult made;
  ASSERT_EQ(Run(u"Main", &made), 0u);
  std::string catalogHost;
  ASSERT_EQ(platform::EngineToHost(made.catalogPath, catalogHost), 0u);
  const std::string good = HostRead(catalogHost);

  // A damaged copy never replaces the local catalog, and leaves no temporary file.
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x55;
  media_.dir().write("backup.vdb", damaged);
  EXPECT_NE(Fetch(count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(HostRead(catalogHost), good);
  EXPECT_EQ(CatalogNames().size(), 1u);

  // A good copy lands under its own name.
  fs::remove(catalogHost);
  media_.dir().write("backup.vdb", good);
  ASSERT_EQ(Fetch(count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(HostRead(catalogHost), good);
  EXPECT_EQ(CatalogNames().size(), 1u);
}

// The landing of a fetched copy and the catalog's own name are never written through a link, and
// the catalog lands 0600.
TEST_F(LocalFetchTest, WritesNothingThroughLinks) {
  LocalBackupResult made;
  ASSERT_EQ(Run(u"Main", &made), 0u);
  std::string catalogHost;
  ASSERT_EQ(platform::EngineToHost(made.catalogPath, catalogHost), 0u);
  const std::string good = HostRead(catalogHost);
  fs::remove(catalogHost);
  const fs::path folder = fs::path(catalogHost).parent_path();
  base_.dir().write("outside/landing", "mine");
  base_.dir().write("outside/catalog", "mine too");
  fs::create_symlink(base_.host("outside/landing"), folder / Utf16ToUtf8(kFetchTemporaryName));
  fs::create_symlink(base_.host("outside/catalog"), catalogHost);

  uint32_t count = 0;
  ASSERT_EQ(Fetch(count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(base_.dir().read("outside/landing"), "mine");
  EXPECT_EQ(base_.dir().read("outside/catalog"), "mine too");
  ASSERT_FALSE(fs::is_symlink(catalogHost));
  EXPECT_EQ(HostRead(catalogHost), good);
  EXPECT_EQ(fs::status(catalogHost).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(folder / Utf16ToUtf8(kFetchTemporaryName)));
}

}  // namespace
}  // namespace bueng
