// Every step of the local backup, restore, purge and catalog change, and of the backup round into
// a folder, failed once with EIO and once with ENOSPC: after each failure nothing is lost and no
// half-written file stands under a final name, and the same operation run again succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/ArcScan.h"
#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/Progress.h"
#include "catalog/CatalogBrowse.h"
#include "catalog/DbIo.h"
#include "media/BuiltInMedia.h"
#include "platform/AtomicFile.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "reliability/FaultSweep.h"
#include "restore/RevisionReader.h"
#include "select/InclExcl.h"
#include "session/LocalBackup.h"
#include "session/LocalPurge.h"
#include "session/LocalRestore.h"
#include "session/ModifyCatalog.h"
#include "settings/BuSettings.h"
#include "settings/LastJobProfile.h"
#include "settings/RegistryEmu.h"
#include "support/MappedDrive.h"
#include "support/SetCatalogs.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
using test::SweepOperation;
using test::SweepRun;
using test::Violations;

std::string HostRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Md5Digest Md5OfText(const std::string& bytes) {
  return Md5Of(bytes.data(), bytes.size());
}

// A temporary file of the replacement protocol, never a final name.
bool IsTemporaryName(const fs::path& path) {
  return platform::IsReplacementTemporaryName(path.filename().string());
}

// Replaces the contents of `root` with a copy of `from` (times kept).
void CopyTree(const std::string& from, const std::string& root) {
  for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path to = fs::path(root) / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(to);
    } else {
      fs::copy_file(e.path(), to);
      fs::last_write_time(to, fs::last_write_time(e.path()));
    }
  }
}

// What a catalog says, read with its seal checked.
struct CatalogFacts {
  bool opened = false;
  uint32_t code = 0;
  size_t revisions = 0;
  std::set<std::u16string> paths;                // every entry
  std::map<std::u16string, FileDigest> present;  // files of the newest revision with data
  std::map<std::u16string, FileDigest> kept;     // every file with data, retired ones too
};

CatalogFacts ReadCatalog(const std::u16string& path) {
  CatalogFacts facts;
  DbIo db;
  CallContext ctx;
  facts.code = db.Open(ctx, path, DbOpenOptions{});
  if (facts.code != 0) return facts;
  facts.revisions = db.TotalRevisionCount();
  while (db.NextEntry(ctx) == 0) {
    facts.paths.insert(db.FullPath());
    if (db.IsFolder() || !db.HasValidData()) continue;
    facts.kept[db.FullPath()] = db.Digest();
    if (!db.IsDeleted()) facts.present[db.FullPath()] = db.Digest();
  }
  facts.opened = ctx.GetCode() == code::kCatalogEnd;
  if (!facts.opened) facts.code = ctx.GetCode();
  CallContext closing;
  (void)db.Close(closing);
  return facts;
}

// Reports of failed files.
class Reports final : public NopProgress {
 public:
  uint32_t FailedFile(const char16_t*, const CallContext& ctx, uint32_t) override {
    ++failed;
    if (ctx.GetCode() == 0 || !ctx.module()) ++untraced;
    return 0;
  }
  uint32_t FailedLmeFile(const char16_t*, uint32_t code, uint32_t) override {
    ++failed;
    if (code == 0) ++untraced;
    return 0;
  }
  uint32_t failed = 0;
  uint32_t untraced = 0;
};

// A run fails with its code; with `filesFail` (a restore) a file reported as failed fails it too,
// otherwise such a file is one the operation went on past.
SweepRun Outcome(const CallContext& ctx, uint32_t rc, const Reports& reports,
                 bool filesFail = false) {
  SweepRun run;
  run.code = rc;
  run.reported = reports.failed;
  run.failed = rc != 0 || (filesFail && reports.failed != 0);
  run.traced = rc != 0 ? (ctx.module() != nullptr && ctx.GetCode() == rc) : reports.untraced == 0;
  return run;
}

std::string Text(const std::u16string& s) {
  return Utf16ToUtf8(s);
}

