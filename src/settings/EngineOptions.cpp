/*
 * Holds the engine's process-wide options in global storage that any thread may read or write.
 * Each scalar option has its own atomic, so its setter is a single store and its getter a single
 * load, with no lock. The two encrypted-file values are packed into one 64-bit word, so both
 * change in a single store. The CSL path and the last-session statistics share one mutex, and all
 * three live in function-local statics that are built on first use. ResetOptions sends every value
 * back through its own setter.
 */
#include "settings/EngineOptions.h"

#include <atomic>
#include <mutex>

namespace bueng::options {
namespace {

std::atomic<uint32_t> gTransferLimit{0};
// Both encrypted-file values in one word, so a reader never sees half of an update.
std::atomic<uint64_t> gEncryptedHandling{0};
std::atomic<uint32_t> gThrottlePercent{0};
std::atomic<uint32_t> gReturnFileOption{0};
std::atomic<uint32_t> gQuotaCheck{0};
std::atomic<uint32_t> gStopWhenUnchanged{0};
std::atomic<uint32_t> gSessionDataLimit{0};
std::atomic<uint32_t> gMinimumFreeSpace{0};
std::atomic<MediaHandler*> gLocalMediaHandler{nullptr};
std::atomic<uint32_t> gSecureConnection{0};

// The texts and records are not scalars: they are guarded by one small lock of their own.
std::mutex& ValueMutex() {
  // A function-local static is built on the first call, and that start-up is thread-safe, so the
  // lock exists before any setter or getter takes it.
  static std::mutex m;
  return m;
}
std::u16string& CslPathValue() {
  static std::u16string path;
  return path;
}
SessionStatistics& LastSessionValue() {
  static SessionStatistics stats;
  return stats;
}

}  // namespace

void SetTransferLimit(uint32_t count) {
  gTransferLimit.store(count);
}
uint32_t TransferLimit() {
  return gTransferLimit.load();
}

void SetEncryptedFileHandling(uint32_t rawReading, uint32_t plainReading) {
  // The raw value goes in the low 32 bits and the plain value in the high 32. For example, raw 1
  // and plain 2 store 0x0000000200000001.
  gEncryptedHandling.store(static_cast<uint64_t>(rawReading) |
                           (static_cast<uint64_t>(plainReading) << 32));
}
EncryptedFileHandling GetEncryptedFileHandling() {
  const uint64_t v = gEncryptedHandling.load();
  // Truncating the word gives back the low half (raw), and shifting it by 32 gives the high half
  // (plain), both from the one load.
  return {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

void SetThrottlePercent(uint32_t percent) {
  gThrottlePercent.store(percent);
}
uint32_t ThrottlePercent() {
  return gThrottlePercent.load();
}

void SetReturnFileOption(uint32_t value) {
  gReturnFileOption.store(value);
}
uint32_t ReturnFileOption() {
  return gReturnFileOption.load();
}

void SetQuotaCheck(uint32_t value) {
  gQuotaCheck.store(value);
}
uint32_t QuotaCheck() {
  return gQuotaCheck.load();
}

void SetStopWhenUnchanged(uint32_t value) {
  gStopWhenUnchanged.store(value);
}
uint32_t StopWhenUnchanged() {
  return gStopWhenUnchanged.load();
}

void SetSessionDataLimit(uint32_t kilobytes) {
  gSessionDataLimit.store(kilobytes);
}
uint32_t SessionDataLimit() {
  return gSessionDataLimit.load();
}

void SetMinimumFreeSpace(uint32_t kilobytes) {
  gMinimumFreeSpace.store(kilobytes);
}
uint32_t MinimumFreeSpace() {
  return gMinimumFreeSpace.load();
}

void SetLocalMediaHandler(MediaHandler* handler) {
  gLocalMediaHandler.store(handler);
}
MediaHandler* LocalMediaHandler() {
  return gLocalMediaHandler.load();
}

void SetSecureConnection(uint32_t enabled) {
  gSecureConnection.store(enabled);
}
uint32_t SecureConnection() {
  return gSecureConnection.load();
}

void SetCslFilePath(std::u16string_view path) {
  // The copy is built before the lock is taken, so the allocation happens outside it. The swap
  // leaves the old text in `copy`, which is freed after `lock` is destroyed, because locals are
  // destroyed in reverse order.
  std::u16string copy(path);
  std::lock_guard<std::mutex> lock(ValueMutex());
  CslPathValue().swap(copy);
}
std::u16string CslFilePath() {
  std::lock_guard<std::mutex> lock(ValueMutex());
  // The caller gets a copy made while the lock is held, so it never sees a path that is only
  // partly written.
  return CslPathValue();
}

void StoreLastSessionStatistics(const SessionStatistics& stats) {
  std::lock_guard<std::mutex> lock(ValueMutex());
  // The whole record is assigned under the lock, so a concurrent reader gets either the old
  // statistics or the new ones.
  LastSessionValue() = stats;
}
SessionStatistics LastSessionStatistics() {
  std::lock_guard<std::mutex> lock(ValueMutex());
  return LastSessionValue();
}

// The options are reset one call at a time, not as one atomic step, so a reader running at the
// same time may see some options reset and others not yet.
void ResetOptions() {
  SetTransferLimit(0);
  SetEncryptedFileHandling(0, 0);
  SetThrottlePercent(0);
  SetReturnFileOption(0);
  SetQuotaCheck(0);
  SetStopWhenUnchanged(0);
  SetSessionDataLimit(0);
  SetMinimumFreeSpace(0);
  SetLocalMediaHandler(nullptr);
  SetSecureConnection(0);
  SetCslFilePath(u"");
  StoreLastSessionStatistics(SessionStatistics{});
}

}  // namespace bueng::options
