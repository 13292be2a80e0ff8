/*
 * Records the last session's statistics. The constructor stamps the session type and start time.
 * Store stamps the end time, copies the outcome and job statistics, and hands the whole record to
 * the engine options.
 */
#include "session/SessionStats.h"

#include "platform/PlatformFs.h"

namespace bueng {

SessionStats::SessionStats(uint32_t sessionType) {
  stats_.sessionType = sessionType;
  stats_.startTime = platform::FileTimeNow();
}

void SessionStats::Store(uint32_t resultCode, uint32_t protectedFiles, uint32_t failedFiles,
                         uint32_t rounds, uint64_t setDescriptor, const JobStatistics& job) {
  stats_.endTime = platform::FileTimeNow();
  stats_.resultCode = resultCode;
  stats_.protectedFiles = protectedFiles;
  stats_.failedFiles = failedFiles;
  stats_.rounds = rounds;
  stats_.setDescriptor = setDescriptor;
  stats_.job = job;
  options::StoreLastSessionStatistics(stats_);
}

}  // namespace bueng
