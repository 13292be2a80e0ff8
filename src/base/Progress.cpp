#include "base/Progress.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/CallContext.h"
#include "base/KxResMgr.h"
#include "platform/Utf.h"

namespace bueng {

namespace {

using Clock = std::chrono::steady_clock;
// The throttle counts in 100-nanosecond units: a check is due when more than 9999999 of them
// (one second) have passed since the last forwarded one.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
constexpr int64_t kCancelQuietTicks = 9'999'999;

ProgressClock gClock = nullptr;

Clock::time_point Now() {
  return gClock ? gClock() : Clock::now();
}

class CancelThrottle {
 public:
  // True when a check may reach the host now; the time then becomes the new reference.
  bool Due() {
    const Clock::time_point now = Now();
    if (checked_ && std::chrono::duration_cast<Ticks>(now - last_).count() <= kCancelQuietTicks)
      return false;
    checked_ = true;
    last_ = now;
    return true;
  }
  void Reset() { checked_ = false; }

 private:
  bool checked_ = false;
  Clock::time_point last_{};
};

// Calls a function of a host object's table; a null object (or a table entry the host left
// null) answers 0.
template <class Host, class Member, class... Args>
uint32_t Forward(Host* host, Member member, Args... args) {
  if (!host || !host->vtbl) return 0;
  auto fn = host->vtbl->*member;
  return fn ? fn(host, args...) : 0;
}

// What every adapter keeps of its host: the host's object (null: forwarded calls answer 0), the
// last phase passed on (9 before the first) and the throttle of its cancel checks.
template <class Host, class Vtbl>
struct HostLink {
  uint32_t ThrottledCancelCheck() {
    if (!host || !throttle.Due()) return 0;
    return Forward(host, &Vtbl::CancelCheck);
  }
  uint32_t ForwardPhase(uint32_t p, uint32_t value2, uint32_t value3) {
    phase = p;
    return Forward(host, &Vtbl::PhaseChange, p, value2, value3);
  }
  uint32_t ForwardTransferring(uint64_t done, uint64_t total) {
    return Forward(host, &Vtbl::Transferring, done, total);
  }

  Host* host = nullptr;
  uint32_t phase = 9;
  CancelThrottle throttle;
};

class StatisticsAdapter final
    : public WalkProgress,
      public HostLink<BuEngStatisticsProgress, BuEngStatisticsProgressVtbl> {
 public:
  using Vtbl = BuEngStatisticsProgressVtbl;

  uint32_t Rule(int32_t ruleIndex, uint32_t value2, uint32_t value3) override {
    ruleIndex_ = ruleIndex;
    return Forward(host, &Vtbl::Rule, ruleIndex, value2, value3);
  }
  uint32_t Directory(const char16_t* folder, uint32_t value2, uint32_t value3) override {
    return Forward(host, &Vtbl::Directory, folder, value2, value3);
  }
  uint32_t File(const char16_t* folder, const char16_t* name, uint64_t bytes, int32_t ruleIndex,
                uint64_t growth) override {
    if (items && ruleIndex >= 0 && static_cast<uint32_t>(ruleIndex) < entries) {
      BuEngSelectionTotals& item = items[ruleIndex];
      item.files += 1;
      item.bytes += bytes;
      item.growthBytes += growth;
    }
    BuEngRuleFileRecord record{};
    record.ruleIndex = ruleIndex;
    record.bytes = bytes;
    record.growthBytes = growth;
    return Forward(host, &Vtbl::File, folder, name,
                   static_cast<const BuEngRuleFileRecord*>(&record));
  }
  uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override { return 0; }
  uint32_t CancelCheck() override { return ThrottledCancelCheck(); }

  int32_t ruleIndex() const { return ruleIndex_; }

  BuEngSelectionTotals* items = nullptr;
  uint32_t entries = 0;

 private:
  int32_t ruleIndex_ = 0;
};

class BackupAdapter final : public WalkProgress,
                            public Progress,
                            public HostLink<BuEngBackupProgress, BuEngBackupProgressVtbl> {
 public:
  using Vtbl = BuEngBackupProgressVtbl;

  // Walk side.
  uint32_t Rule(int32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t Directory(const char16_t* folder, uint32_t value2, uint32_t value3) override {
    return Forward(host, &Vtbl::Directory, folder, value2, value3);
  }
  uint32_t File(const char16_t*, const char16_t* name, uint64_t bytes, int32_t,
                uint64_t growth) override {
    return Forward(host, &Vtbl::File, name, bytes, growth);
  }
  uint32_t FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) override {
    return WalkProgress::FailedFileUtf8(path, ctx, value);
  }
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t value) override {
    return Forward(host, &Vtbl::FailedFile, path, NormalizeReturnCode(ctx.GetCode()), value);
  }
  uint32_t CancelCheck() override { return ThrottledCancelCheck(); }