// A set on a local medium made by two real backups: S:\a.txt, S:\d\b.txt, S:\d\e\c.txt and
// S:\gone.txt; between them a.txt changed, new.txt came and gone.txt went.
class LocalSetSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StartFreshSettings(base_());
    source_.dir().write("a.txt", "alpha");
    source_.dir().write("d/b.txt", std::string(3000, 'b'));
    source_.dir().write("d/e/c.txt", "charlie");
    source_.dir().write("gone.txt", "going");
    ASSERT_FALSE(Backup().failed);
    source_.dir().write("a.txt", "alpha, changed");
    source_.dir().write("new.txt", "a new file");
    fs::remove(source_.host("gone.txt"));
  }
  void TearDown() override { test::ClearSettings(); }

  SweepRun Backup() {
    LocalBackupRequest request = test::BackupRequestFor(source_(), media_());
    LocalBackupResult result;
    Reports reports;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalBackupSession(ctx, *media, request, result);
    lastReported_ = reports.failed;
    return Outcome(ctx, rc, reports);
  }

  // Keeps the state to start every run from, and the set's catalog in it.
  void Keep() {
    snapshot_ = std::make_unique<test::TempDir>();
    for (const auto* drive : {&media_, &base_, &target_}) {
      const std::string to = *snapshot_ / std::string(1, static_cast<char>(drive->letter()));
      fs::create_directories(to);
      CopyTree(drive->dir().path(), to);
    }
    previous_ = test::NewestCatalogOf(DataDirectory(), u"Main");
    ASSERT_FALSE(previous_.empty());
    previousBytes_ = HostRead(Host(previous_));
    previousFacts_ = ReadCatalog(previous_);
    ASSERT_TRUE(previousFacts_.opened);
  }
  void Restart() {
    for (const auto* drive : {&media_, &base_, &target_})
      CopyTree(*snapshot_ / std::string(1, static_cast<char>(drive->letter())),
               drive->dir().path());
  }

  static std::string Host(const std::u16string& enginePath) {
    std::string host;
    EXPECT_EQ(platform::EngineToHost(enginePath, host), 0u) << Text(enginePath);
    return host;
  }
  // The medium's copy of a file ("S:\d\b.txt" -> MEDIUM/Drive_S/d/b.txt).
  std::string CopyOf(const std::u16string& path) const {
    std::string rest = Text(path.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return media_.host("Drive_" + std::string(1, static_cast<char>(path[0])) + "/" + rest);
  }
  std::vector<std::u16string> DataCatalogs() const {
    std::vector<std::u16string> out;
    const std::string folder = Host(DataDirectory());
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.path().extension() == ".VDB")
        out.push_back(DataDirectory() + Utf8ToUtf16(e.path().filename().string()));
    return out;
  }

  // Every .VDB of the data folder and the medium's copy open with their seals; every copy on the
  // medium holds bytes that some catalog names for it (or, with `sourceToo`, the file's bytes
  // now), so none is half-written.
  void CheckNoTornFiles(Violations& found, bool sourceToo, bool mediaCatalogMayGo) const {
    std::map<std::u16string, std::vector<Md5Digest>> named;
    std::vector<std::u16string> catalogs = DataCatalogs();
    if (fs::exists(media_.host("backup.vdb")))
      catalogs.push_back(media_(std::string(Utf16ToUtf8(kMediaCatalogName))));
    else if (!mediaCatalogMayGo)
      found.push_back("the medium lost its catalog copy");
    for (const std::u16string& c : catalogs) {
      const CatalogFacts facts = ReadCatalog(c);
      if (!facts.opened) {
        found.push_back("catalog does not open: " + Text(c));
        continue;
      }
      for (const auto& [path, digest] : facts.kept) named[path].push_back(digest.md5);
    }
    const fs::path root = media_.dir().path();
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || IsTemporaryName(e.path())) continue;
      const std::string relative = fs::relative(e.path(), root).string();
      if (relative.rfind("Drive_", 0) != 0) continue;
      std::u16string path = Utf8ToUtf16(relative.substr(6, 1) + ":\\" + relative.substr(8));
      std::replace(path.begin(), path.end(), u'/', u'\\');
      const std::string bytes = HostRead(e.path());
      const Md5Digest md5 = Md5OfText(bytes);
      const auto& digests = named[path];
      // A copy the run did not touch is as the starting state had it.
      const fs::path start = fs::path(*snapshot_ / "M") / relative;
      bool known = std::find(digests.begin(), digests.end(), md5) != digests.end() ||
                   (fs::exists(start) && HostRead(start) == bytes);
      if (!known && sourceToo && path[0] == u'S')
        known = fs::exists(source_.host(relative.substr(8))) &&
                Md5OfText(source_.dir().read(relative.substr(8))) == md5;
      if (!known) found.push_back("a copy that no catalog names: " + relative);
    }
  }

  // The copies the catalog names are on the medium with its digests; `mayDiffer` answers for a
  // copy that is absent or holds other bytes whether that is allowed.
  void CheckCopies(const CatalogFacts& facts, Violations& found, const std::string& which,
                   const std::function<bool(const std::u16string&, bool exists,
                                            const Md5Digest& md5)>& mayDiffer = nullptr) const {
    for (const auto& [path, digest] : facts.present) {
      const std::string copy = CopyOf(path);
      const bool exists = fs::exists(copy);
      const Md5Digest md5 = exists ? Md5OfText(HostRead(copy)) : Md5Digest{};
      if (exists && md5 == digest.md5) continue;
      if (mayDiffer && mayDiffer(path, exists, md5)) continue;
      found.push_back(which + " names a copy that is " + (exists ? "different: " : "missing: ") +
                      Text(path));
    }
  }

  // The set keeps the catalog it had: same name, same bytes, seal intact.
  void CheckPreviousKept(Violations& found) const {
    const std::u16string newest = test::NewestCatalogOf(DataDirectory(), u"Main");
    if (newest != previous_) found.push_back("the newest catalog is now " + Text(newest));
    if (!fs::exists(Host(previous_)) || HostRead(Host(previous_)) != previousBytes_)
      found.push_back("the previous catalog changed");
    else if (!ReadCatalog(previous_).opened)
      found.push_back("the previous catalog does not open");
  }

  // A new catalog of the set that opens, keeps the history and has its copies; the medium's
  // catalog copy is the same file (unless `mediumUntouched`).
  CatalogFacts CheckNewCatalog(Violations& found, bool mediumUntouched = false) const {
    const std::u16string newest = test::NewestCatalogOf(DataDirectory(), u"Main");
    CatalogFacts facts = ReadCatalog(newest);
    if (newest.empty() || newest == previous_) {
      found.push_back("no new catalog");
      return facts;
    }
    if (!facts.opened) {
      found.push_back("the new catalog does not open");
      return facts;
    }
    if (facts.revisions != previousFacts_.revisions + 1)
      found.push_back("the new catalog has " + std::to_string(facts.revisions) + " revisions");
    CheckCopies(facts, found, "the new catalog");
    if (!mediumUntouched && media_.dir().read("backup.vdb") != HostRead(Host(newest)))
      found.push_back("the medium's catalog copy is not the new catalog");
    return facts;
  }

  // The incremental backup's sweep over the given operations of the platform.
  void SweepBackup(std::vector<platform::faults::Op> ops) {
    Keep();
    SweepOperation op;
    op.ops = std::move(ops);
    op.name = "local backup";
    op.reset = [this] { Restart(); };
    op.run = [this] { return Backup(); };
    op.checkFailed = [this](Violations& found) {
      CheckPreviousKept(found);
      CheckNoTornFiles(found, true, false);
      // A copy replaced ahead of the catalog holds the file as it is now.
      CheckCopies(previousFacts_, found, "the previous catalog",
                  [this](const std::u16string& path, bool exists, const Md5Digest& md5) {
                    const std::string rel = Text(path.substr(3));
                    return exists && fs::exists(source_.host(rel)) &&
                           Md5OfText(source_.dir().read(rel)) == md5;
                  });
    };
    op.checkSucceeded = [this](Violations& found) {
      // A file reported as failed may have had its copy replaced before the failure was known (the
      // folder's flush after the rename failed): that copy holds the file as it is now, and the
      // catalog keeps the file's earlier entry, which a restore then reports as not matching.
      CheckNoTornFiles(found, lastReported_ != 0, false);
      const CatalogFacts facts = CheckNewCatalog(found);
      for (const std::u16string& path : previousFacts_.paths)
        if (!facts.paths.count(path)) found.push_back("history lost: " + Text(path));
      // With no file reported as failed, the catalog holds every file as it is now.
      if (lastReported_ != 0) return;
      for (const auto& [rel, bytes] : test::FilesBelow(source_.dir().path())) {
        const auto it = facts.present.find(source_(rel));
        if (it == facts.present.end() || it->second.md5 != Md5OfText(bytes))
          found.push_back("not backed up as it is: " + rel);
      }
    };
    test::Sweep(op);
  }

  test::MappedDrive source_{u'S'};
  test::MappedDrive media_{u'M'};
  test::MappedDrive base_{u'B'};
  test::MappedDrive target_{u'T'};
  std::unique_ptr<test::TempDir> snapshot_;
  std::u16string previous_;
  std::string previousBytes_;
  CatalogFacts previousFacts_;
  uint32_t lastReported_ = 0;
};

