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

class Engine;

// What the progress line shows: files and bytes so far, the bytes expected in all (0: not
// known), the seconds since the start and the file at hand (a host path).
struct ProgressFigures {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;
  double seconds = 0;
  std::string name;
};

// "12 files, 3.4 MB of 10.0 MB (34%), 1.2 MB/s, ETA 0:05  NAME", the name shortened from the
// front to fit; the percentage stays below 100 until the work is done, and without a total
// there is neither a percentage nor an ETA.
std::string ProgressLine(const ProgressFigures& figures);

struct FailedFile {
  std::u16string path;  // engine path
  uint32_t code = 0;
};

class ProgressReport {
 public:
  // `show`: draw the progress line (only when stderr is a terminal as well). With `engine`, the
  // engine paths of the files at hand are shown as host paths.
  explicit ProgressReport(bool show, const Engine* engine = nullptr);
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
  // The bytes the work is expected to take (the previous revision's, say) where the engine
  // tells no total of its own.
  void Expect(uint64_t bytes) { expected_ = bytes; }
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

  void Current(const char16_t* name, uint64_t bytes);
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
  uint64_t expected_ = 0;
  uint64_t seen_ = 0;  // bytes of the files reported so far
  const Engine* engine_ = nullptr;
  std::string current_;
  std::vector<FailedFile> failures_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace varnex
