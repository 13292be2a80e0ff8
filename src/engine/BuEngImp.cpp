/*
 * Implements the include/exclude rule operations and the argument checks shared by the interface.
 * Each imp:: operation clears the context's error and checks its pointers and path lengths with
 * BU_REQUIRE in a fixed order. It then converts host records to engine forms, calls the rule-file
 * or selection subsystem and, on success, writes its outputs through the host pointers. When a
 * check or a subsystem call fails, the outputs are left unwritten, except GetRuleCount's count,
 * which is zeroed first. The operation then returns the code recorded in the context.
 */
#include "engine/BuEngImp.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/EngineCodes.h"
#include "engine/BrowseOps.h"
#include "engine/HostProgress.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/InclExcl.h"
#include "select/InclStat.h"

namespace bueng::engine {

// Module name that BU_INVALID records for every argument failure in this file.
static constexpr const char kModule[] = "BuEngImp";

// The engine's named codes are the host's: one value, one meaning on both sides.
static_assert(code::kCommCancelled == BUENG_E_CANCELLED_COMM);
static_assert(code::kOutOfMemory == BUENG_E_OUT_OF_MEMORY);
static_assert(code::kInvalidArgument == BUENG_E_INVALID_ARGUMENT);
static_assert(code::kPathNotFound == BUENG_E_PATH_NOT_FOUND);
static_assert(code::kNotAvailable == BUENG_E_NOT_AVAILABLE);
static_assert(code::kBufferTooSmall == BUENG_E_BUFFER_TOO_SMALL);
static_assert(code::kNoSuchItem == BUENG_E_END_OF_CATALOG);
static_assert(code::kNotFound == BUENG_E_NOT_FOUND);
static_assert(code::kCancelled == BUENG_E_CANCELLED);

// The failure is recorded first and the operation's name is attached as text 1, so the code
// returned is whatever the context now holds.
uint32_t NotBuilt(CallContext& ctx, const char* operation) {
  (void)BU_FAIL(ctx, code::kNotAvailable);
  ctx.SetText(1, operation);
  return ctx.GetCode();
}

// Records the caller's module and line, not this function's, so the failure points at the check
// that failed; a null text leaves text 1 unset.
uint32_t RecordInvalid(CallContext& ctx, const char* module, int line, const char* text) {
  (void)ctx.SetError(module, line, code::kInvalidArgument);
  if (text) ctx.SetText(1, text);
  return ctx.GetCode();
}

bool IsUsablePath(const char16_t* path) {
  // At most 260 units are read, so an unterminated buffer is never scanned past that. Example: a
  // 259-unit path passes; a 260-unit one fails.
  return path && WLen(path, kMaxPathUnits + 1) <= static_cast<size_t>(kMaxPathUnits);
}

bool StartsWithDriveRoot(const char16_t* path) {
  if (!path) return false;
  // The && chain stops at the first unit that fails, so a terminator in path[0] or path[1] ends
  // the test before path[2] is read.
  return platform::IsDriveLetter(path[0]) && path[1] == u':' && path[2] == u'\\';
}

bool IsServerMarker(const char16_t* text) {
  if (!text) return false;
  // The marker is ASCII; no other unit folds onto its letters.
  static constexpr char16_t kMarker[] = BUENG_SERVER_MARKER;
  // Compares unit by unit, folding only A to Z onto lower case on both sides. The loop ends at the
  // first difference or when both reach the terminator together, so a prefix of the marker, or a
  // longer text, is false.
  for (size_t i = 0;; ++i) {
    char16_t a = text[i];
    char16_t b = kMarker[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
    if (a == 0) return true;
  }
}

namespace {

// The text of a rule record; `fits` is clear when it has no terminator within its 260 units.
RuleRecordText RecordText(const BuEngRuleRecord& record) {
  const size_t n = WLen(record.text, BUENG_MAX_PATH);
  // With no terminator within the 260 units the text is stored empty and fits is false, so callers
  // must look at fits, not at the text.
  return {record.type, std::u16string(record.text, n < BUENG_MAX_PATH ? n : 0), n < BUENG_MAX_PATH};
}

// Writes a rule into a record; a text that does not fit its 260 units is 0x2000089A.
uint32_t StoreRule(CallContext& ctx, const RuleRecordText& rule, BuEngRuleRecord* record) {
  // 259 units plus the terminator is the most a record holds; a longer text is refused before the
  // record is touched, so a failure leaves it unchanged.
  if (rule.text.size() >= BUENG_MAX_PATH) return BU_FAIL(ctx, code::kBufferTooSmall);
  record->type = rule.type;
  std::copy(rule.text.begin(), rule.text.end(), record->text);
  record->text[rule.text.size()] = 0;
  return 0;
}

void StoreTotals(const SelectionResult& r, BuEngSelectionTotals* totals,
                 uint32_t* encryptedSkipped) {
  totals->files = r.files;
  totals->bytes = r.bytes;
  totals->growthBytes = r.growth;
  *encryptedSkipped = r.encryptedSkipped ? 1 : 0;
}

}  // namespace

namespace imp {

uint32_t GetRuleCount(CallContext& ctx, const char16_t* iclFileName, uint32_t* amount) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(amount, "pAmount=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  *amount = 0;
  // The count is zeroed before the call, so the host reads 0 whenever counting fails.
  BU_TRY(ctx, RuleFileCount(ctx, iclFileName, *amount));
  return 0;
}

uint32_t AddRules(CallContext& ctx, const char16_t* iclFileName, const BuEngRuleRecord* rules,
                  uint32_t count) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(rules, "pRuleDataArray=NULL");
  // Counts of 0x8000 and above are refused before any record is read, which also bounds the
  // reserve below. A count of 0 passes an empty list. Records without a terminator go on with fits
  // clear for RuleFileAdd to judge.
  BU_REQUIRE(count < 0x8000, "BAddRule count is too large");
  std::vector<RuleRecordText> texts;
  texts.reserve(count);
  for (uint32_t i = 0; i < count; ++i) texts.push_back(RecordText(rules[i]));
  BU_TRY(ctx, RuleFileAdd(ctx, iclFileName, texts));
  return 0;
}

uint32_t GetRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex,
                 BuEngRuleRecord* rule) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(rule, "pRuleData=NULL");
  // The index is checked non-negative before it is converted to unsigned; its upper bound is left
  // to RuleFileGet.
  BU_REQUIRE(ruleIndex >= 0, "ruleIndex");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  RuleRecordText found;
  // A rule that is found but too long for the record fails in StoreRule; both failures return
  // through BU_TRACE.
  if (RuleFileGet(ctx, iclFileName, static_cast<uint32_t>(ruleIndex), found) != 0 ||
      StoreRule(ctx, found, rule) != 0) {
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t DeleteRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(ruleIndex >= 0, "ruleIndex");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_TRY(ctx, RuleFileDelete(ctx, iclFileName, static_cast<uint32_t>(ruleIndex)));
  return 0;
}

uint32_t ReplaceRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex,
                     BuEngRuleRecord* rule) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(rule, "pRuleData=NULL");
  BU_REQUIRE(ruleIndex >= 0, "ruleIndex");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  const RuleRecordText text = RecordText(*rule);
  // A text without a terminator in 260 units is refused with the platform's insufficient-buffer
  // code, not the buffer-too-small code that GetRule uses.
  if (!text.fits) return BU_FAIL(ctx, win::kInsufficientBuffer);
  uint32_t type = 0;
  // Only the text is passed in. The rule type comes back from RuleFileReplace and is written into
  // the caller's record, which is why the record is not const.
  if (RuleFileReplace(ctx, iclFileName, static_cast<uint32_t>(ruleIndex), text.text, type) != 0) {
    return BU_TRACE(ctx);
  }
  rule->type = type;
  return 0;
}

