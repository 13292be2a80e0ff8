// The host's entry record in bytes, and two questions of an entry's history: which revision
// holds its data, and whether it needs a hidden revision.
#include <gtest/gtest.h>

#include "base/EngineCodes.h"
#include "catalog/CatalogEntryRecord.h"
#include "catalog/CatalogTestKit.h"
#include "catalog/EntryHistory.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

TEST(CatalogEntryRecord, EachLayoutWritesOnlyItsFields) {
  CatalogEntryFields f;
  f.attributes = 0x20;
  f.creationTime = 1;
  f.lastAccessTime = 2;
  f.lastWriteTime = 3;
  f.size = 4;
  f.shortName = {'A', '.', 'T', 'X', 'T'};
  f.name = u"a-long-name.txt";
  f.revisionTime = 5;
  f.state = entryrec::kStatePresent;
  f.folderPathLength = 6;
  f.digestReserved = 7;
  f.md5.fill(8);
  f.variablesLength = 9;
  f.setDescriptor = 10;
  for (uint32_t version : {0u, 1u, 2u}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> rec(entryrec::kSizeV2, 0xEE);
    ASSERT_TRUE(FillEntryRecord(rec, version, f));
    // Gaps and the caller's fields are left as the caller gave them.
    for (size_t at : {4u, 574u, 588u, 594u, 596u, 600u, 628u, 634u, 636u, 640u})
      EXPECT_EQ(rec[at], 0xEE) << at;
    EXPECT_EQ(rec[608] == 0xEE, version == 0);
    EXPECT_EQ(rec[632] == 0xEE, version == 0);
    EXPECT_EQ(rec[648] == 0xEE, version < 2);
    CatalogEntryFields back;
    ASSERT_TRUE(ReadEntryRecord(rec, version, back));
    EXPECT_EQ(back.name, f.name);
    EXPECT_EQ(back.size, 4u);
    EXPECT_EQ(back.state, entryrec::kStatePresent);
    EXPECT_EQ(back.folderPathLength, 6);
    EXPECT_EQ(back.md5 == f.md5, version >= 1);
    EXPECT_EQ(back.setDescriptor == 10, version == 2);
  }
  std::vector<uint8_t> shortRecord(entryrec::kSizeV1);
  EXPECT_FALSE(FillEntryRecord(shortRecord, 2, f));
  EXPECT_FALSE(FillEntryRecord(shortRecord, 3, f));
  EXPECT_EQ(EntryRecordSize(1), 648u);
  // A name of 260 units or more is cut to 259 and terminated.
  f.name.assign(300, u'x');
  ASSERT_TRUE(FillEntryRecord(shortRecord, 0, f));
  CatalogEntryFields back;
  ASSERT_TRUE(ReadEntryRecord(shortRecord, 0, back));
  EXPECT_EQ(back.name.size(), 259u);
}

class EntryQuestions : public ::testing::Test {
 protected:
  // Revisions 10, 20, 30; one file per case, written with the given version records (revision
  // indices of the full table) and block records.
  struct FileCase {
    const char* name;
    std::vector<VersionRecord> versions;
    std::vector<De> blocks;
    uint64_t size = 100;
    bool deleted = false;
  };

  void Write(const std::vector<FileCase>& files) {
    CallContext ctx;
    const std::u16string p1 = drive_("1.VDB"), p2 = drive_("2.VDB");
    NewDbIo w1;
    ASSERT_EQ(w1.Create(ctx, test::Args(p1, 10)), 0u);
    ASSERT_EQ(w1.Close(ctx), 0u);
    DbIo prev;
    ASSERT_EQ(prev.Open(ctx, p1, {}), 0u);
    NewDbIo w2;
    ASSERT_EQ(w2.Create(ctx, test::Args(p2, 20, &prev)), 0u);
    ASSERT_EQ(w2.Close(ctx), 0u);
    ASSERT_EQ(prev.Close(ctx), 0u);
    ASSERT_EQ(prev.Open(ctx, p2, {}), 0u);
    NewDbIo w;
    ASSERT_EQ(w.Create(ctx, test::Args(path_, 30, &prev)), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Root(), {}), 0u);
    ASSERT_EQ(w.BeginEntry(ctx, test::Item("dir", 1, true), {}), 0u);
    for (const FileCase& f : files) {
      EntryStart s;
      s.blockCount = static_cast<uint32_t>(f.blocks.size());
      s.versionCount = static_cast<uint32_t>(f.versions.size());
      s.deleted = f.deleted;
      s.changedNow = true;
      ASSERT_EQ(w.BeginEntry(ctx, test::Item(f.name, 2, false, f.size), s), 0u);
      for (const De& b : f.blocks) ASSERT_EQ(w.AddBlock(ctx, b), 0u);
      for (const VersionRecord& v : f.versions) ASSERT_EQ(w.AddVersion(ctx, v), 0u);
    }
    ASSERT_EQ(w.Close(ctx), 0u);
  }

  test::MappedDrive drive_{u'T'};
  std::u16string path_ = drive_("3.VDB");
};