// Split in two so that each half stays short in a sanitized build.
TEST_F(LocalSetSweep, IncrementalBackupOpensReadsWrites) {
  SweepBackup(
      {platform::faults::Op::Open, platform::faults::Op::Read, platform::faults::Op::Write});
}

TEST_F(LocalSetSweep, IncrementalBackupRenamesDeletesFlushes) {
  SweepBackup({platform::faults::Op::Rename, platform::faults::Op::Delete,
               platform::faults::Op::Mkdir, platform::faults::Op::Sync});
}

TEST_F(LocalSetSweep, RestoreOverExistingFiles) {
  ASSERT_FALSE(Backup().failed);
  // Two targets exist with other bytes and are replaced; the others are new.
  target_.dir().write("r/Drive_S/a.txt", "a local a");
  target_.dir().write("r/Drive_S/d/b.txt", "a local b");
  Keep();
  const std::map<std::string, std::string> before = test::FilesBelow(target_.host("r"));
  std::map<std::string, std::string> want;
  for (const auto& [rel, bytes] : test::FilesBelow(source_.dir().path()))
    want["Drive_S/" + rel] = bytes;
  uint32_t reported = 0;
  SweepOperation op;
  op.name = "local restore";
  op.reset = [this] { Restart(); };
  op.run = [this, &reported] {
    LocalRestoreRequest request;
    request.mediaRoot = media_();
    request.location = media_();
    request.setName = u"Main";
    request.destination = target_("r");
    request.overwrite = 1;
    Reports reports;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalRestore(ctx, *media, request);
    reported = reports.failed;
    return Outcome(ctx, rc, reports, true);
  };
  // Each target holds its old bytes (or is absent when it was), or is restored whole.
  const auto checkTargets = [&](Violations& found, bool complete) {
    const auto now = test::FilesBelow(target_.host("r"));
    for (const auto& [rel, bytes] : want) {
      const auto it = now.find(rel);
      const auto old = before.find(rel);
      if (it != now.end() && it->second == bytes) continue;
      if (complete) {
        found.push_back("not restored: " + rel);
      } else if (old == before.end() ? it != now.end()
                                     : (it == now.end() || it->second != old->second)) {
        found.push_back("target damaged: " + rel);
      }
    }
    for (const auto& [rel, bytes] : now)
      if (!want.count(rel) && !IsTemporaryName(rel)) found.push_back("a stray file: " + rel);
  };
  op.checkFailed = [&](Violations& found) {
    checkTargets(found, false);
    CheckPreviousKept(found);
    CheckCopies(previousFacts_, found, "the catalog");
  };
  op.checkSucceeded = [&](Violations& found) {
    checkTargets(found, reported == 0);
    CheckPreviousKept(found);
  };
  test::Sweep(op);
}