  // Progress side.
  uint32_t PhaseChange(uint32_t p, uint32_t value2, uint32_t value3) override {
    return ForwardPhase(p, value2, value3);
  }
  uint32_t Transferring(uint64_t done, uint64_t total) override {
    return ForwardTransferring(done, total);
  }
  uint32_t Comparing(const char16_t* name, uint64_t value2, uint64_t value3) override {
    return Forward(host, &Vtbl::Comparing, name, value2, value3);
  }
  uint32_t FailedLmeFile(const char16_t* path, uint32_t code, uint32_t value) override {
    return Forward(host, &Vtbl::FailedFile, path, code, value);
  }
  uint32_t Collecting(const char16_t* name, uint64_t value2, uint64_t value3) override {
    return Forward(host, &Vtbl::Collecting, name, value2, value3);
  }
  uint32_t File(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override { return 0; }
};

class RestoreAdapter final : public Progress,
                             public HostLink<BuEngRestoreProgress, BuEngRestoreProgressVtbl> {
 public:
  using Vtbl = BuEngRestoreProgressVtbl;

  uint32_t CancelCheck() override { return ThrottledCancelCheck(); }
  uint32_t PhaseChange(uint32_t p, uint32_t value2, uint32_t value3) override {
    return ForwardPhase(p, value2, value3);
  }
  uint32_t Transferring(uint64_t done, uint64_t total) override {
    return ForwardTransferring(done, total);
  }
  uint32_t Comparing(const char16_t* name, uint64_t value2, uint64_t value3) override {
    return Forward(host, &Vtbl::Comparing, name, value2, value3);
  }
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t value) override {
    return Forward(host, &Vtbl::FailedFile, path, NormalizeReturnCode(ctx.GetCode()), value);
  }
  uint32_t FailedLmeFile(const char16_t* path, uint32_t code, uint32_t value) override {
    return Forward(host, &Vtbl::FailedFile, path, code, value);
  }
  uint32_t Collecting(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t File(const char16_t* name, uint64_t value2, uint64_t value3) override {
    return Forward(host, &Vtbl::File, name, value2, value3);
  }
  uint32_t OverwriteCheck(const char16_t* path, uint64_t value2, uint64_t value3) override {
    return Forward(host, &Vtbl::OverwriteCheck, path, value2, value3);
  }
};

// The adapter of the other sessions: only cancel checks, phases and transfer progress reach
// the host.
class SessionAdapter final : public Progress,
                             public HostLink<BuEngSessionProgress, BuEngSessionProgressVtbl> {
 public:
  using Vtbl = BuEngSessionProgressVtbl;

  uint32_t CancelCheck() override { return ThrottledCancelCheck(); }
  uint32_t PhaseChange(uint32_t p, uint32_t value2, uint32_t value3) override {
    return ForwardPhase(p, value2, value3);
  }
  uint32_t Transferring(uint64_t done, uint64_t total) override {
    return ForwardTransferring(done, total);
  }
  uint32_t Comparing(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override { return 0; }
  uint32_t FailedLmeFile(const char16_t*, uint32_t, uint32_t) override { return 0; }
  uint32_t Collecting(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t File(const char16_t*, uint64_t, uint64_t) override { return 0; }
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override { return 0; }
};

StatisticsAdapter gStatisticsAdapter;
BackupAdapter gBackupAdapter;
RestoreAdapter gRestoreAdapter;
SessionAdapter gSessionAdapter;

}  // namespace

// gNopProgress: the engine's debug trace discards what it would report, so every operation
// simply answers 0 (go on).
NopProgress gNopProgress;

uint32_t NopProgress::Rule(int32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::DirectoryUtf8(const char*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Directory(const char16_t*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::FileUtf8(const char*, const char*, uint64_t, int32_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::File(const char16_t*, const char16_t*, uint64_t, int32_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::FailedFileUtf8(const char*, const CallContext&, uint32_t) {
  return 0;
}
uint32_t NopProgress::FailedFile(const char16_t*, const CallContext&, uint32_t) {
  return 0;
}
uint32_t NopProgress::CancelCheck() {
  return 0;
}
uint32_t NopProgress::PhaseChange(uint32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Transferring(uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::Comparing(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::FailedLmeFile(const char16_t*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Collecting(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::File(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::OverwriteCheck(const char16_t*, uint64_t, uint64_t) {
  return 0;
}

namespace {
WalkProgress* gCurrentWalk = &gNopProgress;
Progress* gCurrentProgress = &gNopProgress;

std::u16string WideOf(const char* text) {
  return text ? Utf8ToUtf16(text) : std::u16string();
}
}  // namespace

uint32_t WalkProgress::DirectoryUtf8(const char* folder, uint32_t value2, uint32_t value3) {
  return Directory(WideOf(folder).c_str(), value2, value3);
}

uint32_t WalkProgress::FileUtf8(const char* folder, const char* name, uint64_t bytes,
                                int32_t ruleIndex, uint64_t growth) {
  return File(WideOf(folder).c_str(), WideOf(name).c_str(), bytes, ruleIndex, growth);
}

uint32_t WalkProgress::FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) {
  return FailedFile(WideOf(path).c_str(), ctx, value);
}

uint32_t Progress::FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) {
  return FailedFile(WideOf(path).c_str(), ctx, value);
}

WalkProgress& CurrentWalkProgress() {
  return *gCurrentWalk;
}
Progress& CurrentProgress() {
  return *gCurrentProgress;
}

ProgressBinding::ProgressBinding(ProgressKind kind, void* previousHost, WalkProgress* walk,
                                 Progress* progress)
    : kind_(kind),
      previousHost_(previousHost),
      previousWalk_(std::exchange(gCurrentWalk, walk)),
      previousProgress_(std::exchange(gCurrentProgress, progress)) {}

ProgressBinding::ProgressBinding(BuEngStatisticsProgress* host)
    : ProgressBinding(ProgressKind::kStatistics, std::exchange(gStatisticsAdapter.host, host),
                      &gStatisticsAdapter, &gNopProgress) {}

ProgressBinding::ProgressBinding(BuEngBackupProgress* host)
    : ProgressBinding(ProgressKind::kBackup, std::exchange(gBackupAdapter.host, host),
                      &gBackupAdapter, &gBackupAdapter) {}

ProgressBinding::ProgressBinding(BuEngRestoreProgress* host)
    : ProgressBinding(ProgressKind::kRestore, std::exchange(gRestoreAdapter.host, host),
                      &gNopProgress, &gRestoreAdapter) {}

ProgressBinding::ProgressBinding(BuEngSessionProgress* host)
    : ProgressBinding(ProgressKind::kSession, std::exchange(gSessionAdapter.host, host),
                      &gNopProgress, &gSessionAdapter) {}

ProgressBinding::~ProgressBinding() {
  switch (kind_) {
    case ProgressKind::kStatistics:
      gStatisticsAdapter.host = static_cast<BuEngStatisticsProgress*>(previousHost_);
      break;
    case ProgressKind::kBackup:
      gBackupAdapter.host = static_cast<BuEngBackupProgress*>(previousHost_);
      break;
    case ProgressKind::kRestore:
      gRestoreAdapter.host = static_cast<BuEngRestoreProgress*>(previousHost_);
      break;
    case ProgressKind::kSession:
      gSessionAdapter.host = static_cast<BuEngSessionProgress*>(previousHost_);
      break;
  }
  gCurrentWalk = previousWalk_;
  gCurrentProgress = previousProgress_;
}

RuleStatisticsScope::RuleStatisticsScope(BuEngRuleCounts* counts)
    : previousItems_(gStatisticsAdapter.items), previousEntries_(gStatisticsAdapter.entries) {
  if (counts && counts->items) {
    gStatisticsAdapter.items = counts->items;
    gStatisticsAdapter.entries = std::min<uint32_t>(counts->count, counts->size);
  } else {
    gStatisticsAdapter.items = nullptr;
    gStatisticsAdapter.entries = 0;
  }
}

RuleStatisticsScope::~RuleStatisticsScope() {
  gStatisticsAdapter.items = previousItems_;
  gStatisticsAdapter.entries = previousEntries_;
}

uint32_t AdapterPhase(ProgressKind kind) {
  switch (kind) {
    case ProgressKind::kStatistics:
      return gStatisticsAdapter.phase;
    case ProgressKind::kBackup:
      return gBackupAdapter.phase;
    case ProgressKind::kRestore:
      return gRestoreAdapter.phase;
    case ProgressKind::kSession:
      return gSessionAdapter.phase;
  }
  return 9;
}

int32_t StatisticsRuleIndex() {
  return gStatisticsAdapter.ruleIndex();
}

void SetProgressClock(ProgressClock clock) {
  gClock = clock;
}

void ResetCancelThrottle() {
  gStatisticsAdapter.throttle.Reset();
  gBackupAdapter.throttle.Reset();
  gRestoreAdapter.throttle.Reset();
  gSessionAdapter.throttle.Reset();
}

// The status interface.

namespace {

// The engine's own status object: its reports go to the debug trace, which discards them.
uint32_t StatusStateNop(BuEngStatus*, uint32_t, char16_t) {
  return 0;
}
uint32_t StatusTextNop(BuEngStatus*, const char16_t*) {
  return 0;
}
uint32_t StatusOpcodeNop(BuEngStatus*, uint32_t) {
  return 0;
}
uint32_t StatusAnimationNop(BuEngStatus*, int32_t) {
  return 0;
}
uint32_t StatusStatNop(BuEngStatus*, const BuEngJobStatistics*) {
  return 0;
}

const BuEngStatusVtbl kEngineStatusVtbl = {
    StatusStateNop,  StatusTextNop,      StatusTextNop, StatusTextNop,
    StatusOpcodeNop, StatusAnimationNop, StatusStatNop,
};
BuEngStatus gEngineStatus = {&kEngineStatusVtbl};
BuEngStatus* gStatus = &gEngineStatus;

}  // namespace

BuEngStatus* EngineStatus() {
  return &gEngineStatus;
}
void BindStatus(BuEngStatus* status) {
  gStatus = status ? status : &gEngineStatus;
}
void UnbindStatus() {
  gStatus = &gEngineStatus;
}

void StatusState(uint32_t state, char16_t drive) {
  Forward(gStatus, &BuEngStatusVtbl::State, state, drive);
}
void StatusDir(const char16_t* text) {
  Forward(gStatus, &BuEngStatusVtbl::Dir, text);
}
void StatusFile(const char16_t* text) {
  Forward(gStatus, &BuEngStatusVtbl::File, text);
}
void StatusOp(const char16_t* text) {
  Forward(gStatus, &BuEngStatusVtbl::Op, text);
}
void StatusOpcode(uint32_t messageNumber) {
  Forward(gStatus, &BuEngStatusVtbl::Opcode, messageNumber);
}
void StatusAnimation(int32_t animation) {
  Forward(gStatus, &BuEngStatusVtbl::Animation, animation);
}
void StatusStat(const BuEngJobStatistics* stats) {
  Forward(gStatus, &BuEngStatusVtbl::Stat, stats);
}

void StatusMessage(uint16_t number, std::initializer_list<FmtArg> args) {
  StatusOpcode(number);
  const std::u16string text = FormatMessageNumber(number, args);
  StatusOp(text.c_str());
}

}  // namespace bueng