TEST_F(EntryQuestions, FindDataRevision) {
  const VersionRecord k1a{1, 0, 0, 0, 1}, k1b{1, 0, 0, 0, 2}, k2{2, 0, 0, 0, 2}, k4{4, 0, 0, 0, 2},
      k16{16, 0, 0, 0, 1}, k1zero{1, 0, 0, 0, 0};
  struct Expect {
    uint32_t code;
    uint16_t revision;
  };
  const std::vector<FileCase> files = {
      {"kind1", {k4, k1a}, {}},       // kind 4 passed over, kind 1 tells
      {"kind16", {k16}, {}},          // kind 16 tells
      {"pair", {k2, k1b}, {}},        // a closed pair with A = 2: revision 0
      {"pair-a0", {k2, k1zero}, {}},  // a closed pair with A = 0: B and 0x200008F8
      {"open-pair", {k4, k2}, {}},    // an open pair: B and 0x200008F8
      {"none", {}, {}},               // nothing: 0 and 0x200008F8
  };
  const std::vector<Expect> expect = {{0, 1},
                                      {0, 1},
                                      {0, 0},
                                      {code::kNoDataRevision, 2},
                                      {code::kNoDataRevision, 2},
                                      {code::kNoDataRevision, 0}};
  Write(files);
  CallContext ctx;
  DbIo r;
  ASSERT_EQ(r.Open(ctx, path_, {}), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  ASSERT_EQ(r.NextEntry(ctx), 0u);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    ASSERT_EQ(r.NextEntry(ctx), 0u);
    uint16_t rev = 0xAAAA;
    EXPECT_EQ(FindDataRevision(ctx, r, rev), expect[i].code);
    EXPECT_EQ(rev, expect[i].revision);
    // The versions are still there to be read.
    VersionRecord v;
    if (!files[i].versions.empty()) {
      ASSERT_EQ(r.NextVersion(ctx, v), 0u);
      EXPECT_EQ(v, files[i].versions[0]);
    }
  }
}

TEST_F(EntryQuestions, DependsOnHiddenRevisions) {
  const std::vector<FileCase> files = {
      {"old-block", {}, {test::Block(1, 0), test::Block(2, 2)}},        // yes: revision 0 hidden
      {"new-blocks", {}, {test::Block(1, 1), test::Block(2, 0xFFFF)}},  // no
      {"beyond", {}, {test::Block(1, 2, 50)}},               // yes: beyond the chunk limit
      {"deleted", {}, {}, 3, true},                          // yes
      {"data-hidden", {VersionRecord{1, 0, 0, 0, 0}}, {}},   // yes: data in revision 0
      {"data-visible", {VersionRecord{1, 0, 0, 0, 1}}, {}},  // no
      {"untold", {}, {}},                                    // yes: 0x200008F8
  };
  const bool expect[] = {true, false, true, true, true, false, true};
  Write(files);
  CallContext ctx;
  for (bool windowed : {false, true}) {
    SCOPED_TRACE(windowed);
    DbIo r;
    DbOpenOptions o;
    o.chunkLimit = 10;
    ASSERT_EQ(r.Open(ctx, path_, o), 0u);
    if (windowed) r.SetWindow(10);
    ASSERT_EQ(r.NextEntry(ctx), 0u);
    bool depends = true;
    ASSERT_EQ(DependsOnHiddenRevisions(ctx, r, depends), 0u);  // a root: no
    EXPECT_FALSE(depends);
    ASSERT_EQ(r.NextEntry(ctx), 0u);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].name);
      ASSERT_EQ(r.NextEntryRaw(ctx), 0u);
      ASSERT_EQ(DependsOnHiddenRevisions(ctx, r, depends), 0u);
      EXPECT_EQ(depends, windowed && expect[i]);
      EXPECT_EQ(r.IterationState(), 1);
      // The entry stands at its first block record again.
      De b;
      if (!files[i].blocks.empty()) {
        (void)r.NextBlock(ctx, b);
        EXPECT_EQ(b.md5, files[i].blocks[0].md5);
        EXPECT_EQ(DependsOnHiddenRevisions(ctx, r, depends),
                  windowed ? code::kWrongState : 0u);  // no longer at the first block record
      }
    }
  }
}

}  // namespace
}  // namespace bueng
