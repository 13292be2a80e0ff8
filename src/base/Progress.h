// Progress reports, cancel checks and status reports from long operations.
//
// Engine code reports through two interfaces, WalkProgress (directory walk, rule statistics,
// compare loop) and Progress (sessions, transmit, restore, local media), reached through the
// process-wide current objects, and shows status through the current StatusReports. The
// interface layer points them at its host adapters for the time of an operation (ProgressScope,
// SetCurrentStatus); outside that, progress reaches gNopProgress, which answers 0 (go on) to
// everything, and status reports are discarded.
//
// Answers: nonzero from CancelCheck, PhaseChange, Transferring, File, Directory, Comparing or
// Collecting asks the caller to stop (it then records 0x200008B5); FailedFile and
// OverwriteCheck answer decisions that the caller interprets.
//
// All of this state is process-wide and used only under the engine lock.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "base/WFormat.h"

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

// Both interfaces answering 0 to everything; the current objects outside any ProgressScope, and a
// base for objects that take only some of the reports.
class NopProgress : public WalkProgress, public Progress {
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

// Points the current objects at `walk` and `progress` for the scope's lifetime (null: the
// current object stays gNopProgress) and restores the previous ones at its end.
class ProgressScope {
 public:
  ProgressScope(WalkProgress* walk, Progress* progress);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  WalkProgress* previousWalk_;
  Progress* previousProgress_;
};

// A counter of the job statistics: a byte total as two 32-bit halves and a file count.
struct JobCounter {
  uint32_t bytesLow = 0;
  uint32_t bytesHigh = 0;
  uint32_t files = 0;
};

// The statistics of a backup job or selection run, as the status interface's Stat receives them.
struct JobStatistics {
  uint8_t flag = 0;
  uint32_t magic = 0;  // 0x00F20DF0
  uint16_t recordVersion = 0;
  JobCounter selected;
  JobCounter excluded;
  JobCounter unchanged;   // copied from the previous catalog
  JobCounter unreadable;  // could not be opened or read
  JobCounter deleted;
  JobCounter retired;
  JobCounter wholeFileRefs;  // unchanged files recorded as whole-file references
  JobCounter libraryFiles;   // found in the common software library
  uint32_t foldersWalked = 0;
  uint16_t greatestDepth = 0;
  uint16_t blockSize = 0;            // 2048
  uint32_t archiveBytesLow = 0;      // bytes stored in the archive, low 32 bits
  uint32_t archiveBytesCarries = 0;  // carries into bit 32
  uint32_t archiveBlocks = 0;
  uint32_t transmitValue = 0;       // set by the upload
  uint16_t transmitValue2 = 0;      // set by the upload
  JobCounter storedFiles;           // files with stored blocks
  uint8_t productVersion[11] = {};  // UTF-8
  uint16_t zero = 0;
  uint64_t setDescriptor = 0;
  uint64_t walkProgress = 0;      // one per folder plus the size of every file walked
  uint64_t usedBytes = 0;         // of the drives to be walked
  uint64_t totalBytes = 0;        // of the drives to be walked
  JobCounter skipped;             // files skipped after a failure
  uint64_t archiveFileBytes = 0;  // size of the job's archive file, set before the upload
  uint64_t catalogFileBytes = 0;  // size of the job's new catalog file, likewise
};

// The status interface of backup sessions: display status, answers ignored.
class StatusReports {
 public:
  virtual void State(uint32_t state, char16_t drive) = 0;
  virtual void Dir(const char16_t* text) = 0;
  virtual void File(const char16_t* text) = 0;
  virtual void Op(const char16_t* text) = 0;  // a status sentence
  virtual void Opcode(uint32_t messageNumber) = 0;
  virtual void Animation(int32_t animation) = 0;
  virtual void Stat(const JobStatistics* stats) = 0;

 protected:
  ~StatusReports() = default;
};

// Where the Status functions report (null: nowhere; the reports are discarded).
void SetCurrentStatus(StatusReports* status);
void StatusState(uint32_t state, char16_t drive);
void StatusDir(const char16_t* text);
void StatusFile(const char16_t* text);
void StatusOp(const char16_t* text);
void StatusOpcode(uint32_t messageNumber);
void StatusAnimation(int32_t animation);
void StatusStat(const JobStatistics* stats);
// Shows message `number` formatted with `args`: Opcode with the number, then Op with its text.
void StatusMessage(uint16_t number, std::initializer_list<FmtArg> args = {});

}  // namespace bueng
