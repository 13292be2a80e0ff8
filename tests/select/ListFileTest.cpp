// The include/exclude list file: exact layout, round trip, damage, atomic saves, and the rule file
// operations of the engine interface.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/Faults.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/IclIo.h"
#include "select/InclExcl.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

using List = RuleSet::List;

// L is mapped to the temporary folder, so rule files are addressed as L:\name.
class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::SetDriveRoot(u"L", tmp_.path().c_str()), 0u); }
  void TearDown() override { (void)platform::SetDriveRoot(u"L", nullptr); }

  // Writes raw bytes as L:\name, sealing them first when asked.
  void WriteRaw(const std::string& name, std::string bytes, bool seal) {
    // Sealing the damaged bytes lets them pass the digest check, so the later format checks are
    // reached.
    if (seal) {
      CallContext ctx;
      ASSERT_EQ(SealBuffer(ctx, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0u);
    }
    tmp_.write(name, bytes);
  }

  test::TempDir tmp_;
};

// Reads a little-endian 16-bit value at byte offset at.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

// An empty selection has this layout. A 14-byte header holds the signature, the version, the
// include count, the exclude count, the exclude offset as a 32-bit value from the file start, and
// the longest rule length with its NUL. The catch-all follows with its NUL (7 bytes), then a
// trailer repeating signature and version, then an MD5 of the first 25 bytes: 14 + 7 + 4 + 16 =
// 41.
TEST_F(ListFileTest, EmptySelectionLayout) {
  RuleSet set;
  set.LoadEmpty();
  CallContext ctx;
  ASSERT_EQ(set.Save(ctx, u"L:\\Varnex.ICL"), 0u);
  const std::string b = tmp_.read("Varnex.ICL");
  ASSERT_EQ(b.size(), 41u);
  EXPECT_EQ(U16(b, 0), 0xACBE);
  EXPECT_EQ(U16(b, 2), 0x0100);
  EXPECT_EQ(U16(b, 4), 0);   // includes
  EXPECT_EQ(U16(b, 6), 1);   // excludes
  EXPECT_EQ(U16(b, 8), 14);  // exclude offset (low half)
  EXPECT_EQ(U16(b, 10), 0);
  EXPECT_EQ(U16(b, 12), 7);  // longest rule
  EXPECT_EQ(b.substr(14, 7), std::string("*:\\*\\*\0", 7));
  EXPECT_EQ(U16(b, 21), 0xACBE);
  EXPECT_EQ(U16(b, 23), 0x0100);
  const Md5Digest md5 = Md5Of(b.data(), 25);
  EXPECT_EQ(b.substr(25), std::string(md5.begin(), md5.end()));
  // The same image in memory: measured first, then written.
  size_t length = 0;
  // A null buffer only measures; the length is then passed back in as the buffer size.
  ASSERT_EQ(set.SaveToBuffer(ctx, nullptr, &length), 0u);
  EXPECT_EQ(length, 41u);
  std::string mem(length, '\0');
  ASSERT_EQ(set.SaveToBuffer(ctx, reinterpret_cast<uint8_t*>(mem.data()), &length), 0u);
  EXPECT_EQ(mem, b);
  // A buffer one byte short is refused with kBufferTooSmall.
  length = 40;
  EXPECT_EQ(set.SaveToBuffer(ctx, reinterpret_cast<uint8_t*>(mem.data()), &length),
            code::kBufferTooSmall);
  // Without a length there is nothing to measure into.
  EXPECT_EQ(set.SaveToBuffer(ctx, nullptr, nullptr), code::kInvalidArgument);
}

