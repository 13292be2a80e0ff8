// Crashes and power loss in the middle of a backup. Each run is made in a child process that is
// killed (SIGKILL) at the k-th write, rename or flush of the platform layer, or by the parent at
// a random moment; with the power-loss journal on, the files are then cut back to what was on
// the device. Afterwards the set must be as a crash may leave it: the newest complete catalog
// opens and its files restore whole, a copy the dead run replaced is refused rather than
// restored as the older version, the next run succeeds and leaves no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/NewArcIo.h"
#include "backup/BackupRound.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "base/Progress.h"
#include "catalog/DbIo.h"
#include "media/BuiltInMedia.h"
#include "platform/AtomicFile.h"
#include "platform/Faults.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "restore/RevisionReader.h"
#include "select/InclExcl.h"
#include "session/LocalBackup.h"
#include "session/LocalRestore.h"
#include "settings/BuSettings.h"
#include "settings/RegistryEmu.h"
#include "support/FailedFiles.h"
#include "support/MappedDrive.h"
#include "support/PowerLoss.h"
#include "support/SetCatalogs.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::faults;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes

std::string ReadHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// "S:\d\b.txt" -> "d/b.txt"
std::string RelativeOf(const std::u16string& enginePath) {
  std::string rel = Utf16ToUtf8(enginePath.substr(3));
  for (char& c : rel)
    if (c == '\\') c = '/';
  return rel;
}

// The temporary files of replacements anywhere below the folder.
std::vector<std::string> Temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (platform::IsReplacementTemporaryName(e.path().filename().string()))
      found.push_back(e.path().string());
  return found;
}

bool Matches(const std::string& bytes, const FileDigest& digest) {
  return bytes.size() == digest.bytes && Md5Of(bytes.data(), bytes.size()) == digest.md5;
}

// The files of a catalog's newest revision and their digests; the catalog must read whole.
std::map<std::string, FileDigest> CatalogFiles(const std::u16string& catalog) {
  std::map<std::string, FileDigest> files;
  DbIo db;
  CallContext ctx;
  EXPECT_EQ(db.Open(ctx, catalog, {}), 0u) << Utf16ToUtf8(catalog) << std::hex << ctx.GetCode();
  if (!db.IsOpen()) return files;
  while (db.NextEntry(ctx) == 0)
    if (!db.IsFolder() && !db.IsDeleted()) files[RelativeOf(db.FullPath())] = db.Digest();
  EXPECT_EQ(ctx.GetCode(), code::kCatalogEnd) << Utf16ToUtf8(catalog);
  CallContext closing;
  (void)db.Close(closing);
  return files;
}

// Where a child process is stopped.
struct KillPoint {
  enum Kind { kWrite, kRename, kSync, kTimer, kNone } kind = kNone;
  uint32_t n = 0;          // the n-th call, or the delay in microseconds for kTimer
  bool powerLoss = false;  // the journal is on and applied afterwards
};

faults::Op OpOf(KillPoint::Kind kind) {
  return kind == KillPoint::kWrite    ? faults::Op::Write
         : kind == KillPoint::kRename ? faults::Op::Rename
                                      : faults::Op::Sync;
}

// How many writes, renames and flushes an undisturbed run makes, and how long it takes.
struct RunCounts {
  uint32_t writes = 0;
  uint32_t renames = 0;
  uint32_t syncs = 0;
  std::chrono::microseconds took{0};
};

// n points spread over 1..total (each once).
std::vector<uint32_t> Spread(uint32_t total, uint32_t n) {
  std::vector<uint32_t> points;
  if (total == 0) return points;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = 1 + static_cast<uint32_t>(uint64_t{i} * (total - 1) / std::max(1u, n - 1));
    if (points.empty() || points.back() != k) points.push_back(k);
  }
  return points;
}

