// Progress reports and cancel checks from long operations to the host.
//
// Engine code reports through two interfaces, WalkProgress (directory walk, rule statistics,
// compare loop) and Progress (sessions, transmit, restore, local media), reached through the
// process-wide current objects. At the start of each interface operation a ProgressBinding
// points them at the adapter of the operation's family, which forwards to the host's progress
// object of that kind; at its end the binding puts everything back. Outside a binding both
// reach gNopProgress, which answers 0 (go on) to everything.
//
// Answers: nonzero from CancelCheck, PhaseChange, Transferring, File, Directory, Comparing or
// Collecting asks the caller to stop (it then records 0x200008B5); FailedFile and
// OverwriteCheck answer decisions that the caller interprets.
//
// All of this state is process-wide and used only under the engine lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "base/WFormat.h"
#include "bueng/bueng.h"

namespace bueng {

class CallContext;

class WalkProgress {
 public:
  virtual uint32_t Rule(int32_t ruleIndex, uint32_t value2, uint32_t value3) = 0;
  // UTF-8 form: converts the text (null reads as empty) and calls the wide form.
  virtual uint32_t DirectoryUtf8(const char* folder, uint32_t value2, uint32_t value3);
  virtual uint32_t Directory(const char16_t* folder, uint32_t value2, uint32_t value3) = 0;
  virtual uint32_t FileUtf8(const char* folder, const char* name, uint64_t bytes, int32_t ruleIndex,
                            uint64_t growth);
  virtual uint32_t File(const char16_t* folder, const char16_t* name, uint64_t bytes,
                        int32_t ruleIndex, uint64_t growth) = 0;
  [[nodiscard]] virtual uint32_t FailedFileUtf8(const char* path, const CallContext& ctx,
                                                uint32_t value);
  [[nodiscard]] virtual uint32_t FailedFile(const char16_t* path, const CallContext& ctx,
                                            uint32_t value) = 0;
  virtual uint32_t CancelCheck() = 0;

 protected:
  ~WalkProgress() = default;
};

class Progress {
 public:
  virtual uint32_t CancelCheck() = 0;
  virtual uint32_t PhaseChange(uint32_t phase, uint32_t value2, uint32_t value3) = 0;
  virtual uint32_t Transferring(uint64_t done, uint64_t total) = 0;
  // The file being read for comparison: its name, a total and the bytes done.
  virtual uint32_t Comparing(const char16_t* name, uint64_t value2, uint64_t value3) = 0;
  [[nodiscard]] virtual uint32_t FailedFileUtf8(const char* path, const CallContext& ctx,
                                                uint32_t value);
  [[nodiscard]] virtual uint32_t FailedFile(const char16_t* path, const CallContext& ctx,
                                            uint32_t value) = 0;
  // A failure of the local-media handler: the path and the handler's code.
  virtual uint32_t FailedLmeFile(const char16_t* path, uint32_t code, uint32_t value) = 0;
  // The file whose blocks were collected: its name and size.
  virtual uint32_t Collecting(const char16_t* name, uint64_t value2, uint64_t value3) = 0;
  // The file being worked on: its name or path and two values (size and bytes done when digested).
  virtual uint32_t File(const char16_t* name, uint64_t value2, uint64_t value3) = 0;
  // Whether an existing file may be replaced: 0 keep, 1 replace, 2 replace this and all further.
  virtual uint32_t OverwriteCheck(const char16_t* path, uint64_t value2, uint64_t value3) = 0;