uint32_t GetRuleStatistics(CallContext& ctx, const char16_t* iclFileName, BuEngRuleCounts* counts,
                           BuEngStatisticsProgress* progress, uint32_t* encryptedSkipped) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(counts, "pCountPairArr=NULL");
  BU_REQUIRE(encryptedSkipped, "pEncryptedSkipped=NULL");
  // Progress may be null here; the binding is held until return so the counting can report through
  // it.
  ProgressBinding binding(progress);
  SelectionResult r;
  // The subsystem writes the per-rule counts straight into the host's array; only the encrypted
  // flag is written here, after success.
  BU_TRY(ctx, HostSelectionCountsPerRule(ctx, iclFileName, counts, r));
  *encryptedSkipped = r.encryptedSkipped ? 1 : 0;
  return 0;
}

uint32_t GetRuleSelectionTotals(CallContext& ctx, const char16_t* iclFileName, uint32_t ruleIndex,
                                BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                                uint32_t* encryptedSkipped) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(totals, "pTotals=NULL");
  BU_REQUIRE(encryptedSkipped, "pEncryptedSkipped=NULL");
  ProgressBinding binding(progress);
  SelectionResult r;
  // ruleIndex is unsigned and not range-checked here; SelectionTotalsForRule receives it as given.
  BU_TRY(ctx, SelectionTotalsForRule(ctx, iclFileName, ruleIndex, r));
  StoreTotals(r, totals, encryptedSkipped);
  return 0;
}

