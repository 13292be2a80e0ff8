/*
 * Puts the host's progress and status objects behind the engine's interfaces through process-wide
 * adapters, one per operation family plus one for status. A ProgressBinding installs its host in
 * the adapter's host pointer, remembers the one it displaced, and points the current WalkProgress
 * and Progress at the adapter until its destructor undoes both. Each adapter forwards calls
 * through the host's function table, answering 0 when there is no host or no entry, and lets
 * cancel checks through about once a second per adapter. Job statistics and rule count tables are
 * converted between engine and host layouts here.
 */
#include "engine/HostProgress.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/CallContext.h"

namespace bueng::engine {

static constexpr const char kModule[] = "HostProgress";

namespace {

using Clock = std::chrono::steady_clock;
// The throttle counts in 100-nanosecond units: a check is due when more than 9999999 of them
// (one second) have passed since the last forwarded one.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
// A check exactly one second (10000000 ticks) after the last forwarded one is due; one at 9999999
// ticks is not.
constexpr int64_t kCancelQuietTicks = 9'999'999;

// Null means the steady clock; SetProgressClock lets a caller supply its own time source for every
// throttle at once.
ProgressClock gClock = nullptr;

Clock::time_point Now() {
  return gClock ? gClock() : Clock::now();
}

// Each adapter owns one, so the families are throttled separately; the first check after
// construction or Reset always passes.
class CancelThrottle {
 public:
  // True when a check may reach the host now; the time then becomes the new reference.
  bool Due() {
    const Clock::time_point now = Now();
    // duration_cast truncates to whole ticks; a supplied clock that goes backwards gives a
    // negative count, which stays within the bound, so no check forwards until the time passes the
    // reference by more than a second.
    if (checked_ && std::chrono::duration_cast<Ticks>(now - last_).count() <= kCancelQuietTicks)
      return false;
    checked_ = true;
    // Only a passing check moves the reference, so a steady stream of checks reaches the host
    // about once per second, not once per second of quiet.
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
  // The host object itself is passed as the first argument, as its table's functions expect; a
  // host may leave entries it does not handle null and is then answered 0 as if it had.
  if (!host || !host->vtbl) return 0;
  auto fn = host->vtbl->*member;
  return fn ? fn(host, args...) : 0;
}

// What every adapter keeps of its host: the host's object (null: forwarded calls answer 0), the
// last phase passed on (9 before the first) and the throttle of its cancel checks.
template <class Host, class Vtbl>
struct HostLink {
  uint32_t ThrottledCancelCheck() {
    // The host test comes first, so while no host is bound the throttle is not consumed and keeps
    // its last reference.
    if (!host || !throttle.Due()) return 0;
    return Forward(host, &Vtbl::CancelCheck);
  }
  uint32_t ForwardPhase(uint32_t p, uint32_t value2, uint32_t value3) {
    // The phase is recorded before forwarding and even with no host bound, so AdapterPhase reports
    // it whatever the host answers.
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
    // Kept even when no host is bound, so StatisticsRuleIndex follows the walk either way.
    ruleIndex_ = ruleIndex;
    return Forward(host, &Vtbl::Rule, ruleIndex, value2, value3);
  }
  uint32_t Directory(const char16_t* folder, uint32_t value2, uint32_t value3) override {
    return Forward(host, &Vtbl::Directory, folder, value2, value3);
  }
  uint32_t File(const char16_t* folder, const char16_t* name, uint64_t bytes, int32_t ruleIndex,
                uint64_t growth) override {
    // Value-initialised so fields not set below reach the host as 0; it lives only for the
    // forwarded call, so the host gets an address that is gone once File returns.
    BuEngRuleFileRecord record{};
    record.ruleIndex = ruleIndex;
    record.bytes = bytes;
    record.growthBytes = growth;
    return Forward(host, &Vtbl::File, folder, name,
                   static_cast<const BuEngRuleFileRecord*>(&record));
  }
  // Failures met during a statistics walk are not passed on to the host.
  uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override { return 0; }
  uint32_t CancelCheck() override { return ThrottledCancelCheck(); }