TEST_F(ListFileTest, RoundTripKeepsListsAndOneCatchAll) {
  RuleSet set;
  CallContext ctx;
  const std::vector<std::u16string> includes = {u"C:\\Data\\*\\*", u"D:\\Gr\u00fc\u00dfe\\*",
                                                u"*:\\Docs\\*\\*.doc"};
  ASSERT_EQ(set.LoadIncludes(ctx, includes, true), 0u);
  // This exclude is appended after the catch-all; the next line puts the catch-all back at the
  // end.
  set.ReplaceRule(List::kExclude, {}, u"C:\\Data\\Temp\\*\\*");
  set.ReplaceRule(List::kExclude, u"*:\\*\\*", u"*:\\*\\*");  // moved to the end
  ASSERT_EQ(set.Save(ctx, u"L:\\r.ICL"), 0u);
  const std::string b = tmp_.read("r.ICL");
  // "D:\Grüße\*" is 12 UTF-8 bytes and the longest rule with its NUL is "*:\Docs\*\*.doc".
  EXPECT_EQ(U16(b, 12), 17);

  RuleSet back;
  // Load restores both lists as saved, records the path and adds the built-in rows.
  ASSERT_EQ(back.Load(ctx, u"L:\\r.ICL"), 0u);
  EXPECT_EQ(back.Rules(List::kInclude), includes);
  EXPECT_EQ(back.Rules(List::kExclude),
            (std::vector<std::u16string>{u"C:\\Data\\Temp\\*\\*", u"*:\\*\\*"}));
  EXPECT_EQ(back.path(), u"L:\\r.ICL");
  EXPECT_FALSE(back.Rules(List::kBuiltIn).empty());
  EXPECT_TRUE(back.IsIncluded(u"C:\\Data\\x\\", u"y"));
  EXPECT_FALSE(back.IsIncluded(u"C:\\Data\\Temp\\", u"y"));
  // Saving to the stored path rewrites the same bytes (built-ins are never saved).
  ASSERT_EQ(back.Save(ctx), 0u);
  // The rewritten file is identical byte for byte, digest included.
  EXPECT_EQ(tmp_.read("r.ICL"), b);
}

TEST_F(ListFileTest, MissingFileGivesUsableEmptyLists) {
  RuleSet set;
  CallContext ctx;
  // The missing file is reported with its name in text slot 1, but the set is left usable.
  EXPECT_EQ(set.Load(ctx, u"L:\\none.ICL"), code::kNotFound);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"L:\\none.ICL");
  // An empty include list exists, and the exclude list holds only the catch-all.
  EXPECT_TRUE(set.HasList(List::kInclude));
  EXPECT_EQ(set.Rules(List::kExclude), std::vector<std::u16string>{u"*:\\*\\*"});
  EXPECT_EQ(set.path(), u"L:\\none.ICL");
}

// Each damaged copy must fail with the same code through Load, LoadFromBuffer and RuleFileCount,
// and a failed load must keep the rules already in the set.
TEST_F(ListFileTest, DamagedFilesAreRefusedAndLeaveTheSetAsItWas) {
  RuleSet good;
  CallContext ctx;
  ASSERT_EQ(good.LoadIncludes(ctx, {u"C:\\a\\*", u"C:\\b\\*"}, true), 0u);
  ASSERT_EQ(good.Save(ctx, u"L:\\good.ICL"), 0u);
  const std::string b = tmp_.read("good.ICL");

  struct Damage {
    const char* what;
    std::string bytes;
    bool seal;
    uint32_t code;
  };
  std::string wrongSig = b;
  wrongSig[0] = 0x00;
  std::string newer = b;
  newer[2] = 0x01;  // version 0x0101
  std::string tailVersion = b;
  // The trailer version sits 18 bytes from the end, just before the 16-byte digest; its low byte
  // becomes 0x02.
  tailVersion[b.size() - 18] = 0x02;  // trailer version 0x0102
  std::string badSeal = b;
  badSeal[b.size() - 1] ^= 0x55;
  // Dropping 7 bytes without resealing can only fail the digest.
  std::string truncated = b.substr(0, b.size() - 7);
  std::string badOffset = b;
  // The low byte of the exclude offset becomes 127, past the end of this 55-byte file.
  badOffset[8] = 0x7F;  // exclude offset outside the rule area
  std::string noNul = b;
  // Every rule here needs 7 bytes with its NUL, so a limit of 2 finds no terminator.
  noNul[12] = 2;  // longest rule 2: no rule ends within it
  std::string fewer = b;
  // Only three rules are present, so a claim of nine includes runs out of rules.
  fewer[4] = 9;  // nine includes claimed
  // Sealed cases carry a valid digest so the format error itself is seen, while unsealed ones fail
  // the digest first. Thirty bytes cannot hold the 14-byte header, the 4-byte trailer and the
  // 16-byte digest (34 in all).
  const Damage cases[] = {
      {"signature", wrongSig, true, code::kBadFileFormat},
      {"newer version", newer, true, code::kBadFileFormat},
      {"trailer version", tailVersion, true, code::kBadFileFormat},
      {"seal", badSeal, false, code::kDigestMismatch},
      {"truncated", truncated, false, code::kDigestMismatch},
      {"16 bytes", b.substr(0, 16), false, code::kTooShortForDigest},
      {"header and trailer do not fit", b.substr(0, 30), true, code::kBadFileFormat},
      {"exclude offset", badOffset, true, code::kBadFileFormat},
      {"rule without terminator", noNul, true, code::kWrongState},
      {"fewer rules than counted", fewer, true, code::kWrongState},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    WriteRaw("bad.ICL", d.bytes, d.seal);
    RuleSet set;
    ASSERT_EQ(set.LoadIncludes(ctx, {u"C:\\keep\\*"}, true), 0u);
    EXPECT_EQ(set.Load(ctx, u"L:\\bad.ICL"), d.code);
    EXPECT_EQ(set.Rules(List::kInclude), std::vector<std::u16string>{u"C:\\keep\\*"});
    // The buffer load reads the same file bytes and must give the same code and leave the rules
    // untouched.
    EXPECT_EQ(set.LoadFromBuffer(ctx, reinterpret_cast<const uint8_t*>(tmp_.read("bad.ICL").data()),
                                 d.bytes.size()),
              d.code);
    EXPECT_EQ(set.Rules(List::kInclude), std::vector<std::u16string>{u"C:\\keep\\*"});
    uint32_t count = 0;
    EXPECT_EQ(RuleFileCount(ctx, u"L:\\bad.ICL", count), d.code);
  }
}

