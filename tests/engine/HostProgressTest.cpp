/*
 * Tests the adapters that carry the engine's progress, status and statistics calls to host
 * objects, where each host object is a table of C functions in front of the host's data. The host
 * tables here log every call as a line of text into gLog and answer with gAnswer, so a test sees
 * which calls reach the host, in what order and with which values. A ProgressBinding installs the
 * adapter for one host object for its scope, and CurrentWalkProgress and CurrentProgress hand out
 * that adapter or gNopProgress. A clock moved by hand replaces steady_clock through
 * SetProgressClock, so the cancel throttle can be stepped exactly.
 */
#include "engine/HostProgress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/KxResMgr.h"
#include "platform/Utf.h"

namespace bueng::engine {
namespace {

// Host objects as a host builds them: a table of C functions, then the host's own data. Every
// call is logged as text; CancelCheck and the other answers come from `answer`.
std::vector<std::string> gLog;
// The vtbl entries are captureless lambdas so that they convert to plain function pointers, which
// is why the log and the answer live in globals rather than in the fixture.
uint32_t gAnswer = 0;

// A null string is logged as <null> instead of being converted.
std::string Text(const char16_t* s) {
  return s ? Utf16ToUtf8(s) : "<null>";
}
template <class... T>
uint32_t Log(const char* op, const T&... parts) {
  std::string line = op;
  ((line += " " + parts), ...);
  gLog.push_back(line);
  return gAnswer;
}
std::string N(uint64_t v) {
  return std::to_string(v);
}
// Signed values go through S so negative rule indexes keep their sign, e.g. -1 rather than
// 4294967295.
std::string S(int64_t v) {
  return std::to_string(v);
}

const BuEngStatisticsProgressVtbl kStatsVtbl = {
    [](BuEngStatisticsProgress*, int32_t a, uint32_t b, uint32_t c) {
      return Log("Rule", S(a), N(b), N(c));
    },
    [](BuEngStatisticsProgress*, const char16_t* f, uint32_t b, uint32_t c) {
      return Log("Directory", Text(f), N(b), N(c));
    },
    [](BuEngStatisticsProgress*, const char16_t* f, const char16_t* n,
       const BuEngRuleFileRecord* r) {
      return Log("File", Text(f), Text(n), S(r->ruleIndex), N(r->bytes), N(r->growthBytes));
    },
    [](BuEngStatisticsProgress*) { return Log("CancelCheck"); },
};
// The backup File takes only the name and two sizes, so the same engine call shows as "File f 10
// 3".
const BuEngBackupProgressVtbl kBackupVtbl = {
    [](BuEngBackupProgress*, uint32_t p, uint32_t b, uint32_t c) {
      return Log("PhaseChange", N(p), N(b), N(c));
    },
    [](BuEngBackupProgress*, const char16_t* f, uint32_t b, uint32_t c) {
      return Log("Directory", Text(f), N(b), N(c));
    },
    [](BuEngBackupProgress*, const char16_t* n, uint64_t b, uint64_t v) {
      return Log("File", Text(n), N(b), N(v));
    },
    [](BuEngBackupProgress*, const char16_t* n, uint64_t b, uint64_t c) {
      return Log("Comparing", Text(n), N(b), N(c));
    },
    [](BuEngBackupProgress*, const char16_t* n, uint64_t b, uint64_t c) {
      return Log("Collecting", Text(n), N(b), N(c));
    },
    [](BuEngBackupProgress*, uint64_t d, uint64_t t) { return Log("Transferring", N(d), N(t)); },
    [](BuEngBackupProgress*, const char16_t* p, uint32_t code, uint32_t v) {
      return Log("FailedFile", Text(p), N(code), N(v));
    },
    [](BuEngBackupProgress*) { return Log("CancelCheck"); },
};
// The restore table has no Directory slot, so walk reports have nowhere to go on this host.
const BuEngRestoreProgressVtbl kRestoreVtbl = {
    [](BuEngRestoreProgress*, uint32_t p, uint32_t b, uint32_t c) {
      return Log("PhaseChange", N(p), N(b), N(c));
    },
    [](BuEngRestoreProgress*, const char16_t* n, uint64_t b, uint64_t c) {
      return Log("File", Text(n), N(b), N(c));
    },
    [](BuEngRestoreProgress*, const char16_t* n, uint64_t b, uint64_t c) {
      return Log("Comparing", Text(n), N(b), N(c));
    },
    [](BuEngRestoreProgress*, uint64_t d, uint64_t t) { return Log("Transferring", N(d), N(t)); },
    [](BuEngRestoreProgress*, const char16_t* p, uint32_t code, uint32_t v) {
      return Log("FailedFile", Text(p), N(code), N(v));
    },
    [](BuEngRestoreProgress*) { return Log("CancelCheck"); },
    [](BuEngRestoreProgress*, const char16_t* p, uint64_t b, uint64_t c) {
      return Log("OverwriteCheck", Text(p), N(b), N(c));
    },
};
// A session object takes only phases, transfer amounts and cancel checks.
const BuEngSessionProgressVtbl kSessionVtbl = {
    [](BuEngSessionProgress*, uint32_t p, uint32_t b, uint32_t c) {
      return Log("PhaseChange", N(p), N(b), N(c));
    },
    [](BuEngSessionProgress*, uint64_t d, uint64_t t) { return Log("Transferring", N(d), N(t)); },
    [](BuEngSessionProgress*) { return Log("CancelCheck"); },
};

// A clock the tests move by hand.
std::chrono::steady_clock::time_point gNow{std::chrono::hours(1)};
// Returns gNow, which starts one hour in and only moves when a test adds Ticks of 100 ns,
// 10'000'000 to the second.
std::chrono::steady_clock::time_point FakeNow() {
  return gNow;
}
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

class ProgressTest : public ::testing::Test {
 protected:
  // Each test starts with an empty log, a zero answer, the hand-moved clock installed and the
  // throttle reset, so its first cancel check reaches the host.
  void SetUp() override {
    gLog.clear();
    gAnswer = 0;
    SetProgressClock(FakeNow);
    ResetCancelThrottle();
  }
  // Passing nullptr takes the hand-moved clock out again.
  void TearDown() override { SetProgressClock(nullptr); }

