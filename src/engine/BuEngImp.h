// Argument checks shared by the interface operations, and the include/exclude rule operations of
// the interface (slots 0 to 13 and 100 to 102): each checks its arguments in the documented order
// and then runs its work. Every function records its failure in the context it is given.
#pragma once
#include <cstdint>

#include "base/CallContext.h"
#include "bueng/bueng.h"
#include "settings/EngineOptions.h"

namespace bueng::engine {

// Units a path argument may hold before its terminator: 259.
inline constexpr int kMaxPathUnits = BUENG_MAX_PATH - 1;

// Records that an operation's working code is not part of this build (0x20000078, first text
// the operation's name). Every operation without working code goes through here, so that each
// can be replaced on its own when its work is built.
[[nodiscard]] uint32_t NotBuilt(CallContext& ctx, const char* operation);

// Records 0x20000069 at a site of `module` with `text` (may be null) as first text.
[[nodiscard]] uint32_t RecordInvalid(CallContext& ctx, const char* module, int line,
                                     const char* text);

// A path argument is usable when it is not null and fewer than 260 units come before its
// terminator; at most 260 units are read.
bool IsUsablePath(const char16_t* path);
// True when the text begins with a drive letter, a colon and a backslash.
bool StartsWithDriveRoot(const char16_t* path);
// True when the text equals the server marker, ignoring case (at most 260 units are read).
bool IsServerMarker(const char16_t* text);

// The host's local-media handler as the options keep it, and back: the options hold it without
// knowing the host's type.
inline options::MediaHandler* ToOptions(BuEngLocalMediaHandler* handler) {
  return reinterpret_cast<options::MediaHandler*>(handler);
}
inline BuEngLocalMediaHandler* ToHost(options::MediaHandler* handler) {
  return reinterpret_cast<BuEngLocalMediaHandler*>(handler);
}

namespace imp {

[[nodiscard]] uint32_t GetRuleCount(CallContext& ctx, const char16_t* iclFileName,
                                    uint32_t* amount);
[[nodiscard]] uint32_t AddRules(CallContext& ctx, const char16_t* iclFileName,
                                const BuEngRuleRecord* rules, uint32_t count);
[[nodiscard]] uint32_t GetRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex,
                               BuEngRuleRecord* rule);
[[nodiscard]] uint32_t DeleteRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex);
[[nodiscard]] uint32_t ReplaceRule(CallContext& ctx, const char16_t* iclFileName, int32_t ruleIndex,
                                   BuEngRuleRecord* rule);

// The statistics operations; the forms without the encrypted-files flag pass a flag of their own.
[[nodiscard]] uint32_t GetRuleStatistics(CallContext& ctx, const char16_t* iclFileName,
                                         BuEngRuleCounts* counts, BuEngStatisticsProgress* progress,
                                         uint32_t* encryptedSkipped);
[[nodiscard]] uint32_t GetRuleSelectionTotals(CallContext& ctx, const char16_t* iclFileName,
                                              uint32_t ruleIndex, BuEngSelectionTotals* totals,
                                              BuEngStatisticsProgress* progress,
                                              uint32_t* encryptedSkipped);
[[nodiscard]] uint32_t GetBackupEstimate(CallContext& ctx, const char16_t* mediaId,
                                         const char16_t* location, const char16_t* setName,
                                         const char16_t* iclFileName, BuEngSelectionTotals* totals,
                                         BuEngStatisticsProgress* progress,
                                         uint32_t* encryptedSkipped);
[[nodiscard]] uint32_t GetSelectionTotals(CallContext& ctx, const char16_t* iclFileName,
                                          BuEngSelectionTotals* totals,
                                          BuEngStatisticsProgress* progress,
                                          uint32_t* encryptedSkipped);

[[nodiscard]] uint32_t TestPath(CallContext& ctx, const char16_t* iclFileName, const char16_t* path,
                                uint32_t* result);
// BuEngExplainSelection: TestPath's answer with the rule (as the list numbers them, -1 for none)
// or the built-in exclusion (a BUENG_BUILTIN_ value, 0 for none) that decided it.
[[nodiscard]] uint32_t ExplainSelection(CallContext& ctx, const char16_t* iclFileName,
                                        const char16_t* path, uint32_t* selected,
                                        int32_t* ruleIndex, uint32_t* builtIn);
[[nodiscard]] uint32_t TestPathInFolder(CallContext& ctx, const char16_t* iclFileName,
                                        const char16_t* folder, const char16_t* name,
                                        uint32_t* result);
[[nodiscard]] uint32_t TestDrive(CallContext& ctx, const char16_t* iclFileName, char16_t drive,
                                 uint32_t* result);

}  // namespace imp
}  // namespace bueng::engine

// Records 0x20000069 at the current line of the current module (kModule).
#define BU_INVALID(ctx, text) ::bueng::engine::RecordInvalid((ctx), kModule, __LINE__, (text))

// Returns 0x20000069 (with a text naming the argument) from the enclosing body unless the
// condition holds.
#define BU_REQUIRE(cond, text)                 \
  do {                                         \
    if (!(cond)) return BU_INVALID(ctx, text); \
  } while (0)