// What the runs of one scenario came to, for the record.
struct Tally {
  int runs = 0;
  int killed = 0;      // ended by the kill before the run was over
  int completed = 0;   // the kill point lay beyond the run
  int followUps = 0;   // next runs that succeeded and verified
  int violations = 0;  // runs after which a check failed
  int filesCut = 0;    // files the power loss cut back
  void Print(const char* scenario) const {
    std::printf(
        "[ crashes  ] %s: %d runs, %d killed, %d completed, %d follow-ups verified, "
        "%d with violations, %d files cut by power loss\n",
        scenario, runs, killed, completed, followUps, violations, filesCut);
  }
};

// One backup scenario: a set made in the parent, then changed; the run that is killed; the
// checks after the kill and after the next run.
class Scenario {
 public:
  virtual ~Scenario() = default;
  // A fresh set, backed up once, and the tree changed since.
  virtual void Prepare() = 0;
  // The run under test; `next` numbers runs after the preparation (1: the killed one).
  virtual uint32_t Run(int next) = 0;
  // Folders the runs write (cut by a power loss, searched for temporaries).
  virtual std::vector<std::string> Written() const = 0;
  virtual void CheckAfterKill() = 0;
  virtual void CheckAfterNextRun() = 0;

  // The counts of an undisturbed run, made in a child.
  RunCounts Count() {
    Prepare();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (auto op : {faults::Op::Write, faults::Op::Rename, faults::Op::Sync})
        faults::StartCounting(op);
      RunCounts counts;
      const uint32_t rc = Run(1);
      counts.writes = faults::Calls(faults::Op::Write);
      counts.renames = faults::Calls(faults::Op::Rename);
      counts.syncs = faults::Calls(faults::Op::Sync);
      (void)!::write(fds[1], &counts, sizeof counts);
      ::_exit(rc == 0 ? 0 : 1);
    }
    ::close(fds[1]);
    RunCounts counts;
    EXPECT_EQ(::read(fds[0], &counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    counts.took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return counts;
  }

  // One run killed at `point`, then the checks, the next run and its checks.
  void Crash(const KillPoint& point, Tally& tally) {
    const int failuresBefore =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    Prepare();
    test::TempDir journalDir;
    const std::string journal = journalDir / "journal";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (point.powerLoss && !faults::TrackUnsynced(journal)) ::_exit(3);
      if (point.kind != KillPoint::kTimer && point.kind != KillPoint::kNone)
        faults::ArmKill(OpOf(point.kind), point.n);
      ::_exit(Run(1) == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    if (point.kind == KillPoint::kTimer) {
      std::this_thread::sleep_for(std::chrono::microseconds(point.n));
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ++tally.runs;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++tally.killed;
    } else {
      // A kill point beyond the run: it must have ended well.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ++tally.completed;
    }
    if (point.powerLoss) {
      for (const std::string& folder : Written()) {
        const int cut = test::ApplyPowerLoss(journal, folder);
        EXPECT_GE(cut, 0);
        tally.filesCut += std::max(cut, 0);
      }
    }
    {
      SCOPED_TRACE("after the kill");
      CheckAfterKill();
    }
    {
      SCOPED_TRACE("the next run");
      const uint32_t rc = Run(2);
      EXPECT_EQ(rc, 0u) << std::hex << rc;
      CheckAfterNextRun();
      for (const std::string& folder : Written())
        for (const std::string& t : Temporaries(folder)) ADD_FAILURE() << "left behind: " << t;
    }
    const int failuresAfter =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (failuresAfter != failuresBefore) {
      ++tally.violations;
    } else {
      ++tally.followUps;
    }
  }

  // Kills at writes spread over the run (and one beyond its last write: the run undisturbed),
  // or at every rename and every flush.
  void KillAt(bool writes, bool powerLoss, uint32_t writePoints, Tally& tally) {
    const RunCounts counts = Count();
    ASSERT_GT(counts.writes, 0u);
    std::printf("[ crashes  ] undisturbed run: %u writes, %u renames, %u flushes, %lld us\n",
                counts.writes, counts.renames, counts.syncs,
                static_cast<long long>(counts.took.count()));
    std::vector<KillPoint> points;
    if (writes) {
      for (uint32_t k : Spread(counts.writes, writePoints))
        points.push_back({KillPoint::kWrite, k, powerLoss});
      points.push_back({KillPoint::kWrite, counts.writes + 1, powerLoss});
    } else {
      for (uint32_t k = 1; k <= counts.renames; ++k)
        points.push_back({KillPoint::kRename, k, powerLoss});
      for (uint32_t k = 1; k <= counts.syncs; ++k)
        points.push_back({KillPoint::kSync, k, powerLoss});
    }
    for (const KillPoint& p : points) {
      SCOPED_TRACE(::testing::Message() << "kill at " << static_cast<int>(p.kind) << " #" << p.n
                                        << (powerLoss ? " with power loss" : ""));
      Crash(p, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Kills at random moments of the run (seeded).
  void KillAtRandom(uint32_t seed, int runs, bool powerLoss, Tally& tally) {
    const RunCounts counts = Count();
    std::mt19937 gen(seed);
    std::uniform_int_distribution<long long> delay(0, std::max<long long>(1, counts.took.count()));
    for (int i = 0; i < runs; ++i) {
      const KillPoint p{KillPoint::kTimer, static_cast<uint32_t>(delay(gen)), powerLoss};
      SCOPED_TRACE(::testing::Message() << "kill after " << p.n << " us");
      Crash(p, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

// ---------------------------------------------------------------------------------------------
// A local backup to a medium folder, incremental over a set made before.

class LocalScenario final : public Scenario {
 public:
  ~LocalScenario() override {
    RegClearAll();
    ResetSettingsState();
  }

  void Prepare() override {
    source_.reset();
    media_.reset();
    base_.reset();
    target_.reset();
    RegClearAll();
    ResetSettingsState();
    source_ = std::make_unique<test::MappedDrive>(u'S');
    media_ = std::make_unique<test::MappedDrive>(u'M');
    base_ = std::make_unique<test::MappedDrive>(u'B');
    target_ = std::make_unique<test::MappedDrive>(u'R');
    CallContext ctx;
    ASSERT_EQ(SetBaseDirectory(ctx, (*base_)().c_str()), 0u);
    const test::TempDir& src = source_->dir();
    src.write("keep.txt", "unchanged all along");
    src.write("changed.txt", RandomBytes(3000, 1));
    src.write("d/same-size.bin", RandomBytes(9000, 2));
    src.write("d/gone.txt", "deleted before the second run");
    src.write("e/f/deep.bin", RandomBytes(2500, 3));
    ASSERT_EQ(Run(0), 0u);
    before_ = test::FilesBelow(src.path());
    src.write("changed.txt", RandomBytes(4100, 11));
    src.write("d/same-size.bin", RandomBytes(9000, 12));
    fs::remove(source_->host("d/gone.txt"));
    src.write("d/new.txt", "a new file");
    src.write("e/new.bin", RandomBytes(6000, 13));
    after_ = test::FilesBelow(src.path());
  }

  uint32_t Run(int) override {
    LocalBackupRequest request = test::BackupRequestFor((*source_)(), (*media_)());
    LocalBackupResult result;
    NopProgress progress;
    ProgressScope scope(&progress, &progress);
    CallContext ctx;
    auto handler = MakeBuiltInMediaHandler();
    return LocalBackupSession(ctx, *handler, request, result);
  }

  std::vector<std::string> Written() const override {
    return {media_->dir().path(), base_->dir().path()};
  }

  void CheckAfterKill() override {
    const std::u16string catalog = test::NewestCatalogOf(DataDirectory(), u"Main");
    ASSERT_FALSE(catalog.empty());
    const auto files = CatalogFiles(catalog);
    ASSERT_FALSE(files.empty());
    // The medium's catalog copy, old or new, is whole.
    if (fs::exists(media_->host("backup.vdb"))) CatalogFiles((*media_)("backup.vdb"));
    // Each copy is the version its entry names, or the newer one the dead run put there; never
    // anything in between.
    std::map<std::string, bool> good;
    for (const auto& [rel, digest] : files) {
      const std::string copy = ReadHost(media_->host("Drive_S/" + rel));
      good[rel] = Matches(copy, digest);
      if (!good[rel]) {
        const auto newer = after_.find(rel);
        EXPECT_TRUE(newer != after_.end() && newer->second == copy) << "torn copy of " << rel;
      }
      const auto older = before_.find(rel);
      const auto newer = after_.find(rel);
      EXPECT_TRUE((older != before_.end() && Matches(older->second, digest)) ||
                  (newer != after_.end() && Matches(newer->second, digest)))
          << "an entry of neither version: " << rel;
    }
    // A restore installs the good copies and refuses the others as not matching.
    test::FailedFiles reports;
    LocalRestoreRequest request;
    request.mediaRoot = (*media_)();
    request.location = (*media_)();
    request.setName = u"Main";
    request.destination = (*target_)("out");
    request.overwrite = 1;
    uint32_t rc = 0;
    {
      ProgressScope scope(&reports, &reports);
      CallContext ctx;
      auto handler = MakeBuiltInMediaHandler();
      rc = LocalRestore(ctx, *handler, request);
    }
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    const Tree restored =
        fs::exists(target_->host("out")) ? test::FilesBelow(target_->host("out/Drive_S")) : Tree{};
    for (const auto& [rel, digest] : files) {
      const auto it = restored.find(rel);
      if (good[rel]) {
        EXPECT_TRUE(it != restored.end() && Matches(it->second, digest)) << "not restored: " << rel;
      } else {
        EXPECT_TRUE(it == restored.end()) << "restored from a copy that does not match: " << rel;
        const auto failed = reports.failed.find((*source_)(rel));
        EXPECT_TRUE(failed != reports.failed.end() && failed->second == code::kDigestMismatch)
            << "not reported as not matching: " << rel;
      }
    }
    EXPECT_EQ(restored.size(),
              static_cast<size_t>(
                  std::count_if(good.begin(), good.end(), [](const auto& g) { return g.second; })));
  }

  void CheckAfterNextRun() override {
    const auto files = CatalogFiles(test::NewestCatalogOf(DataDirectory(), u"Main"));
    EXPECT_EQ(files.size(), after_.size());
    for (const auto& [rel, bytes] : after_) {
      const auto it = files.find(rel);
      ASSERT_TRUE(it != files.end()) << rel;
      EXPECT_TRUE(Matches(bytes, it->second)) << rel;
      EXPECT_EQ(ReadHost(media_->host("Drive_S/" + rel)), bytes) << rel;
    }
    EXPECT_EQ(ReadHost(media_->host("backup.vdb")), ReadHost([&] {
                std::string host;
                EXPECT_EQ(
                    platform::EngineToHost(test::NewestCatalogOf(DataDirectory(), u"Main"), host),
                    0u);
                return host;
              }()));
  }

 private:
  std::unique_ptr<test::MappedDrive> source_, media_, base_, target_;
  Tree before_, after_;
};

// ---------------------------------------------------------------------------------------------
// The compare loop's round into a data folder (archive, catalog, profile), over a set made
// before.

class RoundScenario final : public Scenario {
 public:
  void Prepare() override {
    src_.reset();
    data_.reset();
    src_ = std::make_unique<test::MappedDrive>(u'T');
    data_ = std::make_unique<test::MappedDrive>(u'U');
    CallContext ctx;
    rules_ = std::make_unique<RuleSet>();
    ASSERT_EQ(rules_->LoadIncludes(ctx, {u"T:\\*\\*"}, true), 0u);
    const test::TempDir& src = src_->dir();
    src.write("keep.txt", "unchanged all along");
    src.write("a/changed.bin", RandomBytes(12000, 21));
    src.write("a/b/gone.txt", std::string(3000, 'g'));
    src.write("c/grows.bin", RandomBytes(5000, 22));
    BackupRoundResult first;
    ASSERT_EQ(Round(0, first), 0u);
    baseCatalog_ = first.catalogPath;
    before_ = test::FilesBelow(src.path());
    std::string changed = RandomBytes(12000, 21);
    changed.replace(4000, 100, RandomBytes(100, 23));
    src.write("a/changed.bin", changed);
    fs::remove(src_->host("a/b/gone.txt"));
    src.write("c/grows.bin", RandomBytes(5000, 22) + RandomBytes(3000, 24));
    src.write("c/new.bin", RandomBytes(7000, 25));
    after_ = test::FilesBelow(src.path());
  }

  uint32_t Run(int next) override {
    BackupRoundResult result;
    return Round(next, result);
  }

  std::vector<std::string> Written() const override { return {data_->dir().path()}; }

  void CheckAfterKill() override {
    // The set's newest complete revision is the one the profile names: the earlier one, or the
    // new one when the dead run got as far as naming it. It verifies and restores exactly.
    DbIo previous;
    CallContext ctx;
    bool found = false;
    std::u16string named;
    EXPECT_EQ(OpenPreviousCatalog(ctx, previous, (*data_)(), u"Home", -1, std::nullopt, false, true,
                                  found, &named),
              0u)
        << std::hex << ctx.GetCode();
    EXPECT_TRUE(found);
    CallContext closing;
    (void)previous.Close(closing);
    const std::u16string killedCatalog = SetFileName((*data_)(), kTime + 1, u".VDB");
    ASSERT_TRUE(named == baseCatalog_ || named == killedCatalog) << Utf16ToUtf8(named);
    ExpectRestores(named, named == baseCatalog_ ? before_ : after_);
    for (const auto& e : fs::directory_iterator(data_->dir().path()))
      EXPECT_NE(e.path().extension(), ".BAD") << e.path();
  }

  void CheckAfterNextRun() override {
    ExpectRestores(SetFileName((*data_)(), kTime + 2, u".VDB"), after_);
  }

 private:
  static constexpr uint64_t kTime = 133000000000000000ull;

  uint32_t Round(int next, BackupRoundResult& result) {
    BackupRoundOptions options;
    options.dataFolder = (*data_)();
    options.setName = u"Home";
    options.drives = {u'T'};
    options.rules = rules_.get();
    options.key = {1, 2, 3, 4, 5, 6, 7, 8};
    options.settings.minimumFreeSpaceKb = 0;
    options.backupTime = kTime + static_cast<uint64_t>(next);
    CallContext ctx;
    return RunBackupRound(ctx, options, result);
  }

  // One file's bytes as the verifier hands them over.
  struct Collect final : ContentSink {
    std::string bytes;
    uint32_t Put(const uint8_t* data, uint32_t length) override {
      bytes.append(reinterpret_cast<const char*>(data), length);
      return 0;
    }
  };

  void ExpectRestores(const std::u16string& catalog, const Tree& want) {
    std::map<std::string, Collect> sinks;
    VerifyOptions options;
    options.catalogPath = catalog;
    options.sinkFor = [&sinks](const DbIo& entry) { return &sinks[RelativeOf(entry.FullPath())]; };
    VerifyReport report;
    CallContext ctx;
    EXPECT_EQ(VerifyRevision(ctx, options, report), 0u) << std::hex << ctx.GetCode();
    for (const auto& p : report.problems)
      ADD_FAILURE() << Utf16ToUtf8(p.path) << ": " << std::hex << p.code << " " << p.text;
    Tree got;
    for (auto& [rel, sink] : sinks) got[rel] = std::move(sink.bytes);
    EXPECT_TRUE(got == want) << "the revision of " << Utf16ToUtf8(catalog)
                             << " does not restore the tree it was made of";
  }

  std::unique_ptr<test::MappedDrive> src_, data_;
  std::unique_ptr<RuleSet> rules_;
  std::u16string baseCatalog_;
  Tree before_, after_;
};

// ---------------------------------------------------------------------------------------------

class CrashTest : public ::testing::Test {
 protected:
  void TearDown() override { faults::Reset(); }
};

TEST_F(CrashTest, LocalBackupKilledAtWrites) {
  LocalScenario scenario;
  Tally tally;
  scenario.KillAt(true, false, 20, tally);
  tally.Print("local backup, kills at writes");
  EXPECT_GE(tally.killed, 18);
}

TEST_F(CrashTest, LocalBackupKilledAtRenamesAndFlushes) {
  LocalScenario scenario;
  Tally tally;
  scenario.KillAt(false, false, 0, tally);
  tally.Print("local backup, kills at renames and flushes");
}

TEST_F(CrashTest, LocalBackupKilledAtRandomMoments) {
  LocalScenario scenario;
  Tally tally;
  scenario.KillAtRandom(20240611, 6, false, tally);
  tally.Print("local backup, random kills");
}

TEST_F(CrashTest, LocalBackupLosesPowerAtWrites) {
  LocalScenario scenario;
  Tally tally;
  scenario.KillAt(true, true, 12, tally);
  scenario.KillAtRandom(7, 3, true, tally);
  tally.Print("local backup, power loss at writes and random moments");
  EXPECT_GT(tally.filesCut, 0);
}

TEST_F(CrashTest, LocalBackupLosesPowerAtRenamesAndFlushes) {
  LocalScenario scenario;
  Tally tally;
  scenario.KillAt(false, true, 0, tally);
  tally.Print("local backup, power loss at renames and flushes");
  EXPECT_GT(tally.filesCut, 0);
}

TEST_F(CrashTest, RoundKilledAtWrites) {
  RoundScenario scenario;
  Tally tally;
  scenario.KillAt(true, false, 15, tally);
  tally.Print("backup round, kills at writes");
  EXPECT_GE(tally.killed, 10);
}

TEST_F(CrashTest, RoundKilledAtRenamesAndFlushes) {
  RoundScenario scenario;
  Tally tally;
  scenario.KillAt(false, false, 0, tally);
  tally.Print("backup round, kills at renames and flushes");
}

TEST_F(CrashTest, RoundKilledAtRandomMoments) {
  RoundScenario scenario;
  Tally tally;
  scenario.KillAtRandom(424242, 6, false, tally);
  tally.Print("backup round, random kills");
}

TEST_F(CrashTest, RoundLosesPowerAtWrites) {
  RoundScenario scenario;
  Tally tally;
  scenario.KillAt(true, true, 12, tally);
  scenario.KillAtRandom(99, 3, true, tally);
  tally.Print("backup round, power loss at writes and random moments");
  EXPECT_GT(tally.filesCut, 0);
}

TEST_F(CrashTest, RoundLosesPowerAtRenamesAndFlushes) {
  RoundScenario scenario;
  Tally tally;
  scenario.KillAt(false, true, 0, tally);
  tally.Print("backup round, power loss at renames and flushes");
  EXPECT_GT(tally.filesCut, 0);
}

// The clean-up takes only what a dead replacement left: the exact name pattern, older than the
// run, held open by no one.
TEST(StaleTemporaryTest, OnlyDeadReplacementsAreRemoved) {
  const struct {
    const char* name;
    bool temporary;
  } names[] = {
      {".a.txt.0123456789ab.tmp~", true},
      {".x.0123456789ab.tmp~", true},
      {"..0123456789ab.tmp~", false},  // no target name
      {".a.txt.0123456789AB.tmp~", false},
      {".a.txt.0123456789a.tmp~", false},
      {".a.txt-0123456789ab.tmp~", false},
      {"a.txt.0123456789ab.tmp~", false},
      {".a.txt.0123456789ab.tmp", false},
      {".b.0123456789ab.0123456789ab.tmp~", true},  // a target's name may look like a suffix
  };
  for (const auto& n : names)
    EXPECT_EQ(platform::IsReplacementTemporaryName(n.name), n.temporary) << n.name;

  test::TempDir dir;
  dir.write(".dead.bin.00000000000a.tmp~", "left by a crash");
  dir.write("notes.0123456789ab.tmp~", "a user's file");
  dir.write(".keep.txt.tmp~", "not ours");
  platform::Replacement live;
  ASSERT_EQ(live.Begin(dir / "live.bin", platform::ReplaceMode::kKeepMode), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t now = platform::FileTimeNow();
  // Before the run's start nothing is old enough.
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path(), now - 10'000'000ull * 3600), 0u);
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path(), now), 1u);
  EXPECT_FALSE(fs::exists(dir / ".dead.bin.00000000000a.tmp~"));
  EXPECT_TRUE(fs::exists(live.temporaryPath()));
  EXPECT_TRUE(fs::exists(dir / "notes.0123456789ab.tmp~"));
  EXPECT_TRUE(fs::exists(dir / ".keep.txt.tmp~"));
  live.Abandon();
  EXPECT_EQ(platform::RemoveStaleTemporaries(dir.path() + "/missing", now), 0u);
}

// The journal keeps what was flushed: a file cut back to its last flushed length, a new file
// never flushed to nothing, everything flushed by a flush of the file system.
TEST(PowerLossJournalTest, CutsToTheLastFlushedLength) {
  test::TempDir dir, journalDir;
  dir.write("old.bin", std::string(100, 'o'));
  const std::string journal = journalDir / "journal";
  ASSERT_TRUE(faults::TrackUnsynced(journal));
  const auto append = [](const std::string& path, const std::string& bytes, bool flush) {
    platform::File f;
    ASSERT_EQ(f.OpenHost(path, platform::kGenericWrite, 0, platform::kOpenAlways), 0u);
    ASSERT_EQ(f.Seek(0, platform::SeekFrom::kEnd), 0u);
    size_t written = 0;
    ASSERT_EQ(f.Write(bytes.data(), bytes.size(), written), 0u);
    if (flush) {
      ASSERT_EQ(f.Flush(), 0u);
    }
  };
  append(dir / "old.bin", std::string(50, 'x'), false);      // 100 on the device
  append(dir / "flushed.bin", std::string(70, 'f'), true);   // 70
  append(dir / "flushed.bin", std::string(30, 'g'), false);  // still 70
  append(dir / "new.bin", std::string(40, 'n'), false);      // 0
  faults::StopTracking();
  EXPECT_EQ(test::ApplyPowerLoss(journal, dir.path()), 3);
  EXPECT_EQ(fs::file_size(dir / "old.bin"), 100u);
  EXPECT_EQ(fs::file_size(dir / "flushed.bin"), 70u);
  EXPECT_EQ(fs::file_size(dir / "new.bin"), 0u);

  // A flush of the whole file system makes everything written so far safe.
  const std::string second = journalDir / "second";
  ASSERT_TRUE(faults::TrackUnsynced(second));
  append(dir / "new.bin", std::string(40, 'n'), false);
  ASSERT_EQ(platform::SyncFileSystemOf(dir.path()), 0u);
  append(dir / "later.bin", std::string(10, 'l'), false);
  faults::StopTracking();
  EXPECT_EQ(test::ApplyPowerLoss(second, dir.path()), 1);
  EXPECT_EQ(fs::file_size(dir / "new.bin"), 40u);
  EXPECT_EQ(fs::file_size(dir / "later.bin"), 0u);
}

}  // namespace
}  // namespace bueng
