// Include/exclude rules: the syntax of one rule, how a rule matches a file or a folder, and the
// rule set that holds the user's include and exclude lists plus the built-in exclusions and
// answers what the selection holds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bueng {

class CallContext;

// A rule text with its terminator fits this many units.
inline constexpr size_t kRuleUnits = 260;

// Kinds of a valid rule; a smaller kind is more specific.
inline constexpr int kRuleInvalid = 0;
inline constexpr int kRuleExact = 1;       // folder and file without "*"
inline constexpr int kRuleFileStar = 2;    // "*" in the file part only
inline constexpr int kRuleFolderStar = 3;  // "*" in the folder part only
inline constexpr int kRuleBothStar = 7;    // "*" in both parts
inline constexpr int kRuleNoMatch = 10;    // the kind reported when no rule matched

// Syntax error kinds reported by ParseRule.
enum RuleError : int {
  kRuleOk = 0,
  kRuleNoColon = 1,          // the second character is not ":"
  kRuleShortFolder = 2,      // the last backslash comes before position 2
  kRuleNoBackslash = 3,      // there is no backslash at all
  kRuleStrayColon = 4,       // a ":" anywhere but position 1
  kRuleBadCharacter = 5,     // a "?" or half a surrogate pair anywhere, or a malformed tail
  kRuleEmpty = 6,            // the rule is empty
  kRuleBadDrive = 7,         // the drive is neither a letter nor "*"
  kRuleSecondStar = 8,       // a second "*" in the folder part or in the file part
  kRuleDoubleBackslash = 9,  // two backslashes in a row in the folder part
};

struct ParsedRule {
  int kind = kRuleInvalid;  // 1, 2, 3 or 7; 0 when the rule is invalid
  char16_t drive = 0;       // upper-case letter or '*'
  std::u16string folder;    // begins and ends with a backslash
  std::u16string file;
  bool hasTail = false;                // a "|" tail was present (and valid)
  std::array<std::u16string, 3> tail;  // the three quoted fields of the tail, without quotes
  int error = kRuleOk;
  int errorPos = 0;  // index of the offending character in the rule text
};

// Splits and classifies a rule: "D:\folder\file" with an optional tail |"a""b""c" (three fields
// in double quotes of at most 260, 3 and 260 characters). Returns the kind (0 when invalid, and
// then `out.error` and `out.errorPos` say why).
int ParseRule(std::u16string_view rule, ParsedRule& out);

