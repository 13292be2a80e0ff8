// Selection statistics: how many files and bytes a rule file selects on the mapped drives, in
// total, for one include rule, or per include rule, without backing anything up. Each operation
// loads its own rule set (with the built-in exclusions), walks every mapped drive that has rules
// and reports folders and selected files to the current WalkProgress.
//
// Each run owns its statistics: a run started from a progress callback of another (the engine lock
// is recursive) has its own, and neither disturbs the other's totals. The previous-size map is
// taken by each run as it starts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Progress.h"
#include "select/InclExcl.h"

namespace bueng {

class CallContext;

struct SelectionResult {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t growth = 0;  // sum over the selected files of size minus recorded size (not below 0)
  bool encryptedSkipped = false;  // an encrypted file was selected but is not read
};

// Full path ("C:\a\b.txt") -> size recorded in the previous catalog. A file without a recorded
// size grows by its whole size.
using PreviousSizes = std::unordered_map<std::u16string, uint64_t>;
void SetPreviousSizes(PreviousSizes sizes);
void ClearPreviousSizes();

// Totals of everything the rule file selects. A missing rule file selects nothing (logged); a
// damaged one fails with its code.
[[nodiscard]] uint32_t SelectionTotals(CallContext& ctx, std::u16string_view ruleFile,
                                       SelectionResult& out);
// Totals of include rule `ruleIndex` alone (all exclude rules and built-ins kept); zero totals
// when the index is not below the number of include rules.
[[nodiscard]] uint32_t SelectionTotalsForRule(CallContext& ctx, std::u16string_view ruleFile,
                                              uint32_t ruleIndex, SelectionResult& out);
// A caller's table of per-rule totals: `size` items at `items`; `count` receives the number of
// include rules.
struct RuleCountTable {
  uint16_t count = 0;
  uint16_t size = 0;
  RuleCounts* items = nullptr;
};

// The totals, and per include rule the files, bytes and growth it selected, in counts->items
// (cleared first, then counted as the run's File reports go out, so a cancelled run leaves what it
// had counted). counts->count receives the number of include rules; 0x200008D7 when counts->size
// is smaller, 0x20000069 when counts or counts->items is null.
[[nodiscard]] uint32_t SelectionCountsPerRule(CallContext& ctx, std::u16string_view ruleFile,
                                              RuleCountTable* counts, SelectionResult& out);

// Adds one selected file to the item of its rule; indices outside 0 .. min(count, size) - 1, and
// a table without items, count nowhere.
void CountRuleFile(RuleCountTable& counts, int32_t ruleIndex, uint64_t bytes, uint64_t growth);

// The job statistics record of the last finished run (what the status interface's Stat received
// last in that run).
JobStatistics SelectionJobStatistics();

}  // namespace bueng
