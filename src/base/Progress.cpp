/*
 * Routes progress and status reports. NopProgress answers 0 to every report, and the UTF-8 entry
 * points convert their text to UTF-16 and call the matching wide virtual. ProgressScope swaps the
 * process-wide objects that CurrentWalkProgress and CurrentProgress return, and restores what it
 * replaced, so nested scopes must end in the reverse order of their creation. The Status functions
 * forward to the object given to SetCurrentStatus and do nothing while it is null.
 */
#include "base/Progress.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/CallContext.h"
#include "base/KxResMgr.h"
#include "platform/Utf.h"

namespace bueng {


// gNopProgress: the engine's debug trace discards what it would report, so every operation
// simply answers 0 (go on).
NopProgress gNopProgress;

// Every answer here is 0, so a caller polling these reports never stops on their account.
uint32_t NopProgress::Rule(int32_t, uint32_t, uint32_t) {
  return 0;
}
// Overridden so that a discarded report skips the UTF-16 conversion that the WalkProgress version
// would do.
uint32_t NopProgress::DirectoryUtf8(const char*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Directory(const char16_t*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::FileUtf8(const char*, const char*, uint64_t, int32_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::File(const char16_t*, const char16_t*, uint64_t, int32_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::FailedFileUtf8(const char*, const CallContext&, uint32_t) {
  return 0;
}
uint32_t NopProgress::FailedFile(const char16_t*, const CallContext&, uint32_t) {
  return 0;
}
uint32_t NopProgress::CancelCheck() {
  return 0;
}
uint32_t NopProgress::PhaseChange(uint32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Transferring(uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::Comparing(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::FailedLmeFile(const char16_t*, uint32_t, uint32_t) {
  return 0;
}
uint32_t NopProgress::Collecting(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
uint32_t NopProgress::File(const char16_t*, uint64_t, uint64_t) {
  return 0;
}
// 0 answers "keep", so while gNopProgress is current no existing file is approved for replacement.
uint32_t NopProgress::OverwriteCheck(const char16_t*, uint64_t, uint64_t) {
  return 0;
}

namespace {
// These start at gNopProgress, so the Current functions can dereference them without a null check,
// even before the first ProgressScope.
WalkProgress* gCurrentWalk = &gNopProgress;
Progress* gCurrentProgress = &gNopProgress;
// Null by default; every Status function tests it before forwarding.
StatusReports* gCurrentStatus = nullptr;

// A null text becomes an empty string and never reaches Utf8ToUtf16.
std::u16string WideOf(const char* text) {
  return text ? Utf8ToUtf16(text) : std::u16string();
}
}  // namespace

uint32_t WalkProgress::DirectoryUtf8(const char* folder, uint32_t value2, uint32_t value3) {
  // The converted string is a temporary that lives to the end of this statement, so the wide form
  // may read the pointer during the call but must not keep it.
  return Directory(WideOf(folder).c_str(), value2, value3);
}

uint32_t WalkProgress::FileUtf8(const char* folder, const char* name, uint64_t bytes,
                                int32_t ruleIndex, uint64_t growth) {
  return File(WideOf(folder).c_str(), WideOf(name).c_str(), bytes, ruleIndex, growth);
}

uint32_t WalkProgress::FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) {
  return FailedFile(WideOf(path).c_str(), ctx, value);
}

// Progress needs its own adapter because it shares no base with WalkProgress.
uint32_t Progress::FailedFileUtf8(const char* path, const CallContext& ctx, uint32_t value) {
  return FailedFile(WideOf(path).c_str(), ctx, value);
}

WalkProgress& CurrentWalkProgress() {
  return *gCurrentWalk;
}
Progress& CurrentProgress() {
  return *gCurrentProgress;
}

// std::exchange installs the new object and hands back the old one for the destructor; a null
// argument installs gNopProgress, never null.
ProgressScope::ProgressScope(WalkProgress* walk, Progress* progress)
    : previousWalk_(std::exchange(gCurrentWalk, walk ? walk : &gNopProgress)),
      previousProgress_(std::exchange(gCurrentProgress, progress ? progress : &gNopProgress)) {}

// Restores exactly the saved pointers; copying is deleted, so no second object can restore the
// same state again.
ProgressScope::~ProgressScope() {
  gCurrentWalk = previousWalk_;
  gCurrentProgress = previousProgress_;
}

// The status interface.

void SetCurrentStatus(StatusReports* status) {
  // Nothing resets this when an operation ends; pass null to stop reporting.
  gCurrentStatus = status;
}

void StatusState(uint32_t state, char16_t drive) {
  if (gCurrentStatus) gCurrentStatus->State(state, drive);
}
void StatusDir(const char16_t* text) {
  if (gCurrentStatus) gCurrentStatus->Dir(text);
}
void StatusFile(const char16_t* text) {
  if (gCurrentStatus) gCurrentStatus->File(text);
}
void StatusOp(const char16_t* text) {
  if (gCurrentStatus) gCurrentStatus->Op(text);
}
void StatusOpcode(uint32_t messageNumber) {
  if (gCurrentStatus) gCurrentStatus->Opcode(messageNumber);
}
void StatusAnimation(int32_t animation) {
  if (gCurrentStatus) gCurrentStatus->Animation(animation);
}
void StatusStat(const JobStatistics* stats) {
  if (gCurrentStatus) gCurrentStatus->Stat(stats);
}

// The number goes out before its formatted text, and the text is formatted even when no status
// object is set.
void StatusMessage(uint16_t number, std::initializer_list<FmtArg> args) {
  StatusOpcode(number);
  const std::u16string text = FormatMessageNumber(number, args);
  StatusOp(text.c_str());
}

}  // namespace bueng
