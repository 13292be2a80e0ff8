// The block index of the previous catalog: built through runs, groups and merges, searched on
// disk or in memory with the same answers, the first record of a digest kept, the group limit,
// and no temporary file left after a reset or any failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "CatalogTestKit.h"
#include "base/ByteCodec.h"
#include "base/DiagnosticReporter.h"
#include "base/EngineCodes.h"
#include "base/Progress.h"
#include "catalog/DbRecords.h"
#include "catalog/SortSrch.h"
#include "platform/Faults.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

using namespace bueng::test;

class CancelAt final : public Progress {
 public:
  explicit CancelAt(size_t n) : stopAt(n) {}
  uint32_t CancelCheck() override { return ++calls >= stopAt ? 1 : 0; }
  uint32_t PhaseChange(uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t Transferring(uint64_t, uint64_t) override { return 0; }
  uint32_t Comparing(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override { return 0; }
  uint32_t FailedLmeFile(const char16_t*, uint32_t, uint32_t) override { return 0; }
  uint32_t Collecting(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t File(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override { return 0; }
  size_t stopAt;
  size_t calls = 0;
};

// Blocks with random digests drawn from `distinct` values, so that some repeat; the archive set
// and chunk number tell them apart.
std::vector<std::vector<De>> Files(size_t files, size_t perFile, uint32_t distinct, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::vector<De>> out(files);
  uint32_t serial = 0;
  for (auto& f : out) {
    for (size_t i = 0; i < perFile; ++i) {
      De b;
      std::mt19937 digest(gen() % distinct);
      for (auto& c : b.md5) c = static_cast<uint8_t>(digest());
      b.size = 2048;
      b.archiveSet = 0;
      b.chunk = ++serial;
      f.push_back(b);
    }
  }
  return out;
}

class SortSrchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetIndex();
    sortsrch::testing::SetGeometry(0, 0);
    sortsrch::testing::SetMemoryLimit(64ull << 20);
  }

  // A catalog of one root with a folder and a file per block list.
  void WriteCatalog(const std::u16string& path, const std::vector<std::vector<De>>& files,
                    uint64_t descriptor = 1, DbIo* previous = nullptr) {
    CallContext ctx;
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, Args(path, descriptor, previous)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, Item("dir", 1, true), {}), 0u);
    for (size_t i = 0; i < files.size(); ++i) {
      EntryStart s;
      s.blockCount = static_cast<uint32_t>(files[i].size());
      ASSERT_EQ(w.BeginEntry(ctx, Item("f" + std::to_string(i), 2, false, 2048 * s.blockCount), s),
                0u);
      for (const De& b : files[i]) ASSERT_EQ(w.AddBlock(ctx, b), 0u);
    }
    ASSERT_EQ(w.Close(ctx), 0u);
  }

  uint32_t Build(const std::vector<std::vector<De>>& files, Progress* progress = nullptr) {
    WriteCatalog(drive_("prev.VDB"), files);
    DbIo db;
    CallContext ctx;
    EXPECT_EQ(db.Open(ctx, drive_("prev.VDB"), {}), 0u);
    return BuildIndex(ctx, drive_("data"), db, progress ? *progress : gNopProgress);
  }

  std::set<std::string> TempFiles() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(drive_.host("data")))
      names.insert(e.path().filename().string());
    return names;
  }

  // Every digest of the files is found with the archive set and chunk of its first record;
  // others are not.
  void ExpectAnswers(const std::vector<std::vector<De>>& files) {
    std::map<std::array<uint8_t, 16>, De> first;
    size_t total = 0;
    for (const auto& f : files)
      for (const De& b : f) {
        first.try_emplace(b.md5, b);
        ++total;
      }
    EXPECT_EQ(IndexRecordCount(), first.size());
    EXPECT_EQ(IndexDuplicates(), total - first.size());
    CallContext ctx;
    for (const auto& [md5, b] : first) {
      De q;
      q.md5 = md5;
      ASSERT_EQ(FindBlock(ctx, q), 0u);
      EXPECT_EQ(q.archiveSet, b.archiveSet);
      EXPECT_EQ(q.chunk, b.chunk);
    }
    for (uint8_t v : {0x00, 0x7F, 0xFF}) {
      De q;
      q.md5.fill(v);
      if (!first.count(q.md5)) {
        EXPECT_EQ(FindBlock(ctx, q), code::kNoSuchItem);
      }
    }
  }

  MappedDrive drive_{u'T'};
  const int made_ = (drive_.dir().mkdir("data"), 0);
};