  int32_t ruleIndex() const { return ruleIndex_; }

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
  // The backup host's File gets only the name, bytes and growth: the folder and rule index are
  // dropped.
  uint32_t File(const char16_t*, const char16_t* name, uint64_t bytes, int32_t,
                uint64_t growth) override {
    return Forward(host, &Vtbl::File, name, bytes, growth);
  }
  uint32_t FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) override {
    return WalkProgress::FailedFileUtf8(path, ctx, value);
  }
  uint32_t FailedFile(const char16_t* path, const CallContext& ctx, uint32_t value) override {
    // The context's code goes through NormalizeReturnCode before the host sees it, while
    // FailedLmeFile passes its code unchanged to the same table entry.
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
  // The backup host hears of files from the walk-side File above; the Progress-side File and
  // OverwriteCheck never reach it.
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
  // A restore host is not told of collecting; only the restore-side File and OverwriteCheck reach
  // its table.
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

// Fixed objects whose host pointers the bindings swap; nesting works because each binding keeps
// the pointer it displaced.
StatisticsAdapter gStatisticsAdapter;
BackupAdapter gBackupAdapter;
RestoreAdapter gRestoreAdapter;
SessionAdapter gSessionAdapter;

}  // namespace

// The displaced host arrives already exchanged out by the public constructor's argument, before
// scope_ switches the current objects.
ProgressBinding::ProgressBinding(ProgressKind kind, void* previousHost, WalkProgress* walk,
                                 Progress* progress)
    : kind_(kind), previousHost_(previousHost), scope_(walk, progress) {}

// std::exchange installs the new host and hands back the old one, which the destructor restores;
// bindings of one kind must therefore end in reverse order of creation.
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
  // Only the host pointer is put back: the phase and throttle keep what this binding left, so an
  // outer binding resumes with them.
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
  // scope_ then restores the previous current objects.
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
  // Reached only for a value outside the enumerators, such as a cast integer; it answers the same
  // 9 an unused adapter holds.
  return 9;
}

int32_t StatisticsRuleIndex() {
  return gStatisticsAdapter.ruleIndex();
}

void SetProgressClock(ProgressClock clock) {
  gClock = clock;
}

// The status adapter has no throttle, so only the four progress adapters are reset.
void ResetCancelThrottle() {
  gStatisticsAdapter.throttle.Reset();
  gBackupAdapter.throttle.Reset();
  gRestoreAdapter.throttle.Reset();
  gSessionAdapter.throttle.Reset();
}

// The status interface.

namespace {

// The byte count stays split in its two halves; nothing is recombined or carried.
BuEngCounter HostCounter(const JobCounter& c) {
  BuEngCounter out{};
  out.bytesLow = c.bytesLow;
  out.bytesHigh = c.bytesHigh;
  out.files = c.files;
  return out;
}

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

// Initialised by position, so each entry must match the table's member order by type; the three
// text entries share one function, so their relative order does not matter.
const BuEngStatusVtbl kEngineStatusVtbl = {
    StatusStateNop,  StatusTextNop,      StatusTextNop, StatusTextNop,
    StatusOpcodeNop, StatusAnimationNop, StatusStatNop,
};
// The fallback host object: its table has no null entries, so Forward always reaches one of the
// no-ops while it is bound.
BuEngStatus gEngineStatus = {&kEngineStatusVtbl};

// The engine's status reports on their way to the bound host object.
class StatusAdapter final : public StatusReports {
 public:
  // Results of the host's status functions are dropped: status reports are one-way.
  void State(uint32_t state, char16_t drive) override {
    Forward(host, &BuEngStatusVtbl::State, state, drive);
  }
  void Dir(const char16_t* text) override { Forward(host, &BuEngStatusVtbl::Dir, text); }
  void File(const char16_t* text) override { Forward(host, &BuEngStatusVtbl::File, text); }
  void Op(const char16_t* text) override { Forward(host, &BuEngStatusVtbl::Op, text); }
  void Opcode(uint32_t messageNumber) override {
    Forward(host, &BuEngStatusVtbl::Opcode, messageNumber);
  }
  void Animation(int32_t animation) override {
    Forward(host, &BuEngStatusVtbl::Animation, animation);
  }
  void Stat(const JobStatistics* stats) override {
    // A null statistics pointer still reaches the host, as a null record, rather than being
    // skipped.
    if (!stats) {
      Forward(host, &BuEngStatusVtbl::Stat, static_cast<const BuEngJobStatistics*>(nullptr));
      return;
    }
    // Converted into a local record whose address is valid only during the forwarded call.
    const BuEngJobStatistics record = HostJobStatistics(*stats);
    Forward(host, &BuEngStatusVtbl::Stat, &record);
  }