 protected:
  ~Progress() = default;
};

// Both interfaces answering 0 to everything; the current objects outside any binding.
class NopProgress final : public WalkProgress, public Progress {
 public:
  uint32_t Rule(int32_t, uint32_t, uint32_t) override;
  uint32_t DirectoryUtf8(const char*, uint32_t, uint32_t) override;
  uint32_t Directory(const char16_t*, uint32_t, uint32_t) override;
  uint32_t FileUtf8(const char*, const char*, uint64_t, int32_t, uint64_t) override;
  uint32_t File(const char16_t*, const char16_t*, uint64_t, int32_t, uint64_t) override;
  [[nodiscard]] uint32_t FailedFileUtf8(const char*, const CallContext&, uint32_t) override;
  [[nodiscard]] uint32_t FailedFile(const char16_t*, const CallContext&, uint32_t) override;
  uint32_t CancelCheck() override;
  uint32_t PhaseChange(uint32_t, uint32_t, uint32_t) override;
  uint32_t Transferring(uint64_t, uint64_t) override;
  uint32_t Comparing(const char16_t*, uint64_t, uint64_t) override;
  uint32_t FailedLmeFile(const char16_t*, uint32_t, uint32_t) override;
  uint32_t Collecting(const char16_t*, uint64_t, uint64_t) override;
  uint32_t File(const char16_t*, uint64_t, uint64_t) override;
  uint32_t OverwriteCheck(const char16_t*, uint64_t, uint64_t) override;
};
extern NopProgress gNopProgress;

WalkProgress& CurrentWalkProgress();
Progress& CurrentProgress();

// The families of interface operations, each with its kind of host progress object.
enum class ProgressKind : int { kStatistics = 0, kBackup = 1, kRestore = 2, kSession = 3 };

// Binds the host's progress object (null allowed: forwarded calls then answer 0) to the adapter
// of its kind and points the current objects at that adapter for the binding's lifetime:
//   statistics: WalkProgress = statistics adapter, Progress = gNopProgress
//   backup:     both = backup adapter
//   restore:    WalkProgress = gNopProgress, Progress = restore adapter
//   session:    WalkProgress = gNopProgress, Progress = short adapter
// The destructor restores the previous host object of the kind (null at the outermost binding)
// and the previous current objects.
class ProgressBinding {
 public:
  explicit ProgressBinding(BuEngStatisticsProgress* host);
  explicit ProgressBinding(BuEngBackupProgress* host);
  explicit ProgressBinding(BuEngRestoreProgress* host);
  explicit ProgressBinding(BuEngSessionProgress* host);
  ~ProgressBinding();
  ProgressBinding(const ProgressBinding&) = delete;
  ProgressBinding& operator=(const ProgressBinding&) = delete;

 private:
  // Keeps the kind's previous host and points the current objects at `walk` and `progress`.
  ProgressBinding(ProgressKind kind, void* previousHost, WalkProgress* walk, Progress* progress);

  ProgressKind kind_;
  void* previousHost_;
  WalkProgress* previousWalk_;
  Progress* previousProgress_;
};

// Makes the host's per-rule statistics table active for the statistics adapter while the scope
// lives: every File report whose rule index is in 0 .. min(count, size) - 1 adds to that item.
// A null table or one without items leaves no table active.
class RuleStatisticsScope {
 public:
  explicit RuleStatisticsScope(BuEngRuleCounts* counts);
  ~RuleStatisticsScope();
  RuleStatisticsScope(const RuleStatisticsScope&) = delete;
  RuleStatisticsScope& operator=(const RuleStatisticsScope&) = delete;

 private:
  BuEngSelectionTotals* previousItems_;
  uint32_t previousEntries_;
};

// The last phase passed to the adapter of a kind (9 before the first).
uint32_t AdapterPhase(ProgressKind kind);
// The rule index last passed to the statistics adapter's Rule.
int32_t StatisticsRuleIndex();

// The clock of the cancel-check throttle: a check reaches the host only when more than one
// second has passed since the last one that did. Null restores the monotonic clock.
using ProgressClock = std::chrono::steady_clock::time_point (*)();
void SetProgressClock(ProgressClock clock);
// Forgets the times of the last forwarded checks, so that each adapter's next check forwards.
void ResetCancelThrottle();

// The status interface of backup sessions. A session binds its status object when it starts;
// until then, and after UnbindStatus, reports go to the engine's own object, which discards
// them.
BuEngStatus* EngineStatus();
void BindStatus(BuEngStatus* status);
void UnbindStatus();
void StatusState(uint32_t state, char16_t drive);
void StatusDir(const char16_t* text);
void StatusFile(const char16_t* text);
void StatusOp(const char16_t* text);
void StatusOpcode(uint32_t messageNumber);
void StatusAnimation(int32_t animation);
void StatusStat(const BuEngJobStatistics* stats);
// Shows message `number` formatted with `args`: Opcode with the number, then Op with its text.
void StatusMessage(uint16_t number, std::initializer_list<FmtArg> args = {});

}  // namespace bueng
