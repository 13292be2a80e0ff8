// Restore lists: the written layout and its mode, the reader, refused lengths, stamping the job id.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/NewRstIo.h"
#include "archive/RstFormat.h"
#include "archive/RstIo.h"
#include "archive/RstioUtils.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "select/InclExcl.h"
#include "support/MappedDrive.h"

namespace bueng {
namespace {

namespace fs = std::filesystem;

// Permissions a written restore list must end up with: read and write for the owner, and no bits
// for group or others.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Each test gets a rule set holding one include and the byte size of its saved image, which every
// record carries as its selection. Each test also gets a list path, Lists\x.RST, on a mapped test
// drive.
class RestoreList : public ::testing::Test {
 protected:
  RestoreList() {
    CallContext ctx;
    EXPECT_EQ(rules_.LoadIncludes(ctx, {u"C:\\Data\\a.txt"}, true), 0u);
    size_t n = 0;
    // A null buffer makes SaveToBuffer only report the needed size in n. The layout checks add
    // this size when they count bytes.
    EXPECT_EQ(rules_.SaveToBuffer(ctx, nullptr, &n), 0u);
    selectionBytes_ = n;
    drive_.dir().mkdir("Lists");
    path_ = drive_("Lists\\x.RST");
  }
  // These arguments are accepted by CreateList, and the refusal test changes one field at a time
  // from them. jobId is left as the placeholder so that StampJobId has something to replace later.
  RestoreListArgs Args(bool overwrite = false) {
    RestoreListArgs a;
    a.path = path_.c_str();
    a.overwrite = overwrite;
    a.jobId = rstfmt::kJobPlaceholder;
    a.connection = true;
    a.token = token_;
    a.redirector = u"relay.example";
    a.port = 443;
    a.machineId = 0x01020304;
    return a;
  }
  // Writes (or replaces) the list with `records` records named "x".
  void Write(int records) {
    CallContext ctx;
    NewRstIo w;
    // Overwrite is on so that Write can be called again in the same test to replace the list, as
    // the stamping test does with Write(0).
    ASSERT_EQ(w.CreateList(ctx, Args(true)), 0u);
    for (int i = 0; i < records; ++i) {
      RestoreListEntry e;
      e.name = u"x";
      e.jobId = rstfmt::kJobPlaceholder;
      e.firstFlag = true;
      // Written as 0x10007, this reads back as 7 in the first test.
      e.restoreType = 0x10007;
      e.value = 0xFFFF;
      ASSERT_EQ(w.AddListEntry(ctx, rules_, e), 0u);
    }
    ASSERT_EQ(w.CloseList(ctx), 0u);
  }
  // The raw file, seal included, as it lies on the host.
  std::string Bytes() const { return drive_.dir().read("Lists/x.RST"); }
  fs::perms Mode() const {
    // Masking with perms::all keeps only the nine rwx bits, so special bits cannot make the
    // comparison with kOwnerOnly fail.
    return fs::status(drive_.host("Lists/x.RST")).permissions() & fs::perms::all;
  }
  // Put resealing by default lets a changed byte get past the digest check and reach the check it
  // targets. reseal=false keeps a broken seal as given.
  void Put(std::string bytes, bool reseal = true) {
    if (reseal) {
      CallContext ctx;
      ASSERT_EQ(SealBuffer(ctx, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0u);
    }
    drive_.dir().write("Lists/x.RST", bytes);
  }

  test::MappedDrive drive_{u'T'};
  RuleSet rules_;
  size_t selectionBytes_ = 0;
  std::u16string path_;
  // The token holds bytes 1 to 16, so the header's last token byte reads back as 16.
  uint8_t token_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(RestoreList, WrittenOwnerOnlyAndReadBack) {
  Write(1);
  // head, header, one record header, the selection, "x" with its zero, end, seal.
  EXPECT_EQ(Bytes().size(), 4 + 82 + 26 + selectionBytes_ + 2 + 8 + 16);
  EXPECT_EQ(Mode(), kOwnerOnly);

  CallContext ctx;
  RstIo r;
  ASSERT_EQ(r.OpenList(ctx, path_.c_str()), 0u);
  const RestoreListHeader& h = r.header();
  EXPECT_EQ(h.version, rstfmt::kVersion);
  EXPECT_EQ(h.jobId, rstfmt::kJobPlaceholder);
  // Args sets only connection among the options, so kFlagConnection is the only flag expected.
  EXPECT_EQ(h.flags, rstfmt::kFlagConnection);
  EXPECT_EQ(h.machineId, 0x01020304u);
  EXPECT_EQ(h.token[15], 16);
  EXPECT_EQ(h.redirector, "relay.example");
  EXPECT_EQ(h.port, 443);
  RestoreListRecord rec;
  bool end = false;
  ASSERT_EQ(r.NextRecord(ctx, rec, end), 0u);
  ASSERT_FALSE(end);
  EXPECT_EQ(rec.name, "x");
  EXPECT_EQ(rec.restoreType, 7);
  EXPECT_EQ(rec.firstFlag, 1);
  EXPECT_EQ(rec.value, 0xFFFF);
  RuleSet back;
  ASSERT_EQ(back.LoadFromBuffer(ctx, rec.selection.data(), rec.selection.size(), true), 0u);
  char16_t rule[300];
  size_t index = 0;
  // Index 0 asks for the first include rule. A count above zero means a rule was copied into the
  // 300-character buffer.
  ASSERT_GT(back.GetRule(RuleSet::List::kInclude, index, rule, 300), 0u);
  EXPECT_EQ(std::u16string(rule), u"C:\\Data\\a.txt");
  // Past the last record, NextRecord returns 0 and sets end rather than reporting an error.
  ASSERT_EQ(r.NextRecord(ctx, rec, end), 0u);
  EXPECT_TRUE(end);
  EXPECT_EQ(r.Close(ctx), 0u);
}

TEST_F(RestoreList, RefusedArgumentsAndLengthsThatDoNotFit) {
  CallContext ctx;
  {
    NewRstIo w;
    RestoreListArgs a = Args();
    // Three refusals follow, each from otherwise valid arguments: a zero job id, no token, and a
    // redirector of 50 characters.
    a.jobId = 0;
    EXPECT_EQ(w.CreateList(ctx, a), code::kInvalidArgument);
    a = Args();
    a.token = nullptr;
    EXPECT_EQ(w.CreateList(ctx, a), code::kInvalidArgument);
    a = Args();
    const std::u16string longName(50, u'r');
    a.redirector = longName.c_str();
    EXPECT_EQ(w.CreateList(ctx, a), code::kInvalidArgument);
  }
  NewRstIo w;
  // overwrite is false here, which is accepted only because no list exists yet.
  ASSERT_EQ(w.CreateList(ctx, Args()), 0u);
  // Nothing under the list's name before it is closed.
  EXPECT_FALSE(fs::exists(drive_.host("Lists/x.RST")));
  RestoreListEntry e;
  e.jobId = rstfmt::kJobPlaceholder;
  // A name of 65535 bytes with its zero fits; one more does not.
  const std::u16string fits(65534, u'n'), tooLong(65535, u'n');
  e.name = fits.c_str();
  // 65534 characters plus the terminator make 65535 bytes, the largest name a record takes.
  EXPECT_EQ(w.AddListEntry(ctx, rules_, e), 0u);
  e.name = tooLong.c_str();
  EXPECT_EQ(w.AddListEntry(ctx, rules_, e), code::kInvalidArgument);
  // A selection whose image passes 65535 bytes.
  RuleSet big;
  std::vector<std::u16string> many;
  // 300 include paths of 246 characters each. The two trailing letters, from i % 26 and i / 26,
  // keep each path distinct.
  for (int i = 0; i < 300; ++i)
    many.push_back(u"C:\\" + std::u16string(240, u'a') + u"\\" +
                   std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                   std::u16string(1, static_cast<char16_t>(u'a' + i / 26)));
  ASSERT_EQ(big.LoadIncludes(ctx, many, true), 0u);
  e.name = u"y";
  // A refused record leaves the writer usable, and CloseList still succeeds afterwards.
  EXPECT_EQ(w.AddListEntry(ctx, big, e), code::kInvalidArgument);
  ASSERT_EQ(w.CloseList(ctx), 0u);
  // Only the record that fitted is in the list.
  RstIo r;
  ASSERT_EQ(r.OpenList(ctx, path_.c_str()), 0u);
  RestoreListRecord rec;
  bool end = false;
  ASSERT_EQ(r.NextRecord(ctx, rec, end), 0u);
  EXPECT_EQ(rec.name.size(), 65534u);
  ASSERT_EQ(r.NextRecord(ctx, rec, end), 0u);
  EXPECT_TRUE(end);
  ASSERT_EQ(r.Close(ctx), 0u);
  // An existing list is not replaced without overwrite.
  EXPECT_EQ(w.CreateList(ctx, Args()), code::kFileExists);
}

TEST_F(RestoreList, StampingFillsPlaceholdersOnce) {
  Write(1);
  CallContext ctx;
  const uint64_t job = 0x1122334455667788;
  // Stamping writes the job id over the placeholder at two fixed offsets: the one in the header
  // and the one in the first record.
  ASSERT_EQ(StampJobId(ctx, path_.c_str(), job), 0u);
  const std::string stamped = Bytes();
  ByteReader r(stamped);
  EXPECT_EQ(r.U64At(rstfmt::kStampHeaderJobId), job);
  EXPECT_EQ(r.U64At(rstfmt::kStampRecordJobId), job);
  // The stamped file still passes its seal check and keeps its mode, so stamping reseals and
  // writes the file back owner-only.
  EXPECT_EQ(
      VerifySealedBuffer(ctx, reinterpret_cast<const uint8_t*>(stamped.data()), stamped.size()),
      0u);
  EXPECT_EQ(Mode(), kOwnerOnly);
  // Already stamped: unchanged.
  ASSERT_EQ(StampJobId(ctx, path_.c_str(), 42), 0u);
  EXPECT_EQ(Bytes(), stamped);
  // An empty path is also answered with 0.
  EXPECT_EQ(StampJobId(ctx, u"", 42), 0u);

  // A list without records: the header only.
  Write(0);
  ASSERT_EQ(StampJobId(ctx, path_.c_str(), job), 0u);
  const std::string headerOnly = Bytes();
  EXPECT_EQ(ByteReader(headerOnly).U64At(rstfmt::kStampHeaderJobId), job);
  // Head, header, end and seal, with no record between them.
  EXPECT_EQ(headerOnly.size(), 4u + 82 + 8 + 16);
  RstIo list;
  EXPECT_EQ(list.OpenList(ctx, path_.c_str()), 0u);
  ASSERT_EQ(list.Close(ctx), 0u);

  // An older list is not stamped.
  std::string old(4 + 28 + 8 + 16, '\0');
  ByteWriter o(old.data(), old.size());
  o.U16(rstfmt::kSignature);
  o.U16(rstfmt::kVersion0101);
  Put(old);
  EXPECT_EQ(StampJobId(ctx, path_.c_str(), job), code::kBadRestoreList);
}

TEST_F(RestoreList, DamagedListsAreRefused) {
  Write(1);
  const std::string good = Bytes();
  // Returns a copy of the good list with one 16-bit value overwritten at the given offset. The
  // copy is not resealed.
  auto with = [&](size_t offset, uint16_t v) {
    std::string b = good;
    ByteWriter(b.data(), b.size(), b.size()).U16At(offset, v);
    return b;
  };
  // Offset of the first record's name: after the record header and the selection image that
  // precedes the name.
  const size_t nameAt = rstfmt::kFirstRecord + rstfmt::kRecordBytes + selectionBytes_;
  struct Case {
    const char* name;
    std::string bytes;
    bool reseal;
    uint32_t open, record;
  } cases[] = {
      {"seal", with(100, 0x4141), false, code::kDigestMismatch, 0},
      {"signature", with(0, 0xDEAC), true, code::kBadRestoreList, 0},
      {"version 0x0202", with(2, 0x0202), true, code::kBadRestoreList, 0},
      {"selection length passes the end", with(rstfmt::kFirstRecord + 14, 0xFFF0), true, 0,
       code::kBadRestoreList},
      {"record signature", with(rstfmt::kFirstRecord, 0x1234), true, 0, code::kBadRestoreList},
      {"name not terminated", with(nameAt, 0x7878), true, 0, code::kBadRestoreList},
      {"too short for a header", good.substr(0, 40), true, code::kBadRestoreList, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.bytes, c.reseal);
    // The same answers from the file and from its bytes in memory.
    const std::string stored = Bytes();
    MemoryByteSource memory(
        std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(fromFile ? "file" : "memory");
      CallContext ctx;
      RstIo r;
      ASSERT_EQ(fromFile ? r.OpenList(ctx, path_.c_str()) : r.Open(ctx, memory), c.open);
      // After a refused open, the reader reports that it is not open, and no record is read.
      if (c.open) {
        EXPECT_FALSE(r.IsOpen());
        continue;
      }
      RestoreListRecord rec;
      bool end = false;
      EXPECT_EQ(r.NextRecord(ctx, rec, end), c.record);
    }
  }
}

}  // namespace
}  // namespace bueng