  // Never null: BindStatus and UnbindStatus put gEngineStatus in place of null.
  BuEngStatus* host = &gEngineStatus;
};

StatusAdapter gStatusAdapter;

}  // namespace

BuEngStatus* EngineStatus() {
  return &gEngineStatus;
}
void BindStatus(BuEngStatus* status) {
  // Binding null is the same as unbinding.
  gStatusAdapter.host = status ? status : &gEngineStatus;
  SetCurrentStatus(&gStatusAdapter);
}
void UnbindStatus() {
  gStatusAdapter.host = &gEngineStatus;
  // The adapter stays the current status object after unbinding, so later reports reach the
  // discarding object instead of a host that was unbound.
  SetCurrentStatus(&gStatusAdapter);
}

// The fields are copied one by one between the two layouts; a field added to either side must be
// added here too, or the host sees it as 0 from the value-initialised record.
BuEngJobStatistics HostJobStatistics(const JobStatistics& s) {
  BuEngJobStatistics out{};
  out.flag = s.flag;
  out.magic = s.magic;
  out.recordVersion = s.recordVersion;
  out.selected = HostCounter(s.selected);
  out.excluded = HostCounter(s.excluded);
  out.unchanged = HostCounter(s.unchanged);
  out.unreadable = HostCounter(s.unreadable);
  out.deleted = HostCounter(s.deleted);
  out.retired = HostCounter(s.retired);
  out.wholeFileRefs = HostCounter(s.wholeFileRefs);
  out.libraryFiles = HostCounter(s.libraryFiles);
  out.foldersWalked = s.foldersWalked;
  out.greatestDepth = s.greatestDepth;
  out.blockSize = s.blockSize;
  out.archiveBytesLow = s.archiveBytesLow;
  out.archiveBytesCarries = s.archiveBytesCarries;
  out.archiveBlocks = s.archiveBlocks;
  out.transmitValue = s.transmitValue;
  out.transmitValue2 = s.transmitValue2;
  out.storedFiles = HostCounter(s.storedFiles);
  // Copied as raw bytes, sized by the host's field.
  std::memcpy(out.productVersion, s.productVersion, sizeof out.productVersion);
  out.zero = s.zero;
  out.setDescriptor = s.setDescriptor;
  out.walkProgress = s.walkProgress;
  out.usedBytes = s.usedBytes;
  out.totalBytes = s.totalBytes;
  out.skipped = HostCounter(s.skipped);
  out.archiveFileBytes = s.archiveFileBytes;
  out.catalogFileBytes = s.catalogFileBytes;
  return out;
}

// The rule count table.

uint32_t HostSelectionCountsPerRule(CallContext& ctx, std::u16string_view ruleFile,
                                    BuEngRuleCounts* counts, SelectionResult& out) {
  // Without a table the selection still runs with none, and only its result code is passed on.
  if (!counts) {
    BU_TRY(ctx, SelectionCountsPerRule(ctx, ruleFile, nullptr, out));
    return 0;
  }
  // The selection works on a copy of the host's items and every item comes back, so that what
  // the selection left untouched stays as the host had it. The copy has room for one more item,
  // so that a table of no items still has an address.
  const uint16_t size = counts->items ? counts->size : 0;
  // A table whose items are null is read here as size 0, though its stated size still goes to the
  // selection below.
  std::vector<RuleCounts> items(size_t{size} + 1);
  for (uint16_t i = 0; i < size; ++i) {
    // The host's growthBytes is the third RuleCounts member, read back below as growth.
    items[i] = {counts->items[i].files, counts->items[i].bytes, counts->items[i].growthBytes};
  }
  // The host's size goes through unchanged, and the items pointer is null when the host gave none,
  // so the selection sees the table's shape as the host made it.
  RuleCountTable table{counts->count, counts->size, counts->items ? items.data() : nullptr};
  const uint32_t rc = SelectionCountsPerRule(ctx, ruleFile, &table, out);
  // The count and items are written back before rc is examined, so the host gets the selection's
  // answer even when it fails; only the first size items return, so a host size of 3 copies back
  // items 0 to 2 whatever the count says.
  counts->count = table.count;
  for (uint16_t i = 0; i < size; ++i) {
    counts->items[i] = {items[i].files, items[i].bytes, items[i].growth};
  }
  BU_TRY(ctx, rc);
  return 0;
}

}  // namespace bueng::engine
