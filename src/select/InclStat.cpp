#include "select/InclStat.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "platform/VolumeMap.h"
#include "select/DirWalk32.h"
#include "select/IclIo.h"
#include "select/InclExcl.h"
#include "settings/EngineOptions.h"

namespace bueng {

static constexpr const char kModule[] = "InclStat";

namespace {

// Status message shown when the walk of a drive starts.
constexpr uint16_t kMsgScanningDrive = 152;

// The state of one statistics run, owned by the operation: a run started from a progress callback
// of another has its own, and the outer run's totals stay its own.
struct StatState {
  JobStatistics stats;
  RuleCountTable* counts = nullptr;               // the caller's per-rule table (null: none)
  std::shared_ptr<const PreviousSizes> previous;  // as set when the run started
  uint64_t growth = 0;
};

// The previous-size map that runs starting now measure growth against (null: none), and the
// statistics record of the last finished run. Runs take the map as they start; a nested run that
// replaces it leaves the outer run's map alone.
struct Shared {
  std::mutex lock;
  std::shared_ptr<const PreviousSizes> previous;
  JobStatistics lastStats;
};

Shared& TheShared() {
  static Shared shared;
  return shared;
}

void AddCounter(JobCounter& c, uint64_t bytes) {
  const uint64_t total = ((static_cast<uint64_t>(c.bytesHigh) << 32) | c.bytesLow) + bytes;
  c.bytesLow = static_cast<uint32_t>(total);
  c.bytesHigh = static_cast<uint32_t>(total >> 32);
  ++c.files;
}

uint64_t CounterBytes(const JobCounter& c) {
  return (static_cast<uint64_t>(c.bytesHigh) << 32) | c.bytesLow;
}

void ResetStatistics(StatState& s) {
  s.stats = JobStatistics{};
  s.stats.magic = 0x00F20DF0;
  s.stats.recordVersion = 42;
  s.stats.blockSize = 2048;
  s.growth = 0;
}

uint32_t Cancelled(CallContext& ctx, int line) {
  return ctx.SetError(kModule, line, code::kCancelled);
}

// Walks every mapped drive that the rule set has rules for, counting what it selects.
uint32_t WalkSelection(CallContext& ctx, RuleSet& rules, StatState& s, SelectionResult& out) {
  const options::EncryptedFileHandling encrypted = options::GetEncryptedFileHandling();
  const bool takeEncrypted = encrypted.rawReading != 0 || encrypted.plainReading != 0;
  std::u16string fullPath;

  const FolderFilterFn filter = [&](const std::u16string& folder) {
    return rules.MayHoldIncluded(folder);
  };
  const FolderEnteredFn entered = [&](CallContext& c, DirEntry& e, const std::u16string& folder) {
    ++s.stats.foldersWalked;
    if (e.disk.depth > s.stats.greatestDepth) s.stats.greatestDepth = e.disk.depth;
    s.stats.walkProgress += 1;
    WalkProgress& progress = CurrentWalkProgress();
    if (progress.Directory(folder.c_str(), 0, 0) != 0 || progress.CancelCheck() != 0) {
      return Cancelled(c, __LINE__);
    }
    return 0u;
  };
  const FileFoundFn found = [&](CallContext& c, DirEntry& e, const std::u16string& folder) {
    const std::u16string_view name = e.Name();
    InclusionDetail detail;
    if (rules.IsIncluded(folder, name, &detail)) {
      if (e.IsEncrypted() && !takeEncrypted) {
        out.encryptedSkipped = true;
      } else {
        uint64_t recorded = 0;
        if (s.previous && !s.previous->empty()) {
          fullPath.assign(folder);
          fullPath.append(name);
          if (const auto it = s.previous->find(fullPath); it != s.previous->end()) {
            recorded = it->second;
          }
        }
        const uint64_t growth = e.disk.size > recorded ? e.disk.size - recorded : 0;
        if (s.counts) CountRuleFile(*s.counts, detail.ruleIndex, e.disk.size, growth);
        if (CurrentWalkProgress().File(folder.c_str(), e.NameText(), e.disk.size, detail.ruleIndex,
                                       growth) != 0) {
          return Cancelled(c, __LINE__);
        }
        s.growth += growth;
        AddCounter(s.stats.selected, e.disk.size);
      }
    }
    s.stats.walkProgress += e.disk.size;
    StatusStat(&s.stats);
    return 0u;
  };

  const uint32_t mapped = platform::GetMappedDriveMask();
  for (char16_t drive = u'A'; drive <= u'Z'; ++drive) {
    if (!(mapped & (1u << (drive - u'A'))) || !rules.DriveHasRules(drive)) continue;
    SessionLogText(u"Job Started on Drive %c:.", drive);
    StatusMessage(kMsgScanningDrive, {drive});
    SessionLogText(u"Start Traversal of %c", drive);
    SessionLogText(u"Starting directory recursion.");
    const uint32_t rc = WalkDrive(ctx, drive, entered, found, filter);
    SessionLogError(ctx, u"Recursion response");
    SessionLogText(u"End Traversal of %c", drive);
    SessionLogText(u"Job Ended.");
    BU_TRY(ctx, rc);
  }
  return 0;
}

// Loads the rule set of a statistics run. A missing file selects nothing; a damaged one fails.
uint32_t LoadRules(CallContext& ctx, std::u16string_view ruleFile, RuleSet& rules) {
  if (rules.Load(ctx, ruleFile) == 0) return 0;
  SessionLogError(ctx, u"Include/Exclude file error");
  if (ctx.GetCode() == code::kNotFound) {
    ctx.ClearError();
    return 0;
  }
  return BU_TRACE(ctx);
}

// One statistics run: walks with its own state, the caller's per-rule table (null: none) counted
// by this run alone, not by runs nested in it. The statistics record is kept for
// SelectionJobStatistics when the run ends, whether or not it succeeded.
uint32_t Run(CallContext& ctx, RuleSet& rules, RuleCountTable* counts, SelectionResult& out) {
  StatState s;
  ResetStatistics(s);
  s.counts = counts;
  {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    s.previous = shared.previous;
  }
  out = SelectionResult{};
  const uint32_t rc = WalkSelection(ctx, rules, s, out);
  {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.lastStats = s.stats;
  }
  BU_TRY(ctx, rc);
  out.files = s.stats.selected.files;
  out.bytes = CounterBytes(s.stats.selected);
  out.growth = s.growth;
  return 0;
}

// The number of include rules of a rule file, from its header.
uint32_t IncludeRuleCount(CallContext& ctx, std::u16string_view ruleFile, uint16_t& n) {
  n = 0;
  RuleFileIo io;
  BU_TRY(ctx, io.OpenRead(ctx, ruleFile));
  BU_TRY(ctx, io.IncludeCount(ctx, n));
  (void)io.Close(ctx);
  return 0;
}

}  // namespace

void SetPreviousSizes(PreviousSizes sizes) {
  auto map = std::make_shared<const PreviousSizes>(std::move(sizes));
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> guard(shared.lock);
  shared.previous = std::move(map);
}

void ClearPreviousSizes() {
  std::shared_ptr<const PreviousSizes> old;
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> guard(shared.lock);
  old.swap(shared.previous);
}

void CountRuleFile(RuleCountTable& counts, int32_t ruleIndex, uint64_t bytes, uint64_t growth) {
  const uint32_t entries = std::min<uint32_t>(counts.count, counts.size);
  if (!counts.items || ruleIndex < 0 || static_cast<uint32_t>(ruleIndex) >= entries) return;
  RuleCounts& item = counts.items[ruleIndex];
  item.files += 1;
  item.bytes += bytes;
  item.growth += growth;
}

JobStatistics SelectionJobStatistics() {
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> guard(shared.lock);
  return shared.lastStats;
}

uint32_t SelectionTotals(CallContext& ctx, std::u16string_view ruleFile, SelectionResult& out) {
  ctx.ClearError();
  out = SelectionResult{};
  RuleSet rules;
  BU_TRY(ctx, LoadRules(ctx, ruleFile, rules));
  BU_TRY(ctx, Run(ctx, rules, nullptr, out));
  return 0;
}

uint32_t SelectionTotalsForRule(CallContext& ctx, std::u16string_view ruleFile, uint32_t ruleIndex,
                                SelectionResult& out) {
  ctx.ClearError();
  out = SelectionResult{};
  uint16_t n = 0;
  BU_TRY(ctx, IncludeRuleCount(ctx, ruleFile, n));
  if (ruleIndex >= n) return 0;
  RuleSet rules;
  BU_TRY(ctx, LoadRules(ctx, ruleFile, rules));
  const std::vector<std::u16string> includes = rules.Rules(RuleSet::List::kInclude);
  if (ruleIndex >= includes.size()) return 0;
  rules.SetList(RuleSet::List::kInclude, {includes[ruleIndex]});
  BU_TRY(ctx, Run(ctx, rules, nullptr, out));
  return 0;
}

uint32_t SelectionCountsPerRule(CallContext& ctx, std::u16string_view ruleFile,
                                RuleCountTable* counts, SelectionResult& out) {
  ctx.ClearError();
  out = SelectionResult{};
  if (!counts) return BU_FAIL(ctx, code::kInvalidArgument);
  uint16_t n = 0;
  BU_TRY(ctx, IncludeRuleCount(ctx, ruleFile, n));
  counts->count = n;
  if (counts->size < n) return BU_FAIL(ctx, code::kNotFormed);
  if (!counts->items) return BU_FAIL(ctx, code::kInvalidArgument);
  std::fill_n(counts->items, counts->size, RuleCounts{});
  RuleSet rules;
  BU_TRY(ctx, LoadRules(ctx, ruleFile, rules));
  BU_TRY(ctx, Run(ctx, rules, counts, out));
  return 0;
}

}  // namespace bueng