TEST_F(LocalSetSweep, PurgeOfEntries) {
  ASSERT_FALSE(Backup().failed);
  Keep();
  const std::vector<uint64_t> keys = {PathKey(source_("a.txt")), PathKey(source_("d\\e\\c.txt"))};
  const std::set<std::u16string> purged = {source_("a.txt"), source_("d\\e\\c.txt")};
  SweepOperation op;
  op.name = "local purge";
  op.reset = [this] { Restart(); };
  op.run = [this, &keys] {
    LocalPurgeRequest request;
    request.mediaRoot = media_();
    request.location = media_();
    request.setName = u"Main";
    request.keys = keys;
    LocalPurgeResult result;
    Reports reports;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    return Outcome(ctx, LocalPurge(ctx, *media, request, result), reports);
  };
  op.checkFailed = [&](Violations& found) {
    CheckPreviousKept(found);
    CheckNoTornFiles(found, false, false);
    // Copies of purged entries may already be gone; every other copy stays.
    CheckCopies(previousFacts_, found, "the previous catalog",
                [&](const std::u16string& path, bool exists, const Md5Digest&) {
                  return !exists && purged.count(path);
                });
  };
  op.checkSucceeded = [&](Violations& found) {
    CheckNoTornFiles(found, false, false);
    const CatalogFacts facts = CheckNewCatalog(found);
    for (const std::u16string& path : purged) {
      if (facts.present.count(path)) found.push_back("still in the catalog: " + Text(path));
      if (fs::exists(CopyOf(path))) found.push_back("still on the medium: " + Text(path));
    }
    for (const auto& [path, digest] : previousFacts_.present)
      if (!purged.count(path) && !facts.present.count(path))
        found.push_back("purged beyond the selection: " + Text(path));
  };
  test::Sweep(op);
}