uint32_t GetBackupEstimate(CallContext& ctx, const char16_t* mediaId, const char16_t* location,
                           const char16_t* setName, const char16_t* iclFileName,
                           BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                           uint32_t* encryptedSkipped) {
  ctx.ClearError();
  // Every pointer is required, the progress object included.
  BU_REQUIRE(mediaId, "mediaId=NULL");
  BU_REQUIRE(location, "location=NULL");
  BU_REQUIRE(setName, "setName=NULL");
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(totals, "pTotals=NULL");
  BU_REQUIRE(progress, "pProgress=NULL");
  BU_REQUIRE(encryptedSkipped, "pEncryptedSkipped=NULL");
  BU_REQUIRE(IsUsablePath(mediaId), "mediaId too long");
  BU_REQUIRE(IsUsablePath(location), "location too long");
  BU_REQUIRE(IsUsablePath(setName), "setName too long");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  // The growth is measured against the sizes recorded in the set's newest catalog; without a
  // catalog every selected file counts as new.
  ProgressBinding binding(progress);
  PreviousSizes recorded;
  // If the catalog's sizes cannot be read, the operation fails before any sizes are installed.
  BU_TRY(ctx, browse::RecordedSizes(ctx, mediaId, location, setName, recorded));
  SetPreviousSizes(std::move(recorded));
  SelectionResult r;
  // The installed sizes are shared state that SelectionTotals reads. They are cleared on the next
  // line whether it succeeds or not, so no later selection sees them; the code is checked only
  // after clearing.
  const uint32_t rc = SelectionTotals(ctx, iclFileName, r);
  ClearPreviousSizes();
  BU_TRY(ctx, rc);
  StoreTotals(r, totals, encryptedSkipped);
  return 0;
}

uint32_t GetSelectionTotals(CallContext& ctx, const char16_t* iclFileName,
                            BuEngSelectionTotals* totals, BuEngStatisticsProgress* progress,
                            uint32_t* encryptedSkipped) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(totals, "pTotals=NULL");
  BU_REQUIRE(encryptedSkipped, "pEncryptedSkipped=NULL");
  ProgressBinding binding(progress);
  SelectionResult r;
  BU_TRY(ctx, SelectionTotals(ctx, iclFileName, r));
  StoreTotals(r, totals, encryptedSkipped);
  return 0;
}

uint32_t TestPath(CallContext& ctx, const char16_t* iclFileName, const char16_t* path,
                  uint32_t* result) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(path, "path=NULL");
  BU_REQUIRE(IsUsablePath(path), "path too long");
  BU_REQUIRE(result, "pResult=NULL");
  bool selected = false;
  BU_TRY(ctx, RuleFileTestPath(ctx, iclFileName, path, selected));
  *result = selected ? 1 : 0;
  return 0;
}

uint32_t ExplainSelection(CallContext& ctx, const char16_t* iclFileName, const char16_t* path,
                          uint32_t* selected, int32_t* ruleIndex, uint32_t* builtIn) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(path, "path=NULL");
  BU_REQUIRE(IsUsablePath(path), "path too long");
  BU_REQUIRE(selected, "selected=NULL");
  BU_REQUIRE(ruleIndex, "ruleIndex=NULL");
  BU_REQUIRE(builtIn, "builtIn=NULL");
  PathDecision decision;
  BU_TRY(ctx, RuleFileExplainPath(ctx, iclFileName, path, decision));
  *selected = decision.selected ? 1 : 0;
  *ruleIndex = decision.ruleIndex;
  // Maps each engine kind onto the host's constant by name, so the two enumerations need not share
  // numbers.
  switch (decision.builtIn) {
    case BuiltInKind::kNone:
      *builtIn = 0;
      break;
    case BuiltInKind::kOther:
      *builtIn = BUENG_BUILTIN_OTHER;
      break;
    case BuiltInKind::kTemporaryFolder:
      *builtIn = BUENG_BUILTIN_TEMPORARY_FOLDER;
      break;
    case BuiltInKind::kBaseFolder:
      *builtIn = BUENG_BUILTIN_BASE_FOLDER;
      break;
  }
  return 0;
}

uint32_t TestPathInFolder(CallContext& ctx, const char16_t* iclFileName, const char16_t* folder,
                          const char16_t* name, uint32_t* result) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(folder, "folder=NULL");
  BU_REQUIRE(IsUsablePath(folder), "folder too long");
  BU_REQUIRE(name, "name=NULL");
  BU_REQUIRE(IsUsablePath(name), "name too long");
  BU_REQUIRE(result, "pResult=NULL");
  bool selected = false;
  // A failure returns the traced code and leaves *result unwritten.
  if (RuleFileTestPathInFolder(ctx, iclFileName, folder, name, selected) != 0) {
    return BU_TRACE(ctx);
  }
  *result = selected ? 1 : 0;
  return 0;
}

uint32_t TestDrive(CallContext& ctx, const char16_t* iclFileName, char16_t drive,
                   uint32_t* result) {
  ctx.ClearError();
  BU_REQUIRE(iclFileName, "iclFileName=NULL");
  BU_REQUIRE(IsUsablePath(iclFileName), "iclFileName too long");
  BU_REQUIRE(result, "pResult=NULL");
  bool selected = false;
  // The drive unit is passed as given; it is checked only inside RuleFileTestDrive, if at all.
  BU_TRY(ctx, RuleFileTestDrive(ctx, iclFileName, drive, selected));
  *result = selected ? 1 : 0;
  return 0;
}

}  // namespace imp
}  // namespace bueng::engine