TEST_F(SortSrchTest, RunsGroupsAndBothSearchesGiveTheSameAnswers) {
  struct Case {
    const char* name;
    uint32_t runRecords, groupRuns;
    size_t files, perFile;
    uint32_t distinct;
  };
  const Case cases[] = {
      {"one full run", 2519, 560, 1, 2519, 1u << 30},
      {"a full run and one record", 2519, 560, 1, 2520, 1u << 30},
      {"many duplicates, one group", 2519, 560, 20, 300, 2000},
      {"second merge pass", 7, 8, 30, 12, 300},
      {"runs of one record", 1, 3, 2, 3, 4},
      {"largest number of groups", 2, 3, 2, 6, 5},
  };
  for (const Case& c : cases) {
    for (const uint64_t memoryLimit : {uint64_t{64} << 20, uint64_t{0}}) {
      SCOPED_TRACE(::testing::Message() << c.name << (memoryLimit ? " in memory" : " on disk"));
      sortsrch::testing::SetGeometry(c.runRecords, c.groupRuns);
      sortsrch::testing::SetMemoryLimit(memoryLimit);
      const auto files = Files(c.files, c.perFile, c.distinct, 11);
      ASSERT_EQ(Build(files), 0u);
      EXPECT_TRUE(IndexReady());
      EXPECT_EQ(IndexInMemory(), memoryLimit != 0);
      EXPECT_EQ(TempFiles(), std::set<std::string>{"Varnex.SRT"});
      ExpectAnswers(files);
      ResetIndex();
      EXPECT_TRUE(TempFiles().empty());
      De q = files[0][0];
      CallContext ctx;
      EXPECT_EQ(FindBlock(ctx, q), code::kNoSuchItem);
    }
  }
}

TEST_F(SortSrchTest, CatalogWithoutBlocksGivesAnEmptyReadyIndex) {
  ASSERT_EQ(Build({{}, {}}), 0u);
  EXPECT_TRUE(IndexReady());
  EXPECT_EQ(IndexRecordCount(), 0u);
  EXPECT_EQ(std::filesystem::file_size(drive_.host("data/Varnex.SRT")), 0u);
  ExpectAnswers({});
}

// Runs of 2 and groups of 3: six runs make two groups; a seventh would need a third group, which
// is the limit.
TEST_F(SortSrchTest, GroupLimitStopsBeforeTheMerge) {
  sortsrch::testing::SetGeometry(2, 3);
  ASSERT_EQ(Build(Files(1, 12, 1u << 30, 3)), 0u);
  ResetIndex();
  EXPECT_EQ(Build(Files(1, 13, 1u << 30, 3)), code::kLimitReached);
  EXPECT_FALSE(IndexReady());
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SortSrchTest, HiddenRevisionsAreNotIndexed) {
  CallContext ctx;
  WriteCatalog(drive_("r1.VDB"), {}, 10);
  DbIo first;
  ASSERT_EQ(first.Open(ctx, drive_("r1.VDB"), {}), 0u);
  De hidden = Files(1, 1, 1u << 30, 1)[0][0];
  De kept = Files(1, 1, 1u << 30, 2)[0][0];
  hidden.archiveSet = 0;
  kept.archiveSet = 1;
  WriteCatalog(drive_("r2.VDB"), {{hidden, kept}}, 20, &first);
  ASSERT_EQ(first.Close(ctx), 0u);
  DbIo db;
  ASSERT_EQ(db.Open(ctx, drive_("r2.VDB"), {}), 0u);
  db.SetWindow(10);
  ASSERT_EQ(BuildIndex(ctx, drive_("data"), db, gNopProgress), 0u);
  EXPECT_EQ(IndexRecordCount(), 1u);
  EXPECT_EQ(FindBlock(ctx, hidden), code::kNoSuchItem);
  ASSERT_EQ(FindBlock(ctx, kept), 0u);
  EXPECT_EQ(kept.archiveSet, 0u);  // rebased to the window
}