TEST_F(LocalSetSweep, PurgeOfTheSet) {
  ASSERT_FALSE(Backup().failed);
  Keep();
  SweepOperation op;
  op.name = "local set purge";
  op.reset = [this] { Restart(); };
  op.run = [this] {
    Reports reports;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    const auto media = MakeBuiltInMediaHandler();
    const uint32_t rc = LocalPurgeSet(ctx, *media, media_(), media_(), u"Main");
    // A run that failed only after every catalog was gone (its last flush, say) has done the
    // work: the set is no more, which is what the next run finds.
    if (rc == code::kNotFound && test::NewestCatalogOf(DataDirectory(), u"Main").empty()) {
      SweepRun done;
      done.traced = true;
      return done;
    }
    return Outcome(ctx, rc, reports);
  };
  op.checkFailed = [&](Violations& found) {
    // A failure after the catalogs went (the last flush, or a leftover that would not go) leaves
    // no set at all, which the next run reports; before that, the set keeps its catalogs and its
    // copies may be gone already.
    if (test::NewestCatalogOf(DataDirectory(), u"Main").empty()) {
      if (fs::exists(media_.host("backup.vdb"))) found.push_back("the medium keeps its catalog");
      return;
    }
    CheckPreviousKept(found);
    CheckNoTornFiles(found, false, true);
  };
  op.checkSucceeded = [&](Violations& found) {
    if (!test::NewestCatalogOf(DataDirectory(), u"Main").empty())
      found.push_back("a catalog is left");
    if (fs::exists(media_.host("Drive_S")))
      for (const auto& e : fs::recursive_directory_iterator(media_.host("Drive_S")))
        if (e.is_regular_file()) found.push_back("a copy is left: " + e.path().string());
    CheckNoTornFiles(found, false, true);
  };
  test::Sweep(op);
}