// Upper-cases an ASCII drive letter; other characters come back unchanged.
constexpr char16_t UpperDrive(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// What decided an IsIncluded answer.
struct InclusionDetail {
  bool byBuiltIn = false;   // a built-in exclusion matched the file
  int kind = kRuleNoMatch;  // the smaller of the best include and best exclude kinds
  int ruleIndex = -1;       // index of the deciding include rule (when included)
  int excludeIndex = -1;    // index of the best matching exclude rule (when not included)
  int builtInIndex = -1;    // index of the built-in exclusion that matched (with byBuiltIn)
};

// Per-rule totals of the selection statistics: files, bytes, growth bytes.
struct RuleCounts {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t growth = 0;
};

// A loaded selection. Every operation holds the set's own lock, so one set may be questioned from
// several threads. Rules are compiled (split and case-folded) when the lists change, never per
// question, and the folder half of each match is remembered for the last folder asked about.
class RuleSet {
 public:
  enum class List { kInclude, kExclude, kBuiltIn };

  RuleSet();
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // Loads the lists from a rule file and completes them (built-ins unless left out, exactly one
  // catch-all exclude at the end). A missing file gives empty user lists, which are complete and
  // usable, and records 0x200008AD. Any other failure records its code and leaves the set as it
  // was.
  [[nodiscard]] uint32_t Load(CallContext& ctx, std::u16string_view ruleFile,
                              bool withoutBuiltIns = false);
  // Loads from an array of include rules (empty strings are skipped); no exclude rules of the
  // user; the stored path is cleared.
  [[nodiscard]] uint32_t LoadIncludes(CallContext& ctx, const std::vector<std::u16string>& includes,
                                      bool withoutBuiltIns = false);
  // Loads from the in-memory image of a rule file (as written by SaveToBuffer).
  [[nodiscard]] uint32_t LoadFromBuffer(CallContext& ctx, const uint8_t* bytes, size_t size,
                                        bool withoutBuiltIns = false);
  // No includes, the catch-all as the only exclude, no built-ins.
  void LoadEmpty();

  // Writes the user's lists (never the built-ins) to `path`, or to the stored path when `path`
  // is empty. The file is replaced as a whole: a failed save leaves the previous file intact.
  [[nodiscard]] uint32_t Save(CallContext& ctx, std::u16string_view path = {});
  // Writes the rule file image into `buffer` (or, with no buffer, only measures it). `length`
  // receives the image's size; with a buffer it must hold the buffer's capacity on entry.
  [[nodiscard]] uint32_t SaveToBuffer(CallContext& ctx, uint8_t* buffer, size_t* length);

  // Drops every entry equal to `oldText` (whole text, ignoring case) and appends `newText`; an
  // empty text counts as absent. False without change when the list does not exist or both texts
  // are absent.
  bool ReplaceRule(List list, std::u16string_view oldText, std::u16string_view newText);
  // Copies rule `index` (clamped to the list's end) into `buffer` with its terminator and returns
  // its length, advancing `index`; 0 at the end or when the rule does not fit `capacity`.
  size_t GetRule(List list, size_t& index, char16_t* buffer, size_t capacity);

  void Clear();
  // Empties the set (no includes, the catch-all as the only exclude, no built-ins) and sets its
  // path to the default selection file or, with `express`, the express request file.
  [[nodiscard]] uint32_t CreateDefaultRuleFile(CallContext& ctx, bool express);
  // Deletes the file at the stored path.
  [[nodiscard]] uint32_t DeleteRuleFile(CallContext& ctx);

  // `folder` is a drive path ending in a backslash ("C:\a\"), `name` a file name.
  bool IsIncluded(std::u16string_view folder, std::u16string_view name,
                  InclusionDetail* detail = nullptr);
  // Whether anything below `folder` (ending in a backslash) may be included: the walk's filter.
  bool MayHoldIncluded(std::u16string_view folder);
  bool DriveHasRules(char16_t letter);

  // Replaces a whole list (creating it when absent).
  void SetList(List list, const std::vector<std::u16string>& rules);
  // Copies of the lists; an absent list reads as empty.
  std::vector<std::u16string> Rules(List list) const;
  bool HasList(List list) const;
  std::u16string path() const;
  void SetPath(std::u16string_view path);

 private:
  // A rule as the questions use it: split, with folder and file parts case-folded.
  struct Rule {
    std::u16string text;
    int kind = kRuleInvalid;
    char16_t drive = 0;
    std::u16string folder;
    std::u16string file;
    int folderStar = -1;    // position of "*" in the folder part, -1 when none
    int fileStar = -1;      // position of "*" in the file part, -1 when none
    bool catchAll = false;  // the rule "*:\*\*"
  };
  using RuleList = std::vector<Rule>;
  // The folder half of every rule's match against the folder asked about last.
  struct FolderState {
    bool matched = false;  // drive and folder part match
    int score = 0;         // drive bonus plus folder score
  };
  struct Best;

  static Rule Compile(std::u16string_view text);
  static RuleList CompileAll(const std::vector<std::u16string>& texts);
  void ClearLocked();
  void Complete(bool withoutBuiltIns);
  std::optional<RuleList>& ListOf(List list) { return lists_[static_cast<int>(list)]; }
  const std::optional<RuleList>& ListOf(List list) const { return lists_[static_cast<int>(list)]; }
  void Changed() { cacheValid_ = false; }
  // Brings the folder states up to date for `folder` (folded, without drive and colon).
  void PrepareFolder(char16_t drive, std::u16string_view folder);
  Best BestFileMatch(int list, std::u16string_view foldedName) const;

  mutable std::recursive_mutex lock_;
  std::u16string path_;
  std::optional<RuleList> lists_[3];  // include, exclude, built-in

  bool cacheValid_ = false;
  char16_t cacheDrive_ = 0;
  std::u16string cacheFolder_;               // folded
  std::vector<FolderState> cacheStates_[3];  // by rule index
  std::vector<uint32_t> cacheMatched_[3];    // indices of the rules whose folder half matched
  bool cacheNamesDrive_[3] = {};             // the list has a valid rule naming the cached drive
  bool cacheAnyDrive_[3] = {};               // the list has a valid rule for every drive
  std::u16string nameScratch_;
};

// The default rule file path: the base directory, "Varnex" and ".ICL" (or ".BCL" for the express
// request). 0x200008B7 when the base directory setting is missing.
[[nodiscard]] uint32_t DefaultRuleFilePath(CallContext& ctx, bool express, std::u16string& out);

// The built-in exclusion rules of this machine, in order.
std::vector<std::u16string> BuiltInExclusions();

// The rule file operations of the engine interface. A rule index counts the include rules first,
// then the exclude rules. `type` is 0 for an include rule and 1 for an exclude rule.
struct RuleRecordText {
  uint32_t type = 0;
  std::u16string text;
  bool fits = true;  // clear when the host's record held no terminator within its 260 units
};
[[nodiscard]] uint32_t RuleFileCount(CallContext& ctx, std::u16string_view ruleFile,
                                     uint32_t& count);
[[nodiscard]] uint32_t RuleFileAdd(CallContext& ctx, std::u16string_view ruleFile,
                                   const std::vector<RuleRecordText>& rules);
// 0x20000069 with the first text "ruleIndex" when the index is beyond the last rule.
[[nodiscard]] uint32_t RuleFileGet(CallContext& ctx, std::u16string_view ruleFile, uint32_t index,
                                   RuleRecordText& out);
[[nodiscard]] uint32_t RuleFileDelete(CallContext& ctx, std::u16string_view ruleFile,
                                      uint32_t index);
// Replaces rule `index` with `text` in the same list; `type` receives that list's type.
[[nodiscard]] uint32_t RuleFileReplace(CallContext& ctx, std::u16string_view ruleFile,
                                       uint32_t index, std::u16string_view text, uint32_t& type);
// The rule tests: a path ("C:\a\b.txt"), a name in a folder, a drive.
[[nodiscard]] uint32_t RuleFileTestPath(CallContext& ctx, std::u16string_view ruleFile,
                                        std::u16string_view path, bool& result);
// Which rule decides a path, as RuleFileTestPath answers it.
enum class BuiltInKind { kNone, kOther, kTemporaryFolder, kBaseFolder };
struct PathDecision {
  bool selected = false;
  int ruleIndex = -1;  // the deciding rule as the rule file numbers them; -1 when none named it
  BuiltInKind builtIn = BuiltInKind::kNone;  // the built-in exclusion that decided
};
[[nodiscard]] uint32_t RuleFileExplainPath(CallContext& ctx, std::u16string_view ruleFile,
                                           std::u16string_view path, PathDecision& out);
[[nodiscard]] uint32_t RuleFileTestPathInFolder(CallContext& ctx, std::u16string_view ruleFile,
                                                std::u16string_view folder,
                                                std::u16string_view name, bool& result);
[[nodiscard]] uint32_t RuleFileTestDrive(CallContext& ctx, std::u16string_view ruleFile,
                                         char16_t drive, bool& result);

}  // namespace bueng
