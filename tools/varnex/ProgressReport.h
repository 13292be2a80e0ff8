// The host progress objects varnex hands the engine (backup, restore and session kinds): they
// count files and bytes, keep the files that failed, answer the engine's cancel checks after
// Ctrl-C, and draw one progress line on stderr when it is a terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bueng/bueng.h"

namespace varnex {

struct FailedFile {
  std::u16string path;  // engine path
  uint32_t code = 0;
};

class ProgressReport {
 public:
  // `show`: draw the progress line (only when stderr is a terminal as well).
  explicit ProgressReport(bool show);
  ~ProgressReport();
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  BuEngBackupProgress* backup() { return &backup_.base; }
  BuEngRestoreProgress* restore() { return &restore_.base; }
  BuEngSessionProgress* session() { return &session_.base; }

  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }
  const std::vector<FailedFile>& failures() const { return failures_; }
  double seconds() const;
  // Clears the progress line.
  void Finish();

 private:
  struct Backup {
    BuEngBackupProgress base;
    ProgressReport* owner;
  };
  struct Restore {
    BuEngRestoreProgress base;
    ProgressReport* owner;
  };
  struct Session {
    BuEngSessionProgress base;
    ProgressReport* owner;
  };

  static uint32_t BackupPhase(BuEngBackupProgress*, uint32_t, uint32_t, uint32_t);
  static uint32_t BackupDirectory(BuEngBackupProgress*, const char16_t*, uint32_t, uint32_t);
  static uint32_t BackupFile(BuEngBackupProgress*, const char16_t*, uint64_t, uint64_t);
  static uint32_t BackupNamed(BuEngBackupProgress*, const char16_t*, uint64_t, uint64_t);
  static uint32_t BackupTransferring(BuEngBackupProgress*, uint64_t, uint64_t);
  static uint32_t BackupFailed(BuEngBackupProgress*, const char16_t*, uint32_t, uint32_t);
  static uint32_t BackupCancel(BuEngBackupProgress*);
  static uint32_t RestorePhase(BuEngRestoreProgress*, uint32_t, uint32_t, uint32_t);
  static uint32_t RestoreFile(BuEngRestoreProgress*, const char16_t*, uint64_t, uint64_t);
  static uint32_t RestoreComparing(BuEngRestoreProgress*, const char16_t*, uint64_t, uint64_t);
  static uint32_t RestoreTransferring(BuEngRestoreProgress*, uint64_t, uint64_t);
  static uint32_t RestoreFailed(BuEngRestoreProgress*, const char16_t*, uint32_t, uint32_t);
  static uint32_t RestoreCancel(BuEngRestoreProgress*);
  static uint32_t RestoreOverwrite(BuEngRestoreProgress*, const char16_t*, uint64_t, uint64_t);
  static uint32_t SessionPhase(BuEngSessionProgress*, uint32_t, uint32_t, uint32_t);
  static uint32_t SessionTransferring(BuEngSessionProgress*, uint64_t, uint64_t);
  static uint32_t SessionCancel(BuEngSessionProgress*);

  void Current(const char16_t* name);
  void Transferred(uint64_t done, uint64_t total);
  void Failed(const char16_t* path, uint32_t code);
  uint32_t Cancelled() const;
  void Draw(bool force);

  Backup backup_;
  Restore restore_;
  Session session_;
  bool show_ = false;
  bool drawn_ = false;
  uint64_t files_ = 0;
  uint64_t bytes_ = 0;
  uint64_t total_ = 0;
  std::string current_;
  std::vector<FailedFile> failures_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace varnex
