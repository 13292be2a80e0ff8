/*
 * Implements the engine's progress callbacks for backup, restore and session work on one
 * ProgressReport. Each embedded Backup, Restore or Session wrapper starts with the engine-facing
 * base, which points to a static table of static functions, followed by an owner pointer. The
 * engine passes the base pointer back, and VARNEX_OWNER casts it to the wrapper to reach the
 * report. File and transfer callbacks update counters, failures are collected, and most callbacks
 * return the cancel answer set by the SIGINT handler that the constructor installs. Drawing is
 * throttled and rewrites a single line on stderr.
 */
#include "ProgressReport.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "Engine.h"
#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "ProgressReport";

// The flag is shared by the whole process and written only by the handler, which sig_atomic_t
// allows. The constructor clears it, so each report starts uncancelled.
volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
  interrupted = 1;
}

// Unforced redraws happen at most five times a second.
constexpr auto kDrawInterval = std::chrono::milliseconds(200);
// Longer names are shortened from the front, so the file name at the end of the path stays
// visible.
constexpr size_t kShownNameBytes = 40;

}  // namespace

// The rate is all bytes so far over the elapsed seconds. The ETA divides the remaining bytes by
// that rate and prints minutes:seconds, so 30 MiB left at 1 MiB/s shows "ETA 0:30". For example,
// 340 of 1000 bytes gives 34%.
std::string ProgressLine(const ProgressFigures& f) {
  const double rate = f.seconds > 0 ? static_cast<double>(f.bytes) / f.seconds : 0;
  std::string line = Counted(f.files, "file") + ", " + HumanSize(f.bytes);
  if (f.total > 0) {
    // Never 100% before the end: the total is an estimate, and the last file may be large.
    const uint64_t percent = f.bytes >= f.total ? 99 : f.bytes * 100 / f.total;
    line += " of " + HumanSize(f.total) + " (" + std::to_string(percent) + "%)";
  }
  line += ", " + HumanSize(static_cast<uint64_t>(rate)) + "/s";
  // There is no ETA once the bytes reach the total or while the rate is still zero, which also
  // keeps the division off zero.
  if (f.total > f.bytes && rate > 0) {
    const uint64_t eta = static_cast<uint64_t>(static_cast<double>(f.total - f.bytes) / rate);
    char text[48];
    std::snprintf(text, sizeof text, ", ETA %llu:%02llu", static_cast<unsigned long long>(eta / 60),
                  static_cast<unsigned long long>(eta % 60));
    line += text;
  }
  std::string name = f.name;
  if (name.size() > kShownNameBytes) {
    // Thirty-seven bytes are kept, so with the three dots the name is 40 bytes. Moving the cut
    // past UTF-8 continuation bytes can only shorten it.
    size_t cut = name.size() - (kShownNameBytes - 3);
    // Cut at the start of a character, never inside one.
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
    name = "..." + name.substr(cut);
  }
  if (!name.empty()) line += "  " + name;
  return line;
}

// The progress objects begin with the engine's table pointer; the owner follows.
#define VARNEX_OWNER(self, Type) (*reinterpret_cast<Type*>(self)->owner)

// show_ needs both the caller's request and a terminal on stderr, so redirected output never
// receives control sequences.
ProgressReport::ProgressReport(bool show, const Engine* engine)
    : show_(show && isatty(STDERR_FILENO)),
      engine_(engine),
      start_(std::chrono::steady_clock::now()) {
  static const BuEngBackupProgressVtbl kBackup = {BackupPhase,  BackupDirectory, BackupFile,
                                                  BackupNamed,  BackupNamed,     BackupTransferring,
                                                  BackupFailed, BackupCancel};
  static const BuEngRestoreProgressVtbl kRestore = {
      RestorePhase,  RestoreFile,   RestoreComparing, RestoreTransferring,
      RestoreFailed, RestoreCancel, RestoreOverwrite};
  static const BuEngSessionProgressVtbl kSession = {SessionPhase, SessionTransferring,
                                                    SessionCancel};
  // Every wrapper pairs its static table with this report. The tables hold only functions, so all
  // reports share them.
  backup_ = {{&kBackup}, this};
  restore_ = {{&kRestore}, this};
  session_ = {{&kSession}, this};
  // Setting the last draw one interval back lets the very first update draw at once.
  lastDraw_ = start_ - kDrawInterval;
  interrupted = 0;
  // The handler is replaced, not chained. The destructor sets the default action again.
  std::signal(SIGINT, OnInterrupt);
}

ProgressReport::~ProgressReport() {
  // The drawn line is cleared before Ctrl-C gets its default action back.
  Finish();
  std::signal(SIGINT, SIG_DFL);
}

double ProgressReport::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressReport::Finish() {
  // A carriage return followed by erase-to-end-of-line removes the line, so later output starts
  // clean.
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

// The file is counted and its size added to seen_ even when nothing is drawn, so files() stays
// right without a terminal. Converting the path to a host path happens only for display. It falls
// back to ToHostText when there is no engine or the mapping fails.
void ProgressReport::Current(const char16_t* name, uint64_t bytes) {
  ++files_;
  seen_ += bytes;
  if (!show_) return;
  // The engine names files by engine paths; the user knows them by host paths.
  std::string host;
  if (!name || !engine_ || engine_->EngineToHostPath(name, host) != 0) host = ToHostText(name);
  current_ = Shown(host);
  Draw(false);
}

void ProgressReport::Transferred(uint64_t done, uint64_t total) {
  // Each call replaces the previous figures rather than adding to them.
  bytes_ = done;
  total_ = total;
  Draw(false);
}

void ProgressReport::Failed(const char16_t* path, uint32_t code) {
  // A null path is stored as an empty one, so the failure still counts.
  failures_.push_back({path ? std::u16string(path) : std::u16string(), code});
}

uint32_t ProgressReport::Cancelled() const {
  // A nonzero answer asks the engine to stop. After Ctrl-C it stays nonzero until another report
  // is constructed.
  return interrupted ? 1u : 0u;
}

void ProgressReport::Draw(bool force) {
  if (!show_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastDraw_ < kDrawInterval) return;
  lastDraw_ = now;
  ProgressFigures figures;
  figures.files = files_;
  // The larger of transferred bytes and announced file sizes is shown, so the line advances even
  // when no transfer figures arrive.
  figures.bytes = std::max(bytes_, seen_);
  // A total from the engine wins over the estimate given to Expect.
  figures.total = total_ > 0 ? total_ : expected_;
  figures.seconds = seconds();
  figures.name = current_;
  std::fprintf(stderr, "\r\033[K%s", ProgressLine(figures).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

// Callbacks whose figures are not shown only answer the cancel check.
uint32_t ProgressReport::BackupPhase(BuEngBackupProgress* self, uint32_t, uint32_t, uint32_t) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}
uint32_t ProgressReport::BackupDirectory(BuEngBackupProgress* self, const char16_t*, uint32_t,
                                         uint32_t) {
  return VARNEX_OWNER(self, Backup).Cancelled();
}
uint32_t ProgressReport::BackupFile(BuEngBackupProgress* self, const char16_t* name, uint64_t bytes,
                                    uint64_t) {
  ProgressReport& r = VARNEX_OWNER(self, Backup);
  r.Current(name, bytes);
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
  // Failure callbacks return 0 whatever Ctrl-C did, so a cancel is seen at the next other
  // callback.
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
  // Restore gives no size to count here, so only the file count moves, and bytes come from the
  // transfer callbacks.
  r.Current(path, 0);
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