// Catalog changes start from a set whose newest catalog was made by a second backup, of the
// changed tree; the data of an added entry is on the medium already, as the host says.
class CatalogChangeSweep : public LocalSetSweep {
 protected:
  void SetUp() override {
    LocalSetSweep::SetUp();
    ASSERT_FALSE(Backup().failed);
    media_.dir().write("Drive_S/n/x.txt", "x marks");
    Keep();
  }
  SuppliedEntry Supplied(const std::string& rel, const std::string& bytes) {
    SuppliedEntry e;
    e.fullPath = source_(rel);
    e.fields.attributes = 0x20;
    e.fields.size = bytes.size();
    e.fields.lastWriteTime = 0x01D0000000000000ull;
    e.fields.md5 = Md5OfText(bytes);
    e.fields.digestReserved = 1;
    e.fields.name = Utf8ToUtf16(rel.substr(rel.rfind('/') + 1));
    return e;
  }
  // Sweeps a change of `mode` with `entries`; `changed` checks the files of the new catalog.
  void SweepChange(CatalogChange mode, const std::vector<SuppliedEntry>& entries,
                   const std::function<void(const CatalogFacts&, Violations&)>& changed) {
    SweepOperation op;
    op.name = mode == CatalogChange::kRemove ? "catalog change (remove)" : "catalog change";
    op.reset = [this] { Restart(); };
    op.run = [&] {
      const ModifyCatalogRequest request = test::CatalogChangeFor(media_(), entries, mode);
      std::u16string path;
      Reports reports;
      CallContext ctx;
      return Outcome(ctx, ModifyCatalog(ctx, request, path), reports);
    };
    op.checkFailed = [&](Violations& found) {
      CheckPreviousKept(found);
      CheckNoTornFiles(found, false, false);
      CheckCopies(previousFacts_, found, "the previous catalog");
    };
    op.checkSucceeded = [&](Violations& found) {
      CheckNoTornFiles(found, false, false);
      changed(CheckNewCatalog(found, true), found);
    };
    test::Sweep(op);
  }
};

TEST_F(CatalogChangeSweep, AddingEntries) {
  const std::vector<SuppliedEntry> entries = {Supplied("n/x.txt", "x marks"),
                                              Supplied("a.txt", "alpha, changed")};
  SweepChange(CatalogChange::kAddOrReplace, entries,
              [&](const CatalogFacts& facts, Violations& found) {
                for (const SuppliedEntry& e : entries) {
                  const auto it = facts.present.find(e.fullPath);
                  if (it == facts.present.end() || it->second.md5 != e.fields.md5)
                    found.push_back("not changed: " + Text(e.fullPath));
                }
              });
}

TEST_F(CatalogChangeSweep, RemovingEntries) {
  const std::vector<SuppliedEntry> entries = {Supplied("a.txt", "alpha, changed"),
                                              Supplied("d/e/c.txt", "")};
  SweepChange(CatalogChange::kRemove, entries, [&](const CatalogFacts& facts, Violations& found) {
    std::set<std::u16string> removed;
    for (const SuppliedEntry& e : entries) removed.insert(e.fullPath);
    for (const auto& path : removed)
      if (facts.paths.count(path)) found.push_back("not removed: " + Text(path));
    for (const auto& [path, digest] : previousFacts_.present)
      if (!removed.count(path) && !facts.present.count(path))
        found.push_back("removed beyond the request: " + Text(path));
  });
}

