#include "ProgressReport.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "Engine.h"
#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "ProgressReport";

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  interrupted = 1;
}

constexpr auto kDrawInterval = std::chrono::milliseconds(200);

}  // namespace

// The progress objects begin with the engine's table pointer; the owner follows.
#define VARNEX_OWNER(self, Type) (*reinterpret_cast<Type*>(self)->owner)

ProgressReport::ProgressReport(bool show)
    : show_(show && isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()) {
  static const BuEngBackupProgressVtbl kBackup = {BackupPhase,  BackupDirectory, BackupFile,
                                                  BackupNamed,  BackupNamed,     BackupTransferring,
                                                  BackupFailed, BackupCancel};
  static const BuEngRestoreProgressVtbl kRestore = {
      RestorePhase,  RestoreFile,   RestoreComparing, RestoreTransferring,
      RestoreFailed, RestoreCancel, RestoreOverwrite};
  static const BuEngSessionProgressVtbl kSession = {SessionPhase, SessionTransferring,
                                                    SessionCancel};
  backup_ = {{&kBackup}, this};
  restore_ = {{&kRestore}, this};
  session_ = {{&kSession}, this};
  lastDraw_ = start_ - kDrawInterval;
  interrupted = 0;
  std::signal(SIGINT, OnInterrupt);
}

ProgressReport::~ProgressReport() {
  Finish();
  std::signal(SIGINT, SIG_DFL);
}

double ProgressReport::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressReport::Finish() {
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void ProgressReport::Current(const char16_t* name) {
  ++files_;
  if (!show_) return;
  current_ = Shown(ToHostText(name));
  Draw(false);
}

void ProgressReport::Transferred(uint64_t done, uint64_t total) {
  bytes_ = done;
  total_ = total;
  Draw(false);
}

void ProgressReport::Failed(const char16_t* path, uint32_t code) {
  failures_.push_back({path ? std::u16string(path) : std::u16string(), code});
}

uint32_t ProgressReport::Cancelled() const {
  return interrupted ? 1u : 0u;
}

void ProgressReport::Draw(bool force) {
  if (!show_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < kDrawInterval) return;
  lastDraw_ = now;
  const double elapsed = seconds();
  const double rate = elapsed > 0 ? static_cast<double>(bytes_) / elapsed : 0;
  std::string line = std::to_string(files_) + " files, " + HumanSize(bytes_);
  if (total_ > 0) line += " of " + HumanSize(total_);
  line += ", " + HumanSize(static_cast<uint64_t>(rate)) + "/s";
  if (total_ > bytes_ && rate > 0) {
    const uint64_t eta = static_cast<uint64_t>(static_cast<double>(total_ - bytes_) / rate);
    char text[32];
    std::snprintf(text, sizeof text, ", ETA %llu:%02llu", static_cast<unsigned long long>(eta / 60),
                  static_cast<unsigned long long>(eta % 60));
    line += text;
  }
  std::string name = current_;
  if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
  std::fprintf(stderr, "\r\033[K%s  %s", line.c_str(), name.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

uint32_t ProgressReport::BackupPhase(BuEngBackupProgress* self, uint32_t, uint32_t, uint32_t) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}
uint32_t ProgressReport::BackupDirectory(BuEngBackupProgress* self, const char16_t*, uint32_t,
                                         uint32_t) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}
uint32_t ProgressReport::BackupFile(BuEngBackupProgress* self, const char16_t* name, uint64_t,
                                    uint64_t) {
  ProgressReport& r = VARNEX_OWNER(self, Backup);
  r.Current(name);
  return r.Cancelled();
}
uint32_t ProgressReport::BackupNamed(BuEngBackupProgress* self, const char16_t*, uint64_t,
                                     uint64_t) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}
uint32_t ProgressReport::BackupTransferring(BuEngBackupProgress* self, uint64_t done,
                                            uint64_t total) {
  ProgressReport& r = VARNEX_OWNER(self, Backup);
  r.Transferred(done, total);
  return r.Cancelled();
}
uint32_t ProgressReport::BackupFailed(BuEngBackupProgress* self, const char16_t* path,
                                      uint32_t code, uint32_t) {
  VARNEX_OWNER(self, Backup).Failed(path, code);
  return 0;
}
uint32_t ProgressReport::BackupCancel(BuEngBackupProgress* self) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}

uint32_t ProgressReport::RestorePhase(BuEngRestoreProgress* self, uint32_t, uint32_t, uint32_t) {
  return VARNEX_OWNER(self, Restore).Cancelled();
}
uint32_t ProgressReport::RestoreFile(BuEngRestoreProgress* self, const char16_t* path, uint64_t,
                                     uint64_t) {
  ProgressReport& r = VARNEX_OWNER(self, Restore);
  r.Current(path);
  return r.Cancelled();
}
uint32_t ProgressReport::RestoreComparing(BuEngRestoreProgress* self, const char16_t*, uint64_t,
                                          uint64_t) {
  return VARNEX_OWNER(self, Restore).Cancelled();
}
uint32_t ProgressReport::RestoreTransferring(BuEngRestoreProgress* self, uint64_t done,
                                             uint64_t total) {
  ProgressReport& r = VARNEX_OWNER(self, Restore);
  r.Transferred(done, total);
  return r.Cancelled();
}
uint32_t ProgressReport::RestoreFailed(BuEngRestoreProgress* self, const char16_t* path,
                                       uint32_t code, uint32_t) {
  VARNEX_OWNER(self, Restore).Failed(path, code);
  return 0;
}
uint32_t ProgressReport::RestoreCancel(BuEngRestoreProgress* self) {
  return VARNEX_OWNER(self, Restore).Cancelled();
}
uint32_t ProgressReport::RestoreOverwrite(BuEngRestoreProgress*, const char16_t*, uint64_t,
                                          uint64_t) {
  // The overwrite mode of the call decides; asked anyway, existing files are kept.
  return 0;
}

uint32_t ProgressReport::SessionPhase(BuEngSessionProgress* self, uint32_t, uint32_t, uint32_t) {
  return VARNEX_OWNER(self, Session).Cancelled();
}
uint32_t ProgressReport::SessionTransferring(BuEngSessionProgress* self, uint64_t done,
                                             uint64_t total) {
  ProgressReport& r = VARNEX_OWNER(self, Session);
  r.Transferred(done, total);
  return r.Cancelled();
}
uint32_t ProgressReport::SessionCancel(BuEngSessionProgress* self) {
  return VARNEX_OWNER(self, Session).Cancelled();
}

}  // namespace varnex
