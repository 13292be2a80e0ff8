// The host's progress and status objects behind the engine's progress and status interfaces.
//
// At the start of each interface operation a ProgressBinding points the current WalkProgress and
// Progress (base/Progress.h) at the adapter of the operation's family, which forwards to the
// host's progress object of that kind; at its end the binding puts everything back. A backup
// session binds the host's status object; until then, and after UnbindStatus, status reports go
// to the engine's own object, which discards them. The records the host receives (rule file
// records, job statistics) are converted here from the engine's own types, and the host's rule
// count table to and from the selection's.
//
// All of this state is process-wide and used only under the engine lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/Progress.h"
#include "bueng/bueng.h"
#include "select/InclStat.h"

namespace bueng {
class CallContext;
}

namespace bueng::engine {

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
  ProgressBinding(ProgressKind kind, void* previousHost, WalkProgress* walk, Progress* progress);

  ProgressKind kind_;
  void* previousHost_;
  ProgressScope scope_;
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

// The status binding of backup sessions.
BuEngStatus* EngineStatus();
void BindStatus(BuEngStatus* status);
void UnbindStatus();

// The job statistics record as the host's Stat receives it.
BuEngJobStatistics HostJobStatistics(const JobStatistics& stats);

// The per-rule statistics of a host's rule count table (null: 0x20000069): the table's count,
// size and items go to the selection and come back with its answer, also when it fails.
[[nodiscard]] uint32_t HostSelectionCountsPerRule(CallContext& ctx, std::u16string_view ruleFile,
                                                  BuEngRuleCounts* counts, SelectionResult& out);

}  // namespace bueng::engine
