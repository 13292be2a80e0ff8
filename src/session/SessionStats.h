// The bookkeeping of a session for the host's question about the last session: when it started
// and ended, how it ended, what it counted, and the statistics of its last job. A session's
// driver starts the clock before the work and stores the outcome after it; the interface layer
// only converts what is stored into the host's record.
#pragma once
#include <cstdint>

#include "base/Progress.h"
#include "settings/EngineOptions.h"

namespace bueng {

// Session types as the host's statistics record names them.
inline constexpr uint32_t kBackupSessionType = 6;

class SessionStats {
 public:
  // Starts the clock.
  explicit SessionStats(uint32_t sessionType);

  // Stops the clock and keeps the outcome as the last session's statistics.
  void Store(uint32_t resultCode, uint32_t protectedFiles, uint32_t failedFiles, uint32_t rounds,
             uint64_t setDescriptor, const JobStatistics& job);

 private:
  options::SessionStatistics stats_;
};

}  // namespace bueng
