// The history of one entry as its version records tell it, written the way backups write them:
// what each revision shows, the whole record list, and the revision steps of the cursor.
#include <gtest/gtest.h>

#include "base/EngineCodes.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/EntryHistory.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

constexpr uint64_t kTime = 132000000000000000ull;

// One file of the catalog: its newest record and its version records, newest first.
struct FileCase {
  const char* name;
  uint64_t size;  // the newest state's size (a deleted file's field: the revision that missed it)
  bool deleted;
  std::vector<VersionRecord> versions;
  // Per revision 0..3: the size the revision shows, or -1 when the revision does not hold it.
  std::array<int64_t, 4> at;
  std::vector<uint32_t> steps;  // the revisions the cursor steps through, newest first
};

VersionRecord Superseded(uint64_t size, uint16_t revision) {
  return {dbfmt::kKindSuperseded, 0x20, kTime, size, revision};
}

// Revisions 0..3 (descriptors 10..40): written at 0 and changed at 2; begun at 2; missing from 1
// and back at 3; missing from 2 on.
const std::vector<FileCase> kCases = {
    {"changed", 7, false, {Superseded(5, 2)}, {5, 5, 7, 7}, {3, 2, 1, 0}},
    {"late", 7, false, {{dbfmt::kKindNew, 0x20, kTime, 7, 2}}, {-1, -1, 7, 7}, {3, 2}},
    {"back",
     7,
     false,
     {{dbfmt::kKindPresentAgain, 0, 2, 0, 3},
      {dbfmt::kKindLastState, 0, 1, 1, 3},
      Superseded(5, 1)},
     {5, -1, -1, 7},
     {3, 0}},
    {"deleted", 2, true, {Superseded(5, 2)}, {5, 5, -1, -1}, {1, 0}},
};

class EntryHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    std::u16string previous;
    for (uint64_t d = 10; d <= 30; d += 10) {
      const std::u16string path = drive_(std::to_string(d) + ".VDB");
      DbIo prev;
      if (!previous.empty()) {
        ASSERT_EQ(prev.Open(ctx, previous, {}), 0u);
      }
      NewDbIo w;
      ASSERT_EQ(w.Create(ctx, test::Args(path, d, previous.empty() ? nullptr : &prev)), 0u);
      ASSERT_EQ(w.Close(ctx), 0u);
      if (prev.IsOpen()) {
        ASSERT_EQ(prev.Close(ctx), 0u);
      }
      previous = path;
    }
    DbIo prev;
    ASSERT_EQ(prev.Open(ctx, previous, {}), 0u);
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, test::Args(path_, 40, &prev)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Item("dir", 1, true), {}), 0u);
    for (const FileCase& f : kCases) {
      const FileDigest digest{{}, f.deleted ? 5u : f.size, 0};
      EntryStart s;
      s.blockCount = 1;
      s.versionCount = static_cast<uint32_t>(f.versions.size());
      s.digest = &digest;
      s.deleted = f.deleted;
      ASSERT_EQ(w.BeginEntry(ctx, test::Item(f.name, 2, false, f.size, kTime), s), 0u);
      ASSERT_EQ(w.AddBlock(ctx, test::Block(1, 0)), 0u);
      for (const VersionRecord& v : f.versions) ASSERT_EQ(w.AddVersion(ctx, v), 0u);
    }
    ASSERT_EQ(w.Close(ctx), 0u);
    ASSERT_EQ(prev.Close(ctx), 0u);
  }

  // Opens the catalog (with revision 0 hidden when `window`) and stands at the files' folder.
  void Open(DbIo& db, bool window = false) {
    CallContext ctx;
    ASSERT_EQ(db.Open(ctx, path_, {}), 0u);
    if (window) db.SetWindow(10);
    ASSERT_EQ(db.NextEntry(ctx), 0u);
    ASSERT_EQ(db.NextEntry(ctx), 0u);
  }

  test::MappedDrive drive_{u'T'};
  std::u16string path_ = drive_("40.VDB");
};

TEST_F(EntryHistoryTest, WhatEachRevisionShows) {
  CallContext ctx;
  for (int cutoff = -1; cutoff <= 3; ++cutoff) {
    DbIo db;
    Open(db);
    for (const FileCase& f : kCases) {
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(cutoff));
      ASSERT_EQ(db.NextEntry(ctx), 0u);
      EntryHistory h;
      ASSERT_EQ(ReadEntryHistory(ctx, db, cutoff, h), 0u);
      if (cutoff < 0) {
        EXPECT_TRUE(h.versions.empty());  // before the first backup nothing is selected
        continue;
      }
      const int64_t shown = f.at[static_cast<size_t>(cutoff)];
      EXPECT_EQ(h.presentAtCutoff, shown >= 0);
      if (shown >= 0) {
        EXPECT_EQ(h.size, static_cast<uint64_t>(shown));
      }
      // Nothing changed after the newest revision; a file missing at the newest is not held.
      if (cutoff == 3) {
        EXPECT_TRUE(h.newestAtCutoff);
      }
      EXPECT_EQ(h.firstRevision, f.name == std::string("late") ? 2 : 0);
    }
  }
}

TEST_F(EntryHistoryTest, WholeHistoryAndRevisionSteps) {
  CallContext ctx;
  DbIo db;
  Open(db);
  for (const FileCase& f : kCases) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(db.NextEntry(ctx), 0u);
    std::vector<VersionRecord> records;
    ASSERT_EQ(ReadWholeHistory(ctx, db, records), 0u);
    EXPECT_EQ(records, f.versions);
    RevisionSteps steps;
    std::vector<uint32_t> revisions;
    RevisionStep step;
    uint32_t rc = steps.First(ctx, db, step);
    while (rc == 0) {
      revisions.push_back(step.revision);
      rc = steps.Next(ctx, db, step);
    }
    EXPECT_EQ(rc, code::kNoMoreVersions);
    EXPECT_EQ(revisions, f.steps);
  }
}

TEST_F(EntryHistoryTest, PurgedRevisionLeavesTheRestOfTheHistory) {
  // Revision 0 purged from the set: the window hides it and the others move down by one.
  CallContext ctx;
  DbIo db;
  Open(db, true);
  ASSERT_EQ(db.NextEntry(ctx), 0u);
  EntryHistory h;
  ASSERT_EQ(ReadEntryHistory(ctx, db, 0, h), 0u);
  EXPECT_TRUE(h.presentAtCutoff);
  EXPECT_EQ(h.size, 5u);
  const std::vector<EntryVersion> versions = {{0x20, kTime, 7, 1}, {0x20, kTime, 5, 0}};
  ASSERT_EQ(db.RestartEntryRecords(ctx), 0u);
  ASSERT_EQ(ReadEntryHistory(ctx, db, 2, h), 0u);
  EXPECT_EQ(h.size, 7u);
  EXPECT_EQ(h.versions, versions);
}

}  // namespace
}  // namespace bueng