// The writer must be started once and takes includes before any exclude. It rejects an empty rule
// and a rule of 80000 UTF-8 bytes, beyond the 16-bit longest-rule field. After EndBuffer it
// refuses reads.
TEST_F(ListFileTest, WriterStates) {
  RuleFileIo io;
  CallContext ctx;
  ASSERT_EQ(io.BeginBuffer(ctx, nullptr, 0), 0u);
  EXPECT_EQ(io.BeginBuffer(ctx, nullptr, 0), code::kWrongState);
  EXPECT_EQ(io.WriteInclude(ctx, u""), code::kWrongState);
  EXPECT_EQ(io.WriteInclude(ctx, u"C:\\a\\*"), 0u);
  EXPECT_EQ(io.WriteExclude(ctx, u"C:\\b\\*"), 0u);
  EXPECT_EQ(io.WriteInclude(ctx, u"C:\\c\\*"), code::kWrongState);
  EXPECT_EQ(io.WriteExclude(ctx, std::u16string(40000, u'\u00e9')), code::kInvalidArgument);
  size_t length = 0;
  ASSERT_EQ(io.EndBuffer(ctx, length), 0u);
  // The length is a 14-byte header, two rules of 7 bytes with their NULs and a 20-byte trailer
  // with digest; the writer adds no catch-all of its own.
  EXPECT_EQ(length, 14u + 7 + 7 + 20);
  uint16_t n = 0;
  EXPECT_EQ(io.IncludeCount(ctx, n), code::kWrongState);
  std::u16string rule;
  EXPECT_EQ(io.ReadInclude(ctx, rule), code::kWrongState);
}

TEST_F(ListFileTest, FailedSaveKeepsThePreviousFile) {
  RuleSet set;
  CallContext ctx;
  ASSERT_EQ(set.LoadIncludes(ctx, {u"C:\\old\\*"}, true), 0u);
  set.SetPath(u"L:\\sel.ICL");
  ASSERT_EQ(set.Save(ctx), 0u);
  const std::string before = tmp_.read("sel.ICL");
  set.ReplaceRule(List::kInclude, u"C:\\old\\*", u"C:\\new\\*");
  platform::faults::ScopedReset reset;
  for (const auto op :
       {platform::faults::Op::Open, platform::faults::Op::Write, platform::faults::Op::Rename}) {
    // Makes the first call of this operation fail with ENOSPC; open, write and rename are each
    // tried in turn.
    platform::faults::Arm(op, 1, ENOSPC);
    const uint32_t rc = set.Save(ctx);
    EXPECT_TRUE(rc == 112 || rc == 39) << rc;  // the disk is full
    platform::faults::Reset();
    // The earlier file is untouched, and no temporary file remains beside it.
    EXPECT_EQ(tmp_.read("sel.ICL"), before);
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      EXPECT_EQ(e.path().filename(), "sel.ICL");
    }
  }
  // With the faults cleared, the edited rule saves and reads back.
  ASSERT_EQ(set.Save(ctx), 0u);
  RuleSet back;
  ASSERT_EQ(back.Load(ctx, u"L:\\sel.ICL", true), 0u);
  EXPECT_EQ(back.Rules(List::kInclude), std::vector<std::u16string>{u"C:\\new\\*"});
}

