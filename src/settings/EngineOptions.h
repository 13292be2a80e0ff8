// Process-wide engine options that the host sets through the interface's pure setters, and the
// statistics of the last session. Scalars are stored atomically, so the setters need no engine
// lock; later subsystems read them through the getters. Every value starts at its default when
// the library loads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Progress.h"

namespace bueng::options {

// The host's local-media handler as the options keep it: an object of the host's that only the
// interface layer (src/engine) turns back into its own type.
struct MediaHandler;

// Limit that ends a server session's request loop once either counter reaches it (0: none).
void SetTransferLimit(uint32_t count);
uint32_t TransferLimit();

// How files carrying the encryption attribute are read: raw, plain, or (neither) left out.
struct EncryptedFileHandling {
  uint32_t rawReading = 0;
  uint32_t plainReading = 0;
};
void SetEncryptedFileHandling(uint32_t rawReading, uint32_t plainReading);
EncryptedFileHandling GetEncryptedFileHandling();

// Share of the line the engine may use, 0..100 (0 and 100: no throttling). The caller checks
// the range.
void SetThrottlePercent(uint32_t percent);
uint32_t ThrottlePercent();

// Return-file option: nonzero allows restore destinations of 260 characters and more.
void SetReturnFileOption(uint32_t value);
uint32_t ReturnFileOption();

// 1: a server backup first checks the account's quota.
void SetQuotaCheck(uint32_t value);
uint32_t QuotaCheck();

// 1: the compare loop ends the session when the catalog has no changes.
void SetStopWhenUnchanged(uint32_t value);
uint32_t StopWhenUnchanged();

// Kilobytes of archive a session may write before it takes no further files (0: no limit).
void SetSessionDataLimit(uint32_t kilobytes);
uint32_t SessionDataLimit();

// The host's minimum free space in kilobytes on the data folder's drive.
void SetMinimumFreeSpace(uint32_t kilobytes);
uint32_t MinimumFreeSpace();

// The host's local-media handler; null means the built-in one.
void SetLocalMediaHandler(MediaHandler* handler);
MediaHandler* LocalMediaHandler();

// Whether new server connections use TLS (EnableSecureConnection).
void SetSecureConnection(uint32_t enabled);
uint32_t SecureConnection();

// Path of the common software library file that backup jobs read (empty until set).
void SetCslFilePath(std::u16string_view path);
std::u16string CslFilePath();

// The statistics of the last session, kept for GetLastSessionStatistics; zero until a session
// stores them.
struct SessionStatistics {
  uint32_t sessionType = 0;
  uint32_t resultCode = 0;
  uint32_t protectedFiles = 0;
  uint32_t failedFiles = 0;
  uint32_t rounds = 0;
  uint64_t setDescriptor = 0;
  uint64_t startTime = 0;  // 100 ns units since 1601-01-01 UTC
  uint64_t endTime = 0;
  JobStatistics job{};  // the statistics of the session's last job
};
void StoreLastSessionStatistics(const SessionStatistics& stats);
SessionStatistics LastSessionStatistics();

// Puts every option back to its value at library load.
void ResetOptions();

}  // namespace bueng::options
