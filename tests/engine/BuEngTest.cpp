// In-process tests of the interface object: the table, the argument checks that record texts,
// the engine lock, the catch-all, and the operations whose work exists.
#include "engine/BuEng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "engine/BuEngImp.h"
#include "engine/EngineLock.h"
#include "platform/WinError.h"
#include "settings/EngineOptions.h"
#include "support/MappedDrive.h"

namespace bueng::engine {
namespace {

using Ops = BuEngInterfaceVtbl;

// Every test that goes through Table() passes this same object back as each slot's first argument,
// the way a host calls the interface.
BuEngInterface* Engine() {
  return Interface();
}
// Hands back the slot table by reference, so a case can name the slot it calls, e.g.
// Table().SetQuotaCheck(Engine(), 1).
const Ops& Table() {
  return *Engine()->vtbl;
}

// Index 1 is the first text an argument check records; the rule cases below compare it with
// strings such as u"pAmount=NULL".
std::u16string Text(const CallContext& ctx) {
  return ctx.text(1);
}

// A path of n units, terminated.
std::u16string PathOf(size_t n) {
  std::u16string p = u"C:\\";
  p.resize(n, u'a');
  return p;
}

// The options are reset before and after every test, so a value stored by one setter case cannot
// satisfy a later check; RejectedValuesLeaveTheStoredOnes relies on this when it expects an empty
// CslFilePath.
class BuEngTest : public ::testing::Test {
 protected:
  void SetUp() override { options::ResetOptions(); }
  void TearDown() override { options::ResetOptions(); }
};

TEST_F(BuEngTest, EverySlotIsFilled) {
  // The table is read as BUENG_OPERATION_COUNT consecutive pointers, so the check holds only while
  // the struct is a plain run of pointer-sized slots.
  const auto* slots = reinterpret_cast<void* const*>(&Table());
  for (int i = 0; i < BUENG_OPERATION_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST_F(BuEngTest, PathLimitIs259UnitsAndReadsAtMost260) {
  // 259 units is the longest accepted path and 260 the first refused; a null pointer is refused
  // while an empty string passes.
  EXPECT_TRUE(IsUsablePath(PathOf(259).c_str()));
  EXPECT_FALSE(IsUsablePath(PathOf(260).c_str()));
  EXPECT_FALSE(IsUsablePath(nullptr));
  EXPECT_TRUE(IsUsablePath(u""));
  // A buffer of exactly 260 units without a terminator: the check must stop inside it.
  auto unterminated = std::make_unique<char16_t[]>(260);
  std::fill(unterminated.get(), unterminated.get() + 260, u'x');
  // The array has no unit 260, so the check has to give its answer from the 260 units it may read
  // instead of searching further for a terminator.
  EXPECT_FALSE(IsUsablePath(unterminated.get()));
}

TEST_F(BuEngTest, ServerMarkerIgnoresCase) {
  // The marker is three backslashes followed by the name in any case; a trailing backslash, only
  // two leading backslashes or a null pointer each fail.
  EXPECT_TRUE(IsServerMarker(u"\\\\\\Varnex"));
  EXPECT_TRUE(IsServerMarker(u"\\\\\\VARNEX"));
  EXPECT_FALSE(IsServerMarker(u"\\\\\\Varnex\\"));
  EXPECT_FALSE(IsServerMarker(u"\\\\Varnex"));
  EXPECT_FALSE(IsServerMarker(nullptr));
}

// The rule operations record 0x20000069 with the documented first texts, in the documented order.
TEST_F(BuEngTest, RuleOperationChecksRecordTheirTexts) {
  const std::u16string ok = u"C:\\rules.icl";
  const std::u16string tooLong = PathOf(260);
  BuEngRuleRecord rule{};
  uint32_t amount = 7;
  // Each case pairs one call with the text its check must record; where two arguments are bad the
  // case order fixes which check runs first, e.g. a null amount is reported before a 260-unit
  // path, and null rules before a count of 0x8000.
  struct Case {
    const char* name;
    std::function<uint32_t(CallContext&)> call;
    std::u16string text;
  } cases[] = {
      {"count: null path", [&](CallContext& c) { return imp::GetRuleCount(c, nullptr, &amount); },
       u"iclFileName=NULL"},
      {"count: null path and amount",
       [&](CallContext& c) { return imp::GetRuleCount(c, nullptr, nullptr); }, u"iclFileName=NULL"},
      {"count: null amount before a long path",
       [&](CallContext& c) { return imp::GetRuleCount(c, tooLong.c_str(), nullptr); },
       u"pAmount=NULL"},
      {"count: long path",
       [&](CallContext& c) { return imp::GetRuleCount(c, tooLong.c_str(), &amount); },
       u"iclFileName too long"},
      {"add: null path", [&](CallContext& c) { return imp::AddRules(c, nullptr, &rule, 1); },
       u"iclFileName=NULL"},
      {"add: long path before null rules",
       [&](CallContext& c) { return imp::AddRules(c, tooLong.c_str(), nullptr, 1); },
       u"iclFileName too long"},
      {"add: null rules before a large count",
       [&](CallContext& c) { return imp::AddRules(c, ok.c_str(), nullptr, 0x8000); },
       u"pRuleDataArray=NULL"},
      {"add: count 0x8000",
       [&](CallContext& c) { return imp::AddRules(c, ok.c_str(), &rule, 0x8000); },
       u"BAddRule count is too large"},
      {"get: negative index",
       [&](CallContext& c) { return imp::GetRule(c, ok.c_str(), -1, &rule); }, u"ruleIndex"},
      {"delete: negative index", [&](CallContext& c) { return imp::DeleteRule(c, ok.c_str(), -1); },
       u"ruleIndex"},
      {"replace: null record",
       [&](CallContext& c) { return imp::ReplaceRule(c, ok.c_str(), 0, nullptr); },
       u"pRuleData=NULL"},
  };
  // Every case gets a fresh CallContext, so the code, module and text checked come only from that
  // call; the returned value and the recorded code must both be kInvalidArgument and the module
  // BuEngImp.
  for (const auto& tc : cases) {
    CallContext ctx;
    EXPECT_EQ(tc.call(ctx), code::kInvalidArgument) << tc.name;
    EXPECT_EQ(ctx.GetCode(), code::kInvalidArgument) << tc.name;
    EXPECT_STREQ(ctx.module(), "BuEngImp") << tc.name;
    EXPECT_EQ(Text(ctx), tc.text) << tc.name;
  }
}

// Each argument sits exactly at its limit, 259 units, 0x7FFF rules and index 0, and must get past
// the argument checks; only kInvalidArgument is excluded, since the list file need not exist and
// the call may fail in another way.
TEST_F(BuEngTest, RuleChecksPassAtTheirLimits) {
  BuEngRuleRecord rule{};
  uint32_t amount = 7;
  const std::u16string longest = PathOf(259);
  CallContext ctx;
  EXPECT_NE(imp::GetRuleCount(ctx, longest.c_str(), &amount), code::kInvalidArgument);
  EXPECT_EQ(amount, 0u);  // the count starts at 0
  // 0x7FFF zeroed records, one below the 0x8000 that the add check refuses.
  std::vector<BuEngRuleRecord> rules(0x7FFF);
  EXPECT_NE(imp::AddRules(ctx, longest.c_str(), rules.data(), 0x7FFF), code::kInvalidArgument);
  EXPECT_NE(imp::GetRule(ctx, longest.c_str(), 0, &rule), code::kInvalidArgument);
}

TEST_F(BuEngTest, CatchAllTurnsExceptionsIntoCodes) {
  // A bad_alloc becomes kOutOfMemory and any other exception kInternalError, with the lock taken
  // or not.
  EXPECT_EQ(RunOperation(Locking::kTake, [](CallContext&) -> uint32_t { throw std::bad_alloc(); }),
            code::kOutOfMemory);
  EXPECT_EQ(RunOperation(Locking::kNone,
                         [](CallContext&) -> uint32_t { throw std::runtime_error("boom"); }),
            code::kInternalError);
  EXPECT_EQ(RunOperation(Locking::kTake, [](CallContext& ctx) { return ctx.SetError("T", 1, 3); }),
            code::kPathNotFound);  // Windows code 3 reaches the host normalised
  // The lock is released after a throw: another thread can take it.
  auto other = std::async(std::launch::async, [] {
    // Constructing an EngineLock waits until the engine lock is free, so if a throwing call had
    // left it held, the task would never finish and other.get() would hang.
    EngineLock lock;
    return true;
  });
  EXPECT_TRUE(other.get());
}

// Operations that only store a value run without the engine lock; the others wait for it.
TEST_F(BuEngTest, LockTableOfTheOperations) {
  // A valid header, tag plus the record's own size, so this call is not refused as a foreign
  // record.
  BuEngSessionStatistics stats{};
  stats.tag = BUENG_SESSION_STATISTICS_TAG;
  stats.size = sizeof stats;
  uint32_t needed = 0;
  BuEngSelectionTotals totals{};
  uint32_t flag = 0;
  struct Case {
    const char* name;
    bool locked;
    std::function<uint32_t()> call;
  } cases[] = {
      {"SetTransferLimit", false, [] { return Table().SetTransferLimit(Engine(), 1); }},
      {"SetEncryptedFileHandling", false,
       [] { return Table().SetEncryptedFileHandling(Engine(), 1, 0); }},
      {"SetLocalMediaHandler", false,
       [] { return Table().SetLocalMediaHandler(Engine(), nullptr); }},
      {"SetThrottlePercent", false, [] { return Table().SetThrottlePercent(Engine(), 5); }},
      {"SetReturnFileOption", false, [] { return Table().SetReturnFileOption(Engine(), 1); }},
      {"SetQuotaCheck", false, [] { return Table().SetQuotaCheck(Engine(), 1); }},
      {"SetStopWhenUnchanged", false, [] { return Table().SetStopWhenUnchanged(Engine(), 1); }},
      {"SetMinimumFreeSpace", false, [] { return Table().SetMinimumFreeSpace(Engine(), 5); }},
      {"SetSessionDataLimit", false, [] { return Table().SetSessionDataLimit(Engine(), 5); }},
      {"GetLastSessionStatistics", true,
       [&] { return Table().GetLastSessionStatistics(Engine(), &stats); }},
      {"GetErrorText", true,
       [&] { return Table().GetErrorText(Engine(), 0, nullptr, 0, &needed); }},
      {"GetSelectionTotals", true,
       [&] { return Table().GetSelectionTotals(Engine(), u"C:\\a.icl", &totals, nullptr, &flag); }},
      {"SetCslFilePath", true, [] { return Table().SetCslFilePath(Engine(), u"C:\\lib.csl"); }},
      {"SetAlternateRoot", true,
       [] { return Table().SetAlternateRoot(Engine(), u'D', u"E:\\alt"); }},
  };
  for (const auto& tc : cases) {
    // The test thread holds the recursive engine mutex while the call runs on another thread; for
    // cases that do not need the lock it stays held until the unique_lock is destroyed at the end
    // of the iteration.
    std::unique_lock<std::recursive_mutex> held(EngineMutex());
    auto result = std::async(std::launch::async, tc.call);
    // A locked operation counts as waiting if it has not finished 50 ms after it was started; the
    // lock is then released so the call can finish.
    if (tc.locked) {
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
          << tc.name << " ran while the engine lock was held";
      held.unlock();
    } else {
      // An operation that only stores a value must finish while the lock is still held; 30 seconds
      // only bounds the wait if it blocks.
      EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << tc.name << " waited for the engine lock";
    }
    // get() waits for the call to end and rethrows anything it threw, so the locals the lambdas
    // capture by reference (stats, needed, totals, flag) are used by one call at a time.
    result.get();
  }
}

// Each setter must return 0 and leave its value readable through options; 100 percent and
// 0x7FFFFFFF are edges accepted here, whose neighbours 101 and -1 are refused in the next test.
TEST_F(BuEngTest, SettersStoreTheirValues) {
  BuEngLocalMediaHandler handler{nullptr};
  struct Case {
    const char* name;
    std::function<uint32_t()> set;
    std::function<bool()> stored;
  } cases[] = {
      {"TransferLimit", [] { return Table().SetTransferLimit(Engine(), 12); },
       [] { return options::TransferLimit() == 12; }},
      {"EncryptedFileHandling", [] { return Table().SetEncryptedFileHandling(Engine(), 0, 1); },
       [] {
         // The first argument ends up in rawReading and the second in plainReading.
         const auto h = options::GetEncryptedFileHandling();
         return h.rawReading == 0 && h.plainReading == 1;
       }},
      {"ThrottlePercent", [] { return Table().SetThrottlePercent(Engine(), 100); },
       [] { return options::ThrottlePercent() == 100; }},
      {"ReturnFileOption", [] { return Table().SetReturnFileOption(Engine(), 3); },
       [] { return options::ReturnFileOption() == 3; }},
      {"QuotaCheck", [] { return Table().SetQuotaCheck(Engine(), 1); },
       [] { return options::QuotaCheck() == 1; }},
      {"StopWhenUnchanged", [] { return Table().SetStopWhenUnchanged(Engine(), 1); },
       [] { return options::StopWhenUnchanged() == 1; }},
      {"SessionDataLimit", [] { return Table().SetSessionDataLimit(Engine(), 4096); },
       [] { return options::SessionDataLimit() == 4096; }},
      {"MinimumFreeSpace", [] { return Table().SetMinimumFreeSpace(Engine(), 0x7FFFFFFF); },
       [] { return options::MinimumFreeSpace() == 0x7FFFFFFFu; }},
      {"LocalMediaHandler", [&] { return Table().SetLocalMediaHandler(Engine(), &handler); },
       [&] { return ToHost(options::LocalMediaHandler()) == &handler; }},
      {"SecureConnection", [] { return Table().EnableSecureConnection(Engine(), 7); },
       [] { return options::SecureConnection() == 1; }},
      {"CslFilePath", [] { return Table().SetCslFilePath(Engine(), u"D:\\csl\\lib.csl"); },
       [] { return options::CslFilePath() == u"D:\\csl\\lib.csl"; }},
  };
  // Among the cases, EnableSecureConnection given 7 must leave SecureConnection at 1, and the
  // handler pointer must come back through ToHost as the same address.
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.set(), 0u) << tc.name;
    EXPECT_TRUE(tc.stored()) << tc.name;
  }
}

TEST_F(BuEngTest, RejectedValuesLeaveTheStoredOnes) {
  // The stored values are set straight through options first, so an unchanged 40 and 9 afterwards
  // show that the refused calls wrote nothing.
  options::SetThrottlePercent(40);
  options::SetMinimumFreeSpace(9);
  EXPECT_EQ(Table().SetThrottlePercent(Engine(), 101), code::kInvalidArgument);
  EXPECT_EQ(Table().SetMinimumFreeSpace(Engine(), -1), code::kInvalidArgument);
  // A 260-unit path is one past the limit; CslFilePath stays empty because SetUp reset the
  // options.
  EXPECT_EQ(Table().SetCslFilePath(Engine(), PathOf(260).c_str()), code::kInvalidArgument);
  EXPECT_EQ(options::ThrottlePercent(), 40u);
  EXPECT_EQ(options::MinimumFreeSpace(), 9u);
  EXPECT_EQ(options::CslFilePath(), u"");
}

// The expected text of a code, formatted as GetErrorText does it.
std::u16string Described(uint32_t code) {
  // Records the code in a fresh context and lets Describe write it into 1024 units; the result is
  // read up to the first null, so the expected text must fit that buffer.
  CallContext ctx;
  (void)ctx.SetError("bueng.dll", 1, code);
  char16_t text[1024];
  ctx.Describe(text, 1024, false);
  return text;
}

TEST_F(BuEngTest, ErrorTextNeedsRoomForTheWholeText) {
  const std::u16string expected = Described(code::kInvalidArgument);
  ASSERT_GE(expected.size(), 1u);
  // The needed count includes the terminator: a text of 10 units needs 11.
  const uint32_t needed = static_cast<uint32_t>(expected.size() + 1);

  uint32_t got = 0;
  // A null buffer with capacity 0 is answered with kBufferTooSmall and the needed count.
  EXPECT_EQ(Table().GetErrorText(Engine(), code::kInvalidArgument, nullptr, 0, &got),
            code::kBufferTooSmall);
  EXPECT_EQ(got, needed);

  std::vector<char16_t> exact(needed, u'#');
  EXPECT_EQ(Table().GetErrorText(Engine(), code::kInvalidArgument, exact.data(), needed, &got), 0u);
  EXPECT_EQ(std::u16string(exact.data()), expected);

  std::vector<char16_t> shorter(needed, u'#');
  // With one unit too few, e.g. capacity 10 for a 10-unit text, the call writes the first 9 units
  // and a terminator at index 9 and still answers kBufferTooSmall.
  EXPECT_EQ(
      Table().GetErrorText(Engine(), code::kInvalidArgument, shorter.data(), needed - 1, &got),
      code::kBufferTooSmall);
  EXPECT_EQ(std::u16string(shorter.data()), expected.substr(0, needed - 2));
  EXPECT_EQ(shorter[needed - 1], u'#');  // nothing written past the capacity

  // Without a place to put the needed count the call is refused, even with a buffer large enough.
  EXPECT_EQ(Table().GetErrorText(Engine(), code::kInvalidArgument, exact.data(), needed, nullptr),
            code::kInvalidArgument);
}

TEST_F(BuEngTest, ErrorTextOfSuccessIsEmpty) {
  char16_t buffer[4] = u"xyz";
  uint32_t needed = 0;
  // Code 0 has no text: the call succeeds, asks for one unit for the terminator and writes that
  // terminator over the first 'x'.
  EXPECT_EQ(Table().GetErrorText(Engine(), 0, buffer, 4, &needed), 0u);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(BuEngTest, LastSessionStatisticsFillTheRecordBetweenHeadAndSize) {
  options::SessionStatistics last;
  last.sessionType = 6;
  last.resultCode = 0x200008D5;
  last.protectedFiles = 41;
  last.failedFiles = 2;
  last.rounds = 3;
  last.setDescriptor = 0x0123456789ABCDEFull;
  last.startTime = 11;
  last.endTime = 22;
  last.job.magic = 0x00F20DF0;
  last.job.foldersWalked = 77;
  last.job.blockSize = 2048;
  last.job.setDescriptor = 0x0123456789ABCDEFull;
  last.job.catalogFileBytes = 4096;
  options::StoreLastSessionStatistics(last);

  // A caller's record larger than the engine's: the bytes beyond 320 stay as they were.
  std::vector<unsigned char> bytes(340, 0xEE);
  // Only tag and size are copied in, 4 bytes for the two 16-bit fields, so the 0xEE fill stays in
  // every other byte until the engine writes over it.
  BuEngSessionStatistics head{};
  head.tag = BUENG_SESSION_STATISTICS_TAG;
  head.size = static_cast<uint16_t>(bytes.size());
  std::memcpy(bytes.data(), &head, 4);
  auto* record = reinterpret_cast<BuEngSessionStatistics*>(bytes.data());
  ASSERT_EQ(Table().GetLastSessionStatistics(Engine(), record), 0u);

  BuEngSessionStatistics out;
  // The result is copied out into an aligned local before any field is read.
  std::memcpy(&out, bytes.data(), sizeof out);
  EXPECT_EQ(+out.tag, BUENG_SESSION_STATISTICS_TAG);
  // The size written by the caller, 340, is kept rather than replaced with the engine's 320.
  EXPECT_EQ(+out.size, 340);
  EXPECT_EQ(+out.sessionType, 6u);
  EXPECT_EQ(+out.resultCode, 0x200008D5u);
  EXPECT_EQ(+out.protectedFiles, 41u);
  EXPECT_EQ(+out.failedFiles, 2u);
  EXPECT_EQ(+out.rounds, 3u);
  EXPECT_EQ(+out.setDescriptor, 0x0123456789ABCDEFull);
  EXPECT_EQ(+out.startTime, 11u);
  EXPECT_EQ(+out.endTime, 22u);
  // The engine's job statistics, in the host's layout at offset 48 (the record is packed: each
  // field is read by value).
  EXPECT_EQ(+out.job.magic, 0x00F20DF0u);
  EXPECT_EQ(+out.job.foldersWalked, 77u);
  EXPECT_EQ(+out.job.blockSize, 2048u);
  EXPECT_EQ(+out.job.setDescriptor, 0x0123456789ABCDEFull);
  EXPECT_EQ(+out.job.catalogFileBytes, 4096u);
  // Bytes 320 to 339 lie beyond what the engine fills and must still hold 0xEE.
  for (size_t i = 320; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xEE) << i;
}

TEST_F(BuEngTest, LastSessionStatisticsRefuseAForeignRecord) {
  struct Case {
    uint16_t tag, size;
  } cases[] = {{0xBA02, 320}, {0x01BA, 320}, {BUENG_SESSION_STATISTICS_TAG, 319}, {0, 0}};
  // The cases are two wrong tags, a size one below 320 and an all-zero header; each is refused
  // without touching the record, whose 0x5A fill would show any write.
  for (const auto& c : cases) {
    BuEngSessionStatistics record;
    std::memset(&record, 0x5A, sizeof record);
    record.tag = c.tag;
    record.size = c.size;
    EXPECT_EQ(Table().GetLastSessionStatistics(Engine(), &record), code::kInvalidArgument)
        << std::hex << c.tag << " " << std::dec << c.size;
    EXPECT_EQ(record.sessionType, 0x5A5A5A5Au);  // untouched
  }
  // A null record is refused as well.
  EXPECT_EQ(Table().GetLastSessionStatistics(Engine(), nullptr), code::kInvalidArgument);
}

// A file that another handle holds exclusively is read from the alternate root that the host
// entered for its drive (a snapshot of the volume, say), under the same relative path.
TEST_F(BuEngTest, AlternateRootServesAFileHeldByAnotherHandle) {
  // The live list gets one AddRule and the copy two, so the count returned shows which file was
  // read.
  test::MappedDrive live(u'G');
  test::MappedDrive snapshot(u'H');
  snapshot.dir().mkdir("snap");
  const std::u16string held = live("rules.icl");
  const std::u16string copy = snapshot("snap/rules.icl");
  BuEngRuleRecord rule{};
  rule.type = BUENG_RULE_INCLUDE;
  const std::u16string text = u"G:\\data\\*";
  std::copy(text.begin(), text.end(), rule.text);
  ASSERT_EQ(Table().AddRule(Engine(), held.c_str(), &rule), 0u);
  ASSERT_EQ(Table().AddRule(Engine(), copy.c_str(), &rule), 0u);
  ASSERT_EQ(Table().AddRule(Engine(), copy.c_str(), &rule), 0u);  // the copy differs
  uint32_t liveCount = 0, snapshotCount = 0, count = 0;
  ASSERT_EQ(Table().GetRuleCount(Engine(), held.c_str(), &liveCount), 0u);
  ASSERT_EQ(Table().GetRuleCount(Engine(), copy.c_str(), &snapshotCount), 0u);
  ASSERT_NE(liveCount, snapshotCount);

  CallContext ctx;
  DiskFile holder;
  // Opening the live file read-write through DiskFile makes the engine's own open fail with
  // kSharingViolation until an alternate root is set.
  ASSERT_EQ(holder.Open(ctx, held.c_str(), kFileOpenReadWrite), 0u);
  EXPECT_EQ(Table().GetRuleCount(Engine(), held.c_str(), &count), win::kSharingViolation);
  // The drive letter is given in lower case and still applies to the file on G.
  ASSERT_EQ(Table().SetAlternateRoot(Engine(), u'g', u"H:\\snap"), 0u);
  ASSERT_EQ(Table().GetRuleCount(Engine(), held.c_str(), &count), 0u);
  EXPECT_EQ(count, snapshotCount);
  ASSERT_EQ(holder.Close(ctx), 0u);
  ASSERT_EQ(Table().GetRuleCount(Engine(), held.c_str(), &count), 0u);
  EXPECT_EQ(count, liveCount);  // the drive itself again once it is free

  // A null root is refused.
  EXPECT_EQ(Table().SetAlternateRoot(Engine(), u'G', nullptr), code::kInvalidArgument);
}

BuEngRuleRecord RuleRecord(uint32_t type, std::u16string_view text) {
  // The record is zeroed first, so the copied text is terminated as long as it is shorter than
  // rule.text; no terminator is copied.
  BuEngRuleRecord rule{};
  rule.type = type;
  std::copy(text.begin(), text.end(), rule.text);
  return rule;
}

// A rule that is not valid UTF-16 would be stored as another text: every slot that stores a rule
// refuses it with the rule syntax code, and the list stays as it was.
TEST_F(BuEngTest, RuleWithHalfASurrogatePairIsRefused) {
  test::MappedDrive drive(u'R');
  const std::u16string list = drive("rules.icl");
  BuEngRuleRecord good = RuleRecord(BUENG_RULE_INCLUDE, u"R:\\data\\*");
  ASSERT_EQ(Table().AddRule(Engine(), list.c_str(), &good), 0u);
  // The list's bytes after one good rule; every refused call below must leave them exactly so.
  const std::string before = drive.dir().read("rules.icl");

  const std::u16string paired = u"R:\\data\\\xD83D\xDE00.txt";  // one character, two units
  const std::u16string bad[] = {
      u"R:\\data\\\xD83D.txt",  // high half alone
      u"R:\\data\\\xDE00.txt",  // low half alone
      u"R:\\data\\x\xD83D",     // high half at the end
      u"R:\\\xDE00\xD83D\\*",   // the halves in the wrong order
  };
  for (const std::u16string& text : bad) {
    SCOPED_TRACE(Utf16ToUtf8(text));
    // Each broken text is tried through all three slots that store a rule; in AddRules it comes
    // second, after a valid record, and the file must still be unchanged, so the batch is refused
    // as a whole rather than stored up to the bad record.
    BuEngRuleRecord rule = RuleRecord(BUENG_RULE_EXCLUDE, text);
    EXPECT_EQ(Table().AddRule(Engine(), list.c_str(), &rule), code::kRuleSyntax);
    const BuEngRuleRecord both[] = {RuleRecord(BUENG_RULE_INCLUDE, paired), rule};
    EXPECT_EQ(Table().AddRules(Engine(), list.c_str(), both, 2), code::kRuleSyntax);
    EXPECT_EQ(Table().ReplaceRule(Engine(), list.c_str(), 0, &rule), code::kRuleSyntax);
    EXPECT_EQ(drive.dir().read("rules.icl"), before);
  }
  BuEngRuleRecord rule = RuleRecord(BUENG_RULE_INCLUDE, paired);
  // A correctly paired surrogate is accepted and comes back from GetRule unit for unit.
  ASSERT_EQ(Table().ReplaceRule(Engine(), list.c_str(), 0, &rule), 0u);
  BuEngRuleRecord read{};
  ASSERT_EQ(Table().GetRule(Engine(), list.c_str(), 0, &read), 0u);
  EXPECT_EQ(std::u16string(read.text), paired);
}

// The count reads the rules, so a list whose rules cannot be read answers its damage as the
// other rule operations do.
TEST_F(BuEngTest, RuleCountOfADamagedListIsItsDamage) {
  test::MappedDrive drive(u'R');
  const std::u16string list = drive("rules.icl");
  BuEngRuleRecord rule = RuleRecord(BUENG_RULE_INCLUDE, u"R:\\data\\*");
  ASSERT_EQ(Table().AddRule(Engine(), list.c_str(), &rule), 0u);
  uint32_t count = 0;
  ASSERT_EQ(Table().GetRuleCount(Engine(), list.c_str(), &count), 0u);
  EXPECT_EQ(count, 2u);  // the rule and the catch-all

  std::string bytes = drive.dir().read("rules.icl");
  bytes[12] = 2;  // the longest rule: 2 bytes, so no rule ends within it
  bytes[13] = 0;
  CallContext ctx;
  // The edited bytes go through SealBuffer, which must succeed, before being written back as the
  // list.
  ASSERT_EQ(SealBuffer(ctx, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0u);
  drive.dir().write("rules.icl", bytes);
  BuEngRuleRecord read{};
  // GetRule answers the damage with kWrongState; the count must answer with that same code and set
  // the amount to 0, overwriting the 7 placed there.
  const uint32_t damage = Table().GetRule(Engine(), list.c_str(), 0, &read);
  EXPECT_EQ(damage, code::kWrongState);
  count = 7;
  EXPECT_EQ(Table().GetRuleCount(Engine(), list.c_str(), &count), damage);
  EXPECT_EQ(count, 0u);
}

TEST_F(BuEngTest, OperationsWithoutWorkSayNotAvailableAndName) {
  static constexpr uint32_t kNumbers[] = {1};
  CallContext ctx;
  // NotBuilt records the operation's name as the first text and answers kNotAvailable.
  EXPECT_EQ(NotBuilt(ctx, "RunBackup"), code::kNotAvailable);
  EXPECT_EQ(Text(ctx), u"RunBackup");
  static BuEngAccountRecord account{};
  // PurgeEntryNumbers, called through the table with one entry number, the server marker and a
  // zeroed account, answers kNotAvailable.
  EXPECT_EQ(Table().PurgeEntryNumbers(Engine(), kNumbers, 1, BUENG_SERVER_MARKER, u"C:\\", &account,
                                      nullptr),
            code::kNotAvailable);
}

}  // namespace
}  // namespace bueng::engine