TEST_F(ListFileTest, DeleteRuleFileRemovesTheStoredPath) {
  RuleSet set;
  CallContext ctx;
  set.LoadEmpty();
  set.SetPath(u"L:\\Varnex.BCL");
  ASSERT_EQ(set.Save(ctx), 0u);
  RuleSet express;
  // Load records the path that DeleteRuleFile removes.
  ASSERT_EQ(express.Load(ctx, u"L:\\Varnex.BCL"), 0u);
  ASSERT_EQ(express.DeleteRuleFile(ctx), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "Varnex.BCL"));
  // The second delete finds no file.
  EXPECT_EQ(express.DeleteRuleFile(ctx), code::kNotFound);
}

// The user made the list file read-only: no edit replaces it (access denied, with the file's
// name), although root could write it.
TEST_F(ListFileTest, ReadOnlyListFileIsNotReplaced) {
  CallContext ctx;
  const std::u16string file = u"L:\\Varnex.ICL";
  // The first add creates the file, which is then made read-only.
  ASSERT_EQ(RuleFileAdd(ctx, file, {{0, u"C:\\Data\\*\\*"}}), 0u);
  ::chmod((tmp_ / "Varnex.ICL").c_str(), 0444);
  const std::string before = tmp_.read("Varnex.ICL");
  uint32_t type = 0;
  const uint32_t results[] = {
      RuleFileAdd(ctx, file, {{0, u"C:\\More\\*\\*"}}),
      RuleFileDelete(ctx, file, 0),
      RuleFileReplace(ctx, file, 0, u"C:\\Other\\*\\*", type),
  };
  // Each edit is refused as access denied and names the file in text slot 1.
  for (const uint32_t rc : results) EXPECT_EQ(rc, win::kAccessDenied);
  EXPECT_EQ(std::u16string(ctx.text(1)), file);
  RuleSet set;
  ASSERT_EQ(set.Load(ctx, file), 0u);
  // Loading still works; only writing back is refused.
  EXPECT_EQ(set.Save(ctx), win::kAccessDenied);
  EXPECT_EQ(tmp_.read("Varnex.ICL"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
}

// Two processes adding rules to one list file at once: every add that answered success is in
// the file afterwards (each edit holds the list file's lock from its load to its rename).
TEST_F(ListFileTest, TwoProcessesAddingRulesLoseNothing) {
  const std::u16string file = u"L:\\Varnex.ICL";
  constexpr int kAdds = 20;
  // Adds kAdds distinct rules under the given folder name, each through its own RuleFileAdd call,
  // and counts the calls that failed.
  auto addAll = [&](const char16_t* folder) {
    int failed = 0;
    for (int i = 0; i < kAdds; ++i) {
      CallContext ctx;
      const std::u16string rule =
          u"C:\\" + std::u16string(folder) + u"\\f" + Utf8ToUtf16(std::to_string(i)) + u".txt";
      if (RuleFileAdd(ctx, file, {{0, rule}}) != 0) ++failed;
    }
    return failed;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status and leaves with _exit, so no test teardown runs
  // in it.
  if (child == 0) _exit(addAll(u"Child") == 0 ? 0 : 1);
  EXPECT_EQ(addAll(u"Parent"), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  CallContext ctx;
  uint32_t count = 0;
  ASSERT_EQ(RuleFileCount(ctx, file, count), 0u);
  // 20 from each process plus the catch-all: 41.
  EXPECT_EQ(count, 2u * kAdds + 1);  // and the catch-all
  RuleSet set;
  ASSERT_EQ(set.Load(ctx, file, true), 0u);
  const auto& includes = set.Rules(List::kInclude);
  for (const char16_t* who : {u"Parent", u"Child"}) {
    for (int i = 0; i < kAdds; ++i) {
      const std::u16string rule =
          u"C:\\" + std::u16string(who) + u"\\f" + Utf8ToUtf16(std::to_string(i)) + u".txt";
      EXPECT_NE(std::find(includes.begin(), includes.end(), rule), includes.end())
          << Utf16ToUtf8(rule);
    }
  }
}

TEST_F(ListFileTest, InterfaceRuleOperations) {
  CallContext ctx;
  const std::u16string file = u"L:\\ops.ICL";
  // An add that fails creates no file; one that succeeds creates it with its rules.
  EXPECT_EQ(RuleFileAdd(ctx, file, {{0, u"C:\\ok\\*\\*"}, {0, u"C:\\a\\?"}}), code::kRuleSyntax);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/ops.ICL"));
  std::vector<RuleRecordText> add = {
      {0, u"C:\\Data\\*\\*"}, {1, u"C:\\Data\\Temp\\*\\*"}, {0, u"D:\\x.txt"}};
  // Record type 0 adds an include and type 1 an exclude.
  ASSERT_EQ(RuleFileAdd(ctx, file, add), 0u);
  uint32_t count = 0;
  ASSERT_EQ(RuleFileCount(ctx, file, count), 0u);
  EXPECT_EQ(count, 4u);  // two includes, the exclude and the catch-all
  RuleRecordText r;
  // Indices run over the includes first, then the excludes: 0 C:\Data\*\*, 1 D:\x.txt, 2 the Temp
  // exclude, 3 the catch-all.
  ASSERT_EQ(RuleFileGet(ctx, file, 1, r), 0u);
  EXPECT_EQ(r.type, 0u);
  EXPECT_EQ(r.text, u"D:\\x.txt");
  ASSERT_EQ(RuleFileGet(ctx, file, 2, r), 0u);
  EXPECT_EQ(r.type, 1u);
  EXPECT_EQ(r.text, u"C:\\Data\\Temp\\*\\*");
  ASSERT_EQ(RuleFileGet(ctx, file, 3, r), 0u);
  EXPECT_EQ(r.text, u"*:\\*\\*");
  // The first index past the end is refused, and the bad parameter is named in text slot 1.
  EXPECT_EQ(RuleFileGet(ctx, file, 4, r), code::kInvalidArgument);
  EXPECT_EQ(std::u16string(ctx.text(1)), u"ruleIndex");

  // A syntax error stops with 0x20000FBC and leaves the file as it was.
  const std::string before = tmp_.read("ops.ICL");
  EXPECT_EQ(RuleFileAdd(ctx, file, {{0, u"C:\\a\\*.*"}}), code::kRuleSyntax);
  uint32_t type = 9;
  // "C:x" has no backslash after the colon, so the replace is refused and the file stays byte for
  // byte as before.
  EXPECT_EQ(RuleFileReplace(ctx, file, 0, u"C:x", type), code::kRuleSyntax);
  EXPECT_EQ(tmp_.read("ops.ICL"), before);

  // Replacing keeps the rule's list, whatever the record said.
  ASSERT_EQ(RuleFileReplace(ctx, file, 2, u"C:\\Data\\Cache\\*\\*", type), 0u);
  // The type output reports the list of the replaced rule: exclude (1).
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(RuleFileGet(ctx, file, 2, r), 0u);
  EXPECT_EQ(r.text, u"C:\\Data\\Cache\\*\\*");
  // Index 7 is past the four rules.
  EXPECT_EQ(RuleFileReplace(ctx, file, 7, u"C:\\y", type), code::kInvalidArgument);

  // Deleting index 0 shifts the rest down, so D:\x.txt becomes index 0.
  ASSERT_EQ(RuleFileDelete(ctx, file, 0), 0u);
  ASSERT_EQ(RuleFileCount(ctx, file, count), 0u);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(RuleFileGet(ctx, file, 0, r), 0u);
  EXPECT_EQ(r.text, u"D:\\x.txt");

  bool result = false;
  ASSERT_EQ(RuleFileTestPath(ctx, file, u"D:\\x.txt", result), 0u);
  EXPECT_TRUE(result);
  ASSERT_EQ(RuleFileTestPath(ctx, file, u"D:\\y.txt", result), 0u);
  EXPECT_FALSE(result);
  // Paths are resolved as the walk would reach them.
  ASSERT_EQ(RuleFileTestPath(ctx, file, u"D:\\a\\..\\..\\x.txt", result), 0u);
  EXPECT_TRUE(result);
  // Here ".." undoes x.txt, leaving D:\y.txt, which no rule selects.
  ASSERT_EQ(RuleFileTestPath(ctx, file, u"D:\\x.txt\\..\\y.txt", result), 0u);
  EXPECT_FALSE(result);
  // The folder "D:" without a backslash still names the root of D.
  ASSERT_EQ(RuleFileTestPathInFolder(ctx, file, u"D:", u"x.txt", result), 0u);
  EXPECT_TRUE(result);
  // Drive letters are compared without case.
  ASSERT_EQ(RuleFileTestDrive(ctx, file, u'd', result), 0u);
  EXPECT_TRUE(result);
  // After the delete and the replace, the only rule left that names C is the Cache exclude, and
  // the answer is false.
  ASSERT_EQ(RuleFileTestDrive(ctx, file, u'C', result), 0u);
  EXPECT_FALSE(result);
  // A missing rule file is an error here, unlike for the selection totals.
  EXPECT_EQ(RuleFileTestDrive(ctx, u"L:\\missing.ICL", u'C', result), code::kNotFound);
}

}  // namespace
}  // namespace bueng