  // A context carrying an error code, for the FailedFile calls that report it.
  CallContext ContextWith(uint32_t code) {
    CallContext ctx;
    (void)ctx.SetError("Test", 1, code);
    return ctx;
  }

  // Each host object holds just its vtbl pointer.
  BuEngStatisticsProgress stats_{&kStatsVtbl};
  BuEngBackupProgress backup_{&kBackupVtbl};
  BuEngRestoreProgress restore_{&kRestoreVtbl};
  BuEngSessionProgress session_{&kSessionVtbl};
};

// Every engine call through both current objects, in slot order.
void CallEverything(const CallContext& ctx) {
  // The calls go through the walk side first and the general side second, so each expected list
  // shows which slots an adapter forwards and which it drops.
  WalkProgress& w = CurrentWalkProgress();
  w.Rule(4, 5, 6);
  w.DirectoryUtf8("C:\\u8", 1, 2);
  w.Directory(u"C:\\w", 1, 2);
  w.FileUtf8("C:\\d\\", "f8", 10, 1, 3);
  w.File(u"C:\\d\\", u"f", 10, 1, 3);
  (void)w.FailedFileUtf8("C:\\bad8", ctx, 7);
  (void)w.FailedFile(u"C:\\bad", ctx, 7);
  w.CancelCheck();
  Progress& p = CurrentProgress();
  p.CancelCheck();
  p.PhaseChange(2, 0, 0);
  p.Transferring(5, 50);
  p.Comparing(u"cmp", 0, 9);
  (void)p.FailedFileUtf8("C:\\pbad8", ctx, 8);
  (void)p.FailedFile(u"C:\\pbad", ctx, 8);
  p.FailedLmeFile(u"C:\\lme", 3, 1);
  p.Collecting(u"col", 11, 0);
  p.File(u"C:\\out", 12, 13);
  p.OverwriteCheck(u"C:\\out", 0, 0);
}

TEST_F(ProgressTest, EachKindForwardsItsOperationsToTheHost) {
  // Windows error 3 reaches the host as 0x2000006B (536871019) in every forwarded FailedFile;
  // a local-media failure passes its code unchanged.
  const CallContext ctx = ContextWith(3);
  struct Case {
    const char* name;
    std::vector<std::string> expected;
  };
  // Statistics forwards only the walk side, restore and session only the general side. Backup
  // lists one CancelCheck although both sides call it, because they share one throttle and the
  // clock does not move between the calls; it also drops the Rule, the general File and
  // OverwriteCheck.
  const Case cases[] = {
      {"statistics",
       {"Rule 4 5 6", "Directory C:\\u8 1 2", "Directory C:\\w 1 2", "File C:\\d\\ f8 1 10 3",
        "File C:\\d\\ f 1 10 3", "CancelCheck"}},
      {"backup",
       {"Directory C:\\u8 1 2", "Directory C:\\w 1 2", "File f8 10 3", "File f 10 3",
        "FailedFile C:\\bad8 536871019 7", "FailedFile C:\\bad 536871019 7", "CancelCheck",
        "PhaseChange 2 0 0", "Transferring 5 50", "Comparing cmp 0 9",
        "FailedFile C:\\pbad8 536871019 8", "FailedFile C:\\pbad 536871019 8",
        "FailedFile C:\\lme 3 1", "Collecting col 11 0"}},
      {"restore",
       {"CancelCheck", "PhaseChange 2 0 0", "Transferring 5 50", "Comparing cmp 0 9",
        "FailedFile C:\\pbad8 536871019 8", "FailedFile C:\\pbad 536871019 8",
        "FailedFile C:\\lme 3 1", "File C:\\out 12 13", "OverwriteCheck C:\\out 0 0"}},
      {"session", {"CancelCheck", "PhaseChange 2 0 0", "Transferring 5 50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gLog.clear();
    // Each kind starts with a fresh throttle, so its first CancelCheck can reach the host.
    ResetCancelThrottle();
    const std::string kind = c.name;
    if (kind == "statistics") {
      ProgressBinding bind(&stats_);
      CallEverything(ctx);
    } else if (kind == "backup") {
      ProgressBinding bind(&backup_);
      CallEverything(ctx);
    } else if (kind == "restore") {
      ProgressBinding bind(&restore_);
      CallEverything(ctx);
    } else {
      ProgressBinding bind(&session_);
      CallEverything(ctx);
    }
    EXPECT_EQ(gLog, c.expected);
  }
}

TEST_F(ProgressTest, FailedFileCodesAreNormalisedOnTheWayToTheHost) {
  ProgressBinding bind(&restore_);
  // Among these only Windows code 3 is changed, to kPathNotFound; 2, kCancelled and 0 pass as
  // recorded.
  for (auto [recorded, reported] : {std::pair<uint32_t, uint32_t>{3, code::kPathNotFound},
                                    {2, 2},
                                    {code::kCancelled, code::kCancelled},
                                    {0, 0}}) {
    gLog.clear();
    CallContext ctx = ContextWith(recorded);
    (void)CurrentProgress().FailedFile(u"x", ctx, 0);
    EXPECT_EQ(gLog, std::vector<std::string>{"FailedFile x " + N(reported) + " 0"}) << recorded;
  }
}

TEST_F(ProgressTest, AnswersComeBackFromTheHostAndPhasesAreKept) {
  ProgressBinding bind(&backup_);
  EXPECT_EQ(AdapterPhase(ProgressKind::kStatistics), 9u);  // it has no phases
  gAnswer = 1;
  // The host's answer 1 comes back from PhaseChange, and the adapter keeps 11 as its backup phase.
  EXPECT_EQ(CurrentProgress().PhaseChange(11, 0, 0), 1u);
  EXPECT_EQ(AdapterPhase(ProgressKind::kBackup), 11u);
  EXPECT_EQ(CurrentWalkProgress().CancelCheck(), 1u);
  // The backup adapter's Rule and Progress File never reach the host.
  EXPECT_EQ(CurrentWalkProgress().Rule(1, 0, 0), 0u);
  // Calls that never reach the host answer 0 even though gAnswer is 1.
  EXPECT_EQ(CurrentProgress().File(u"x", 0, 0), 0u);
}

TEST_F(ProgressTest, CancelChecksReachTheHostAtMostOnceASecond) {
  ProgressBinding bind(&backup_);
  auto checks = [] { return std::count(gLog.begin(), gLog.end(), std::string("CancelCheck")); };
  gAnswer = 1;  // the host would cancel, but a throttled check answers 0
  // The first check reaches the host and returns its 1; the second, at the same instant, is held
  // back.
  EXPECT_EQ(CurrentProgress().CancelCheck(), 1u);
  EXPECT_EQ(CurrentProgress().CancelCheck(), 0u);
  EXPECT_EQ(checks(), 1);

  // The walk side shares the backup adapter's throttle.
  gNow += Ticks(9'999'999);
  // 9'999'999 ticks is 100 ns short of a second after the forwarded check, so this one is held
  // back; one more tick makes exactly a second and the check goes through.
  EXPECT_EQ(CurrentWalkProgress().CancelCheck(), 0u);
  EXPECT_EQ(checks(), 1);
  gNow += Ticks(1);
  EXPECT_EQ(CurrentWalkProgress().CancelCheck(), 1u);
  EXPECT_EQ(checks(), 2);
  // The reference moved to the forwarded check.
  gNow += Ticks(5'000'000);
  // Half a second after the forwarded check, so it is held back although 1.5 s have passed since
  // the very first check.
  EXPECT_EQ(CurrentProgress().CancelCheck(), 0u);
  EXPECT_EQ(checks(), 2);

  // Each adapter keeps its own time.
  {
    // The restore adapter's first check goes through at once, though backup's last forwarded check
    // was only half a second ago.
    ProgressBinding inner(&restore_);
    EXPECT_EQ(CurrentProgress().CancelCheck(), 1u);
    EXPECT_EQ(checks(), 3);
  }
}

TEST_F(ProgressTest, NullHostsAndEndedBindingsAnswerZero) {
  // With a null host every call answers 0 and nothing is logged, even though gAnswer is 1.
  const CallContext ctx = ContextWith(5);
  gAnswer = 1;
  {
    ProgressBinding a(static_cast<BuEngStatisticsProgress*>(nullptr));
    CallEverything(ctx);
  }
  {
    ProgressBinding b(static_cast<BuEngBackupProgress*>(nullptr));
    CallEverything(ctx);
    EXPECT_EQ(CurrentWalkProgress().CancelCheck(), 0u);
    EXPECT_EQ(CurrentProgress().PhaseChange(1, 0, 0), 0u);
  }
  {
    ProgressBinding c(static_cast<BuEngRestoreProgress*>(nullptr));
    EXPECT_EQ(CurrentProgress().OverwriteCheck(u"x", 0, 0), 0u);
  }
  {
    ProgressBinding d(static_cast<BuEngSessionProgress*>(nullptr));
    EXPECT_EQ(CurrentProgress().Transferring(1, 2), 0u);
  }
  EXPECT_TRUE(gLog.empty());

  // A binding that ended leaves gNopProgress behind, and the adapter without its host.
  { ProgressBinding e(&backup_); }
  EXPECT_EQ(&CurrentWalkProgress(), static_cast<WalkProgress*>(&gNopProgress));
  EXPECT_EQ(&CurrentProgress(), static_cast<Progress*>(&gNopProgress));
  // Through gNopProgress the full set of calls logs nothing.
  CallEverything(ctx);
  EXPECT_TRUE(gLog.empty());
}

TEST_F(ProgressTest, NestedBindingRestoresTheOuterOne) {
  ProgressBinding outer(&backup_);
  {
    ProgressBinding inner(&session_);
    // A session adapter has no walk side, so the walk side is gNopProgress while it is bound.
    EXPECT_EQ(&CurrentWalkProgress(), static_cast<WalkProgress*>(&gNopProgress));
    CurrentProgress().Transferring(1, 2);
  }
  // Once the inner binding ends, both sides go to the backup host again.
  CurrentWalkProgress().Directory(u"d", 0, 0);
  CurrentProgress().Transferring(3, 4);
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"Transferring 1 2", "Directory d 0 0", "Transferring 3 4"}));
}

TEST_F(ProgressTest, StatisticsFilesReachTheHostWithTheirRuleRecord) {
  ProgressBinding bind(&stats_);
  WalkProgress& w = CurrentWalkProgress();
  for (int32_t index : {0, 1, -1, 3, INT32_MIN}) w.File(u"d", u"f", 100, index, 7);
  // Every report reached the host, whatever its rule index.
  EXPECT_EQ(gLog,
            (std::vector<std::string>{"File d f 0 100 7", "File d f 1 100 7", "File d f -1 100 7",
                                      "File d f 3 100 7", "File d f -2147483648 100 7"}));
  // Rule sets the index that StatisticsRuleIndex reports.
  CurrentWalkProgress().Rule(6, 0, 0);
  EXPECT_EQ(StatisticsRuleIndex(), 6);
}

// The host's rule count table goes to the selection and comes back, whatever the answer: items
// the selection did not reach stay as the host had them.
TEST(HostRuleCounts, TheTableComesBackAsTheSelectionLeftIt) {
  // The rule file is unreadable, so the call fails and the host's count of 9 and its items stay as
  // given; a null table is refused with kInvalidArgument and the module recorded is InclStat.
  CallContext ctx;
  SelectionResult r;
  // A rule file that cannot be read: count and items untouched.
  BuEngSelectionTotals items[2] = {{5, 6, 7}, {8, 9, 10}};
  BuEngRuleCounts counts{9, 2, {}, items};
  EXPECT_NE(HostSelectionCountsPerRule(ctx, u"Q:\\none.ICL", &counts, r), 0u);
  EXPECT_EQ(counts.count, 9u);
  EXPECT_EQ(items[1].growthBytes, 10u);
  EXPECT_EQ(HostSelectionCountsPerRule(ctx, u"Q:\\none.ICL", nullptr, r), code::kInvalidArgument);
  EXPECT_STREQ(ctx.module(), "InclStat");
}

// Every field of the engine's job statistics lands in its place of the host's packed record.
TEST(HostJobStatisticsRecord, EveryFieldIsCarried) {
  // Each field gets a distinct value, so a value landing in the wrong place shows at its offset.
  JobStatistics s;
  s.flag = 1;
  s.magic = 0x00F20DF0;
  s.recordVersion = 42;
  JobCounter* counters[] = {&s.selected,    &s.excluded, &s.unchanged,     &s.unreadable,
                            &s.deleted,     &s.retired,  &s.wholeFileRefs, &s.libraryFiles,
                            &s.storedFiles, &s.skipped};
  uint32_t n = 100;
  // The braced list is evaluated left to right, so selected gets 100, 101, 102, excluded 103, 104,
  // 105, and so on.
  for (JobCounter* c : counters) *c = {n++, n++, n++};
  s.foldersWalked = 2;
  s.greatestDepth = 3;
  s.blockSize = 2048;
  s.archiveBytesLow = 4;
  s.archiveBytesCarries = 5;
  s.archiveBlocks = 6;
  s.transmitValue = 7;
  s.transmitValue2 = 8;
  std::memcpy(s.productVersion, "1.2.3.4567", 11);
  s.zero = 9;
  s.setDescriptor = 0x1122334455667788;
  s.walkProgress = 10;
  s.usedBytes = 11;
  s.totalBytes = 12;
  s.archiveFileBytes = 13;
  s.catalogFileBytes = 14;

  const BuEngJobStatistics h = HostJobStatistics(s);
  uint8_t raw[sizeof h];
  std::memcpy(raw, &h, sizeof h);
  auto at = [&](size_t offset, size_t bytes) {
    uint64_t v = 0;
    std::memcpy(&v, raw + offset, bytes);  // little-endian host
    return v;
  };
  EXPECT_EQ(at(0, 1), 1u);
  EXPECT_EQ(at(1, 4), 0x00F20DF0u);
  EXPECT_EQ(at(5, 2), 42u);
  // Each counter is three 4-byte values, so selected covers bytes 31 to 42 and excluded starts at
  // 43; the counters are not all adjacent, e.g. after the one at 91 comes the reserved byte 103
  // and the next counter at 115.
  const size_t counterOffsets[] = {31, 43, 55, 67, 79, 91, 115, 127, 181, 243};
  n = 100;
  for (size_t offset : counterOffsets) {
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(at(offset + 4 * k, 4), n++) << offset;
  }
  // Each entry is an offset with a width and a value, e.g. blockSize 2048 in the 2 bytes at 145
  // and setDescriptor in the 8 bytes at 211.
  const std::pair<size_t, std::pair<size_t, uint64_t>> fields[] = {
      {139, {4, 2}},    {143, {2, 3}},
      {145, {2, 2048}}, {147, {4, 4}},
      {151, {4, 5}},    {155, {4, 6}},
      {171, {4, 7}},    {179, {2, 8}},
      {209, {2, 9}},    {211, {8, 0x1122334455667788}},
      {219, {8, 10}},   {227, {8, 11}},
      {235, {8, 12}},   {256, {8, 13}},
      {264, {8, 14}},
  };
  for (const auto& [offset, field] : fields)
    EXPECT_EQ(at(offset, field.first), field.second) << offset;
  // The version text takes 11 bytes at 197, terminator included.
  EXPECT_EQ(std::memcmp(raw + 197, "1.2.3.4567", 11), 0);
  // The reserved bytes stay zero.
  for (size_t offset : {7, 103, 159, 175, 193, 208, 255}) EXPECT_EQ(raw[offset], 0) << offset;
}

TEST_F(ProgressTest, StatusReportsGoToTheBoundObject) {
  // Static because the vtbl's captureless lambdas cannot capture it.
  static std::vector<std::string> log;
  static const BuEngStatusVtbl vtbl = {
      [](BuEngStatus*, uint32_t s, char16_t d) {
        log.push_back("state " + N(s) + " " + Text(std::u16string(1, d).c_str()));
        return 0u;
      },
      [](BuEngStatus*, const char16_t* t) {
        log.push_back("dir " + Text(t));
        return 0u;
      },
      [](BuEngStatus*, const char16_t* t) {
        log.push_back("file " + Text(t));
        return 0u;
      },
      [](BuEngStatus*, const char16_t* t) {
        log.push_back("op " + Text(t));
        return 0u;
      },
      [](BuEngStatus*, uint32_t n) {
        log.push_back("opcode " + N(n));
        return 0u;
      },
      [](BuEngStatus*, int32_t a) {
        log.push_back("animation " + S(a));
        return 0u;
      },
      [](BuEngStatus*, const BuEngJobStatistics* st) {
        log.push_back("stat " + N(st->foldersWalked));
        return 0u;
      },
  };
  BuEngStatus status{&vtbl};
  JobStatistics stats;
  stats.foldersWalked = 12;

  log.clear();
  auto report = [&] {
    StatusState(2, u'C');
    StatusDir(u"C:\\d");
    StatusFile(u"f");
    StatusOp(u"Backing up");
    StatusOpcode(181);
    StatusAnimation(-1);
    StatusStat(&stats);
  };
  report();  // the engine's own object discards
  EXPECT_TRUE(log.empty());
  // Once bound, each report reaches the status object in call order.
  BindStatus(&status);
  report();
  // A message shown by number: its number first, then its text.
  StatusMessage(190, {u"Backup"});
  // After unbinding, reports are discarded again, so the log ends with the message's two entries.
  UnbindStatus();
  report();
  EXPECT_EQ(log,
            (std::vector<std::string>{"state 2 C", "dir C:\\d", "file f", "op Backing up",
                                      "opcode 181", "animation -1", "stat 12", "opcode 190",
                                      "op " + Utf16ToUtf8(FormatMessageNumber(190, {u"Backup"}))}));
}

}  // namespace
}  // namespace bueng::engine