// Block-level rounds into a data folder: a first round, then a round over a changed tree.
TEST(RoundSweep, BackupRoundIntoAFolder) {
  test::MappedDrive source(u'R');
  test::MappedDrive data(u'U');
  test::TempDir snapshot;
  source.dir().write("a.bin", std::string(5000, 'a') + "tail");
  source.dir().write("d/b.bin", std::string(3000, 'b'));
  source.dir().write("d/gone.bin", "going");
  RuleSet rules;
  {
    CallContext ctx;
    ASSERT_EQ(rules.LoadIncludes(ctx, {u"R:\\*\\*"}, true), 0u);
  }
  BackupRoundOptions options;
  options.dataFolder = data();
  options.setName = u"Home";
  options.drives = {u'R'};
  options.rules = &rules;
  options.key = {1, 2, 3, 4, 5, 6, 7, 8};
  options.workers = 0;
  options.settings.minimumFreeSpaceKb = 0;
  options.settings.digestAhead = false;
  uint64_t time = 133000000000000000ull;
  BackupRoundResult first;
  {
    CallContext ctx;
    options.backupTime = ++time;
    ASSERT_EQ(RunBackupRound(ctx, options, first), 0u) << std::hex << ctx.GetCode();
  }
  source.dir().write("a.bin", std::string(5000, 'a') + "changed tail");
  source.dir().write("new.bin", "a new file");
  fs::remove(source.host("d/gone.bin"));
  CopyTree(data.dir().path(), snapshot.path());
  const std::map<std::string, std::string> before = test::FilesBelow(data.dir().path());

  std::map<std::u16string, std::string> tree;
  for (const auto& [rel, bytes] : test::FilesBelow(source.dir().path())) tree[source(rel)] = bytes;
  BackupRoundResult last;
  // The catalog's revision reassembles and verifies; `expected` given: exactly those files.
  const auto verify = [](const std::u16string& catalog, Violations& found,
                         const std::map<std::u16string, std::string>* expected) {
    struct Collect final : ContentSink {
      std::string bytes;
      uint32_t Put(const uint8_t* p, uint32_t n) override {
        bytes.append(reinterpret_cast<const char*>(p), n);
        return 0;
      }
    };
    std::map<std::u16string, Collect> sinks;
    VerifyOptions vo;
    vo.catalogPath = catalog;
    vo.sinkFor = [&sinks](const DbIo& entry) { return &sinks[entry.FullPath()]; };
    VerifyReport report;
    CallContext ctx;
    if (VerifyRevision(ctx, vo, report) != 0 || report.failures != 0)
      found.push_back("the revision does not verify: " + Text(catalog));
    if (!expected) return;
    std::map<std::u16string, std::string> got;
    for (auto& [path, sink] : sinks) got[path] = sink.bytes;
    if (got != *expected) found.push_back("the revision is not the tree: " + Text(catalog));
  };
  SweepOperation op;
  op.name = "backup round";
  // The revision the next round must start from: the first, unless a failed round got as far as
  // naming its own, whole catalog in the last-job profile (its folder flush failed after that).
  std::u16string startFrom = first.catalogPath;
  op.reset = [&] {
    CopyTree(snapshot.path(), data.dir().path());
    startFrom = first.catalogPath;
  };
  uint32_t reported = 0;
  op.run = [&] {
    Reports reports;
    ProgressScope scope(&reports, &reports);
    CallContext ctx;
    options.backupTime = ++time;
    last = BackupRoundResult{};
    const uint32_t rc = RunBackupRound(ctx, options, last);
    reported = reports.failed;
    return Outcome(ctx, rc, reports);
  };
  op.checkFailed = [&](Violations& found) {
    // Every file that was there is unchanged; a new file under a final name is whole.
    const auto now = test::FilesBelow(data.dir().path());
    std::u16string named;
    if (ProfileReadTextChecked(options.setName.c_str(), kKeyLastBackup, named,
                               data(Utf16ToUtf8(kProfileFileName)).c_str()) != 0)
      found.push_back("the last-job profile does not read");
    const std::u16string namedCatalog = data(Utf16ToUtf8(named) + ".VDB");
    if (namedCatalog != first.catalogPath) {
      // The profile names the failed round's catalog: that revision must be whole.
      startFrom = namedCatalog;
      verify(namedCatalog, found, nullptr);
    }
    for (const auto& [name, bytes] : before) {
      const auto it = now.find(name);
      if (name == Utf16ToUtf8(kProfileFileName) && startFrom != first.catalogPath) continue;
      if (it == now.end() || it->second != bytes) found.push_back("changed or lost: " + name);
    }
    for (const auto& [name, bytes] : now) {
      if (before.count(name) || IsTemporaryName(name)) continue;
      const std::u16string path = data(name);
      if (fs::path(name).extension() == ".VDB") {
        if (!ReadCatalog(path).opened) found.push_back("a torn catalog: " + name);
      } else {
        ArchiveScan scan;
        CallContext ctx;
        if (ScanArchive(ctx, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                        scan) != 0)
          found.push_back("a torn file: " + name);
      }
    }
    verify(first.catalogPath, found, nullptr);
  };
  op.checkSucceeded = [&](Violations& found) {
    if (last.catalogPath.empty() || last.previousCatalogPath != startFrom) {
      found.push_back("the round did not start from the previous catalog");
      return;
    }
    // A file the round went on past keeps its previous entry.
    verify(last.catalogPath, found, reported == 0 ? &tree : nullptr);
  };
  test::Sweep(op);
}

}  // namespace
}  // namespace bueng