// Cancelled while collecting, merging the first pass or the second: nothing stays.
TEST_F(SortSrchTest, CancelLeavesNothing) {
  sortsrch::testing::SetGeometry(3, 2);
  for (size_t n : {1, 3, 5, 6, 7, 8}) {
    SCOPED_TRACE(n);
    CancelAt progress(n);
    const uint32_t rc = Build(Files(2, 3, 1u << 30, 4), &progress);  // 2 runs: one group
    if (n > progress.calls) {
      EXPECT_EQ(rc, 0u);
      ResetIndex();
      continue;
    }
    EXPECT_EQ(rc, code::kCancelled);
    EXPECT_FALSE(IndexReady());
    EXPECT_TRUE(TempFiles().empty());
  }
}

// Every open, read, write, rename and delete of the build fails in turn: each failure leaves no
// index and no temporary file.
TEST_F(SortSrchTest, FaultsLeaveNothing) {
  platform::faults::ScopedReset reset;
  sortsrch::testing::SetGeometry(3, 3);
  const auto files = Files(3, 5, 1u << 30, 6);  // 5 runs: two groups and the second pass
  using platform::faults::Op;
  for (const Op op : {Op::Open, Op::Read, Op::Write, Op::Rename, Op::Delete}) {
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(op) << " #" << n);
      WriteCatalog(drive_("prev.VDB"), files);
      DbIo db;
      CallContext ctx;
      ASSERT_EQ(db.Open(ctx, drive_("prev.VDB"), {}), 0u);
      platform::faults::Arm(op, n, EIO);
      const uint32_t rc = BuildIndex(ctx, drive_("data"), db, gNopProgress);
      platform::faults::Reset();
      if (rc == 0) {
        ExpectAnswers(files);
        ResetIndex();
        EXPECT_TRUE(TempFiles().empty());
        break;
      }
      EXPECT_FALSE(IndexReady());
      EXPECT_TRUE(TempFiles().empty());
      ASSERT_LT(n, 100u);
    }
  }
}

// An index file out of order, or not of the expected size, is refused and reported.
TEST_F(SortSrchTest, DamagedRunsAreRefused) {
  sortsrch::testing::SetGeometry(4, 3);
  std::string runs;
  for (uint8_t v : {9, 7, 5, 3}) {
    De b;
    b.md5.fill(v);
    std::vector<uint8_t> rec;
    ByteWriter w(rec);
    PutDe(w, b);
    runs.append(rec.begin(), rec.end());
  }
  for (const uint64_t memoryLimit : {uint64_t{64} << 20, uint64_t{0}}) {
    sortsrch::testing::SetMemoryLimit(memoryLimit);
    drive_.dir().write("data/Varnex.SR1", runs);
    ResetDiagnosticEvents();
    CallContext ctx;
    EXPECT_EQ(sortsrch::testing::BuildFromRuns(ctx, drive_("data"), 4), code::kTooManyPages);
    EXPECT_EQ(DiagnosticEventCount(), 1u);
    EXPECT_FALSE(IndexReady());
    EXPECT_TRUE(TempFiles().empty());
    // Fewer records in the file than counted.
    drive_.dir().write("data/Varnex.SR1", runs);
    EXPECT_EQ(sortsrch::testing::BuildFromRuns(ctx, drive_("data"), 5), code::kShortRead);
    EXPECT_TRUE(TempFiles().empty());
  }
}

}  // namespace
}  // namespace bueng
