/*
 * Parses include and exclude rule text, compiles the include, exclude and built-in lists into
 * case-folded form, and decides from them whether a file is selected and whether a folder can hold
 * selected files. RuleSet matches against a per-folder cache: PrepareFolder records which rules'
 * folder parts fit one folder, then BestFileMatch and MayHoldIncluded score only those rules, with
 * a smaller kind value ranking first and a higher score breaking ties. Lists come from a rule file
 * or an in-memory image through RuleFileIo; Complete adds the built-ins and keeps one catch-all at
 * the end of the exclude list, and Save writes both user lists back. The RuleFile* functions are
 * the engine operations: each loads its own RuleSet, and the edits hold a RuleFileLock from the
 * load until the saved file is in place. Every public RuleSet member takes the recursive lock_, so
 * members that call each other (Save calling Rules, CreateDefaultRuleFile calling LoadEmpty) may
 * lock it again.
 */
#include "select/InclExcl.h"

#include <algorithm>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/HostInfo.h"
#include "platform/NameFold.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"
#include "select/IclIo.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

// Module name that BadIndex passes to SetError together with the failing line.
static constexpr const char kModule[] = "InclExcl";

namespace {

constexpr char16_t kBackslash = u'\\';
// Any drive, any folder level, any file. Complete and RuleFileAdd keep one copy of it, found by
// text ignoring case, as the last exclude rule, so a file that no include selects still meets an
// exclude; RuleFileExplainPath never reports it as the deciding rule.
constexpr std::u16string_view kCatchAll = u"*:\\*\\*";
// Longest fields of the tail after "|".
constexpr size_t kTailLimits[3] = {260, 3, 260};

// Parses the tail after "|": three fields, each in double quotes. Returns the index of the first
// offending character (relative to the tail), or -1 when the tail is well formed.
int ParseTail(std::u16string_view tail, std::array<std::u16string, 3>& fields) {
  // Trace of the tail "a""b""c" (with quotes around each field): field 0 closes at 2 and i becomes
  // 3, field 1 closes at 5 and i becomes 6, field 2 closes at 8 and i becomes 9, which equals the
  // size, so -1. A field with no closing quote is reported at the tail's end.
  size_t i = 0;
  for (int f = 0; f < 3; ++f) {
    if (i >= tail.size() || tail[i] != u'"') return static_cast<int>(i);
    const size_t close = tail.find(u'"', i + 1);
    if (close == std::u16string_view::npos) return static_cast<int>(tail.size());
    // An overlong field is reported at its first character beyond the limit: a tail that begins
    // with a four-character field 1 ("abcd") after a good field 0 points at its "d".
    if (close - i - 1 > kTailLimits[f]) return static_cast<int>(i + 1 + kTailLimits[f]);
    fields[f] = std::u16string(tail.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  // Any text after the third closing quote is an error at its first character.
  return i == tail.size() ? -1 : static_cast<int>(i);
}

// Index of the first unit of `text` that is half of a surrogate pair without its other half, or
// npos when the text is valid UTF-16 (such a rule could not be stored as itself).
size_t UnpairedSurrogate(std::u16string_view text) {
  // A high unit is accepted only when a low unit follows, and both are skipped together; for "a",
  // U+D800, "b" the answer is 1, and a low unit with no high before it is reported at its own
  // index.
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    return i;
  }
  return std::u16string_view::npos;
}

// Returns kRuleInvalid so each check can end ParseRule with one statement; positions are counted
// in units of the whole rule, tail included.
int Fail(ParsedRule& out, int error, size_t pos) {
  out.kind = kRuleInvalid;
  out.error = error;
  out.errorPos = static_cast<int>(pos);
  return kRuleInvalid;
}

}  // namespace

// Trace of "C:\Data\*.txt": the last backslash is at 7, the folder part is the six units from
// index 2 ("\Data\"), the file part is "*.txt", and only the file holds "*", so the kind is
// kRuleFileStar. out is reset first, so a failed parse leaves only kind, error and errorPos set.
int ParseRule(std::u16string_view rule, ParsedRule& out) {
  out = ParsedRule{};
  if (rule.empty()) return Fail(out, kRuleEmpty, 0);

  // The tail starts at the first "|"; it takes no part in the path syntax.
  const size_t bar = rule.find(u'|');
  // With no "|" the find gives npos and the body is the whole rule.
  const std::u16string_view body = rule.substr(0, bar);

  const size_t lastBackslash = body.rfind(kBackslash);
  if (lastBackslash == std::u16string_view::npos) return Fail(out, kRuleNoBackslash, body.size());
  // A last backslash at index 0 or 1 leaves no room for the drive and colon before the folder
  // part.
  if (lastBackslash < 2) return Fail(out, kRuleShortFolder, lastBackslash);
  if (body[1] != u':') return Fail(out, kRuleNoColon, 1);
  if (!platform::IsDriveLetter(body[0]) && body[0] != u'*') return Fail(out, kRuleBadDrive, 0);
  // This scan and the "?" check cover the whole rule, so a colon or "?" inside the tail's quotes
  // is rejected too.
  for (size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] == u':' && i != 1) return Fail(out, kRuleStrayColon, i);
  }
  if (const size_t q = rule.find(u'?'); q != std::u16string_view::npos) {
    return Fail(out, kRuleBadCharacter, q);
  }
  if (const size_t u = UnpairedSurrogate(rule); u != std::u16string_view::npos) {
    return Fail(out, kRuleBadCharacter, u);
  }
  if (bar != std::u16string_view::npos) {
    // ParseTail reports a position within the tail; adding bar + 1 turns it into a position within
    // the rule.
    const int bad = ParseTail(rule.substr(bar + 1), out.tail);
    if (bad >= 0) {
      // Fields filled before the offending one are dropped, so an invalid rule never carries a
      // partial tail.
      out.tail = {};
      return Fail(out, kRuleBadCharacter, bar + 1 + static_cast<size_t>(bad));
    }
    out.hasTail = true;
  }

  // Folder part: from after the colon up to and including the last backslash.
  const std::u16string_view folder = body.substr(2, lastBackslash - 1);
  const std::u16string_view file = body.substr(lastBackslash + 1);
  // The folder part and the file part may each hold one "*"; the folder part starts at index 2 of
  // the rule, hence 2 + second when reporting it.
  const size_t folderStar = folder.find(u'*');
  if (folderStar != std::u16string_view::npos) {
    const size_t second = folder.find(u'*', folderStar + 1);
    if (second != std::u16string_view::npos) return Fail(out, kRuleSecondStar, 2 + second);
  }
  const size_t fileStar = file.find(u'*');
  if (fileStar != std::u16string_view::npos) {
    const size_t second = file.find(u'*', fileStar + 1);
    if (second != std::u16string_view::npos) {
      return Fail(out, kRuleSecondStar, lastBackslash + 1 + second);
    }
  }
  // Only the folder part is checked: "C:\\x" has the folder part "\\" and fails at 2.
  for (size_t i = 0; i + 1 < folder.size(); ++i) {
    if (folder[i] == kBackslash && folder[i + 1] == kBackslash) {
      return Fail(out, kRuleDoubleBackslash, 2 + i);
    }
  }

  out.drive = UpperDrive(body[0]);
  out.folder.clear();
  // "C:Data\x.txt" gets the folder "\Data\", so every stored folder starts with a backslash, the
  // same shape as the rest SplitFolder gives to the matchers.
  if (folder.front() != kBackslash) out.folder.push_back(kBackslash);
  out.folder.append(folder);
  out.file = std::u16string(file);
  const bool starInFolder = folderStar != std::u16string_view::npos;
  const bool starInFile = fileStar != std::u16string_view::npos;
  out.kind = starInFolder ? (starInFile ? kRuleBothStar : kRuleFolderStar)
                          : (starInFile ? kRuleFileStar : kRuleExact);
  return out.kind;
}

// ---------------------------------------------------------------------------------------------
// Matching

namespace {

// Folding keeps the length, so a "*" found in the folded text sits at the same index as in the
// original.
void FoldInto(std::u16string_view text, std::u16string& out) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = platform::FoldChar(text[i]);
}

bool SameRange(std::u16string_view a, size_t aPos, std::u16string_view b, size_t bPos, size_t n) {
  return a.compare(aPos, n, b, bPos, n) == 0;
}

// Folder part `f` (folded) with "*" at `star` (or -1) against folder `q` (folded, without drive
// and colon). On a match sets the folder score.
bool MatchFolderPart(std::u16string_view f, int star, std::u16string_view q, int& score) {
  // Without "*" the folders must be equal after folding and the score is the folder part's length.
  if (star < 0) {
    if (f != q) return false;
    score = static_cast<int>(f.size());
    return true;
  }
  // k counts the units before "*", s those after it. Trace of "\data\*\logs\" (k 6, s 6) against
  // "\data\logs\" (size 11): 11 + 1 equals 12, so "*" stands for no level; the prefix "\data\" and
  // the suffix "\logs\" (taken from q's index 5) share q's backslash at 5.
  const size_t k = static_cast<size_t>(star);
  const size_t s = f.size() - k - 1;
  // The bound allows that one shared unit and no more; any shorter folder cannot hold both prefix
  // and suffix.
  if (q.size() + 1 < k + s) return false;
  const bool noLevel = k + s == q.size() + 1;  // the "*" stands for no folder level at all
  // With no level the shared unit must be a backslash, so the suffix has to begin with one;
  // otherwise "\da*\" could join across a name.
  if (noLevel && (s == 0 || f[k + 1] != kBackslash)) return false;
  if (!SameRange(f, 0, q, 0, k)) return false;
  if (!SameRange(f, k + 1, q, q.size() - s, s)) return false;
  // The "*" itself is not counted, and a match with no level scores one less: 11 in the trace
  // above, 12 for "\data\x\logs\".
  score = static_cast<int>(f.size()) - 1 - (noLevel ? 1 : 0);
  return true;
}

// File part `p` (folded) with "*" at `star` (or -1) against name `n` (folded).
bool MatchFilePart(std::u16string_view p, int star, std::u16string_view n, int& score) {
  if (star < 0) {
    if (p != n) return false;
    score = static_cast<int>(p.size());
    return true;
  }
  // Here "*" may match nothing but prefix and suffix may not overlap: "*.txt" (k 0, t 4) matches
  // "a.txt" and ".txt", scoring 4.
  const size_t k = static_cast<size_t>(star);
  const size_t t = p.size() - k - 1;
  if (n.size() < k + t) return false;
  if (!SameRange(p, 0, n, 0, k) || !SameRange(p, k + 1, n, n.size() - t, t)) return false;
  score = static_cast<int>(p.size()) - 1;
  return true;
}

// Splits a drive path ending in a backslash into its upper-case drive letter and the rest.
bool SplitFolder(std::u16string_view folder, char16_t& drive, std::u16string_view& rest) {
  // "C:\Data\" gives 'C' and "\Data\"; a path without a drive letter, colon, backslash after the
  // colon, or trailing backslash is refused.
  if (folder.size() < 3 || folder[1] != u':' || folder[2] != kBackslash ||
      folder.back() != kBackslash || !platform::IsDriveLetter(folder[0])) {
    return false;
  }
  drive = UpperDrive(folder[0]);
  rest = folder.substr(2);
  return true;
}

}  // namespace

// The best rule of one list for the asked file or folder; kind stays kRuleNoMatch when no rule of
// that list fits.
struct RuleSet::Best {
  int kind = kRuleNoMatch;
  int score = 0;
  // Set only when a rule gives a better kind; a higher score at the same kind leaves it unchanged.
  int index = -1;
  bool namesDrive = false;  // the list has a valid rule naming the drive asked about
  bool anyDrive = false;    // the list has a valid rule for every drive
};

RuleSet::RuleSet() = default;
RuleSet::~RuleSet() = default;

// An invalid rule keeps its text and kind only, and stays in its list, so the positions of Rules()
// and of the compiled rules always agree; matchers skip it by kind.
RuleSet::Rule RuleSet::Compile(std::u16string_view text) {
  Rule r;
  r.text = std::u16string(text);
  ParsedRule parsed;
  r.kind = ParseRule(text, parsed);
  if (r.kind == kRuleInvalid) return r;
  r.drive = parsed.drive;
  FoldInto(parsed.folder, r.folder);
  FoldInto(parsed.file, r.file);
  const size_t fs = r.folder.find(u'*');
  const size_t ns = r.file.find(u'*');
  r.folderStar = fs == std::u16string::npos ? -1 : static_cast<int>(fs);
  r.fileStar = ns == std::u16string::npos ? -1 : static_cast<int>(ns);
  // Compared after compiling, so "*:\*\*" in any case gives drive "*", folder "\*\" and file "*".
  r.catchAll = r.drive == u'*' && r.folder == u"\\*\\" && r.file == u"*";
  return r;
}

RuleSet::RuleList RuleSet::CompileAll(const std::vector<std::u16string>& texts) {
  RuleList list;
  list.reserve(texts.size());
  for (const auto& t : texts) list.push_back(Compile(t));
  return list;
}

// The cache is keyed by drive and folded folder, so calls for many files of one folder fold and
// match the folder parts once. Each list gets a state per rule, the indices of rules whose folder
// part matched, and whether any valid rule names this drive or every drive.
void RuleSet::PrepareFolder(char16_t drive, std::u16string_view folder) {
  if (cacheValid_ && cacheDrive_ == drive && cacheFolder_.size() == folder.size()) {
    // Same folder as last time (compared folded).
    bool same = true;
    for (size_t i = 0; i < folder.size() && same; ++i) {
      same = cacheFolder_[i] == platform::FoldChar(folder[i]);
    }
    if (same) return;
  }
  cacheDrive_ = drive;
  FoldInto(folder, cacheFolder_);
  // Indices 0, 1 and 2 are the include, exclude and built-in lists as LoadIncludes, Load and
  // Complete fill them; a missing list leaves its entries empty.
  for (int l = 0; l < 3; ++l) {
    std::vector<FolderState>& states = cacheStates_[l];
    std::vector<uint32_t>& matched = cacheMatched_[l];
    states.clear();
    matched.clear();
    cacheNamesDrive_[l] = cacheAnyDrive_[l] = false;
    if (!lists_[l]) continue;
    states.resize(lists_[l]->size());
    for (size_t i = 0; i < lists_[l]->size(); ++i) {
      const Rule& r = (*lists_[l])[i];
      if (r.kind == kRuleInvalid) continue;
      // Rules for another drive are skipped before they can set either flag or be matched.
      if (r.drive == u'*') {
        cacheAnyDrive_[l] = true;
      } else if (r.drive == drive) {
        cacheNamesDrive_[l] = true;
      } else {
        continue;
      }
      int score = 0;
      if (MatchFolderPart(r.folder, r.folderStar, cacheFolder_, score)) {
        states[i].matched = true;
        // A rule naming the drive gets one point more than a rule for every drive, so at equal
        // folder parts the named drive wins.
        states[i].score = score + (r.drive == u'*' ? 0 : 1);
        matched.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  cacheValid_ = true;
}

// Runs only over rules whose folder part matched in PrepareFolder, so that call for the same drive
// and folder must come first. The score is the folder score (with its drive point) plus the file
// score.
RuleSet::Best RuleSet::BestFileMatch(int list, std::u16string_view foldedName) const {
  Best best;
  if (!lists_[list]) return best;
  best.namesDrive = cacheNamesDrive_[list];
  best.anyDrive = cacheAnyDrive_[list];
  const RuleList& rules = *lists_[list];
  for (const uint32_t i : cacheMatched_[list]) {
    const Rule& r = rules[i];
    // A rule of a worse kind than the best so far cannot win, so its file part is not matched.
    if (r.kind > best.kind) continue;
    int fileScore = 0;
    if (!MatchFilePart(r.file, r.fileStar, foldedName, fileScore)) continue;
    const int score = cacheStates_[list][i].score + fileScore;
    if (r.kind < best.kind) {
      best.kind = r.kind;
      best.score = score;
      best.index = static_cast<int>(i);
    } else if (score > best.score) {
      best.score = score;
    }
  }
  return best;
}

// A built-in match excludes the file whatever the user's lists say. Otherwise the include wins
// with a better kind, or with the same kind and an equal or higher score. Example: include
// "C:\Data\*" and exclude "C:\Data\*.tmp": for "a.tmp" both are kRuleFileStar, the include scores
// 6 + 1 + 0 = 7 and the exclude 7 + 4 = 11, so it is excluded; "a.txt" meets no exclude and is
// included.
bool RuleSet::IsIncluded(std::u16string_view folder, std::u16string_view name,
                         InclusionDetail* detail) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (detail) *detail = InclusionDetail{};
  char16_t drive = 0;
  std::u16string_view rest;
  // False here cannot be told apart from an excluded file; detail stays zeroed.
  if (!SplitFolder(folder, drive, rest)) return false;  // not a folder path: a caller error
  // Both user lists must be loaded; without them nothing is included.
  if (!lists_[0] || !lists_[1]) return false;
  PrepareFolder(drive, rest);
  FoldInto(name, nameScratch_);

  if (const Best builtIn = BestFileMatch(static_cast<int>(List::kBuiltIn), nameScratch_);
      builtIn.kind != kRuleNoMatch) {
    if (detail) {
      detail->byBuiltIn = true;
      detail->builtInIndex = builtIn.index;
    }
    return false;
  }
  const Best inc = BestFileMatch(static_cast<int>(List::kInclude), nameScratch_);
  const Best exc = BestFileMatch(static_cast<int>(List::kExclude), nameScratch_);
  // A drive counts when an include rule names it, or when an include rule covers every drive and
  // the exclude list names this drive; a rule for every drive alone selects no drive.
  const bool driveSelected = inc.namesDrive || (inc.anyDrive && exc.namesDrive);
  const bool included = driveSelected && inc.kind != kRuleNoMatch &&
                        (inc.kind < exc.kind || (inc.kind == exc.kind && inc.score >= exc.score));
  // kind is the better of the two kinds; the include index is given when included, the exclude
  // index (maybe -1) otherwise.
  if (detail) {
    detail->kind = std::min(inc.kind, exc.kind);
    if (included) {
      detail->ruleIndex = inc.index;
    } else {
      detail->excludeIndex = exc.index;
    }
  }
  return included;
}

// Answers whether some file at or below the folder could be included, for deciding which folders a
// walk enters. Only rules whose file part is "*" count as covering the whole folder on the exclude
// side; on the include side any rule whose folder part can lie at or below the folder counts.
bool RuleSet::MayHoldIncluded(std::u16string_view folder) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  char16_t drive = 0;
  std::u16string_view rest;
  if (!SplitFolder(folder, drive, rest)) return false;
  if (!lists_[0] || !lists_[1]) return false;
  PrepareFolder(drive, rest);
  const std::u16string_view q = cacheFolder_;

  // Best cover by rules whose file part is "*" and whose folder part matches the folder itself.
  auto bestCover = [&](int list, bool skipCatchAll) {
    Best best;
    best.namesDrive = cacheNamesDrive_[list];
    best.anyDrive = cacheAnyDrive_[list];
    if (!lists_[list]) return best;
    for (const uint32_t i : cacheMatched_[list]) {
      const Rule& r = (*lists_[list])[i];
      if (r.file != u"*" || (skipCatchAll && r.catchAll)) continue;
      const int score = cacheStates_[list][i].score;
      if (r.kind < best.kind || (r.kind == best.kind && score > best.score)) {
        best.kind = r.kind;
        best.score = score;
      }
    }
    return best;
  };

  // A built-in rule covering all files of this folder rules it out at once.
  if (bestCover(static_cast<int>(List::kBuiltIn), false).kind != kRuleNoMatch) return false;

  // How far each include rule reaches: its folder part can lie at or below the folder.
  int a = kRuleNoMatch, x = 0;
  // The same drive rule as IsIncluded, but gathered from the include rules' reach instead of the
  // folder cache.
  bool incNamesDrive = false, incAnyDrive = false;
  for (const Rule& r : *lists_[static_cast<int>(List::kInclude)]) {
    if (r.kind == kRuleInvalid) continue;
    if (r.drive == u'*') {
      incAnyDrive = true;
    } else if (r.drive == drive) {
      incNamesDrive = true;
    } else {
      continue;
    }
    size_t reach = 0;
    // Without "*" the rule's folder must begin with the asked folder: for "\data\" the rule folder
    // "\data\sub\" reaches 6 units and scores 7 with its drive point.
    if (r.folderStar < 0) {
      if (r.folder.size() < q.size() || !SameRange(r.folder, 0, q, 0, q.size())) continue;
      reach = q.size();
    } else {
      // With "*" only the text before it is compared, cut to the asked folder's length: "*:\*\x"
      // reaches 1 unit ("\") from any folder and scores 1.
      reach = std::min(static_cast<size_t>(r.folderStar), q.size());
      if (!SameRange(r.folder, 0, q, 0, reach)) continue;
    }
    const int score = static_cast<int>(reach) + (r.drive == u'*' ? 0 : 1);
    if (r.kind < a || (r.kind == a && score > x)) {
      a = r.kind;
      x = score;
    }
  }

  // The catch-all only stands for "no rule selected it": it never keeps out a folder that an
  // include rule reaches. (Compared by score, a rule for every drive whose folder part starts
  // with "\*" would lose against it below the root although it selects files there.)
  const Best exc = bestCover(static_cast<int>(List::kExclude), a != kRuleNoMatch);
  // An include whose folder part holds "*" is compared at the exclude cover's kind kRuleFileStar,
  // so the reach scores decide between them.
  if (exc.kind == kRuleFileStar && (a == kRuleFolderStar || a == kRuleBothStar)) a = kRuleFileStar;
  const bool driveSelected = incNamesDrive || (incAnyDrive && exc.namesDrive);
  // Ties go to the include, as in IsIncluded.
  return driveSelected && a != kRuleNoMatch && (a < exc.kind || (a == exc.kind && x >= exc.score));
}

// The same drive rule as IsIncluded: true when an include names the letter, or an include covers
// every drive and an exclude names the letter; false while either user list is missing.
bool RuleSet::DriveHasRules(char16_t letter) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  letter = UpperDrive(letter);
  if (!lists_[0] || !lists_[1]) return false;
  bool anyDrive = false;
  for (const Rule& r : *lists_[0]) {
    if (r.kind == kRuleInvalid) continue;
    if (r.drive == letter) return true;
    if (r.drive == u'*') anyDrive = true;
  }
  if (!anyDrive) return false;
  for (const Rule& r : *lists_[1]) {
    if (r.kind != kRuleInvalid && r.drive == letter) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Lists

void RuleSet::ClearLocked() {
  // Drops all three lists and the path; callers hold lock_ already.
  for (auto& l : lists_) l.reset();
  path_.clear();
  Changed();
}

void RuleSet::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearLocked();
}

// An empty include list and the catch-all alone as excludes, with no built-in list, so nothing is
// included until rules are added.
void RuleSet::LoadEmpty() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& l : lists_) l.reset();
  lists_[0].emplace();
  lists_[1].emplace();
  lists_[1]->push_back(Compile(kCatchAll));
  Changed();
}

// Called with lock_ held and lists_[1] present. A new built-in list is built each time (left empty
// when withoutBuiltIns), and every copy of the catch-all in the exclude list is removed before one
// is appended, so a catch-all read from a file never appears twice.
void RuleSet::Complete(bool withoutBuiltIns) {
  lists_[2].emplace();
  if (!withoutBuiltIns) *lists_[2] = CompileAll(BuiltInExclusions());
  // Exactly one catch-all, at the end of the exclude list.
  RuleList& exc = *lists_[1];
  exc.erase(std::remove_if(
                exc.begin(), exc.end(),
                [](const Rule& r) { return platform::NamesEqualIgnoreCase(r.text, kCatchAll); }),
            exc.end());
  exc.push_back(Compile(kCatchAll));
  Changed();
}

// Empty texts are skipped; the exclude list starts empty, so after Complete it holds only the
// catch-all. Always returns 0.
uint32_t RuleSet::LoadIncludes(CallContext& ctx, const std::vector<std::u16string>& includes,
                               bool withoutBuiltIns) {
  ctx.ClearError();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearLocked();
  lists_[0].emplace();
  for (const auto& t : includes) {
    if (!t.empty()) lists_[0]->push_back(Compile(t));
  }
  lists_[1].emplace();
  Complete(withoutBuiltIns);
  return 0;
}

// Removes every rule whose text equals oldText ignoring case, then appends newText compiled, at
// the end of the list. Empty oldText only appends, empty newText only removes; false when both are
// empty or the list is not loaded. With equal old and new text the rule moves to the end as one
// copy.
bool RuleSet::ReplaceRule(List list, std::u16string_view oldText, std::u16string_view newText) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::optional<RuleList>& l = ListOf(list);
  if (!l || (oldText.empty() && newText.empty())) return false;
  RuleList next;
  next.reserve(l->size() + 1);
  for (Rule& r : *l) {
    if (!oldText.empty() && platform::NamesEqualIgnoreCase(r.text, oldText)) continue;
    next.push_back(std::move(r));
  }
  if (!newText.empty()) next.push_back(Compile(newText));
  *l = std::move(next);
  Changed();
  return true;
}

// index is a cursor: it is clamped to the list's size, and 0 with index equal to that size means
// the end. Otherwise the cursor moves past the rule whether or not the text is copied.
size_t RuleSet::GetRule(List list, size_t& index, char16_t* buffer, size_t capacity) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::optional<RuleList>& l = ListOf(list);
  const size_t count = l ? l->size() : 0;
  index = std::min(index, count);
  if (index == count) return 0;
  const std::u16string& text = (*l)[index].text;
  ++index;
  // The buffer needs room for the terminator too: a 10-unit rule needs a capacity of at least 11,
  // or 0 is returned.
  if (!buffer || text.size() >= capacity) return 0;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return text.size();
}

// Texts in list order, invalid rules included; an unloaded list gives an empty vector.
std::vector<std::u16string> RuleSet::Rules(List list) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::u16string> out;
  if (const auto& l = ListOf(list)) {
    out.reserve(l->size());
    for (const Rule& r : *l) out.push_back(r.text);
  }
  return out;
}

// Replaces the list whole, creating it when it was not loaded.
void RuleSet::SetList(List list, const std::vector<std::u16string>& rules) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ListOf(list) = CompileAll(rules);
  Changed();
}

bool RuleSet::HasList(List list) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ListOf(list).has_value();
}

std::u16string RuleSet::path() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return path_;
}

void RuleSet::SetPath(std::u16string_view path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  path_ = std::u16string(path);
}

// ---------------------------------------------------------------------------------------------
// Built-in exclusions and default paths

namespace {

// A folder found at run time followed by a backslash (unless it ends with one) and `suffix`.
std::u16string FolderRule(std::u16string_view folder, std::u16string_view suffix) {
  // FolderRule("C:\Temp", "*\*") gives "C:\Temp\*\*"; a folder already ending in a backslash gets
  // no second one, and an empty folder gives "\" followed by the suffix.
  std::u16string rule(folder);
  if (rule.empty() || rule.back() != kBackslash) rule.push_back(kBackslash);
  rule.append(suffix);
  return rule;
}

// Registry values that name browser cache and history folders.
struct CacheValue {
  const char16_t* key;
  const char16_t* value;
};
// Each value that is set and non-empty adds an exclusion of everything below the folder it names.
constexpr CacheValue kCacheValues[] = {
    {u"SOFTWARE\\Microsoft\\Internet Explorer\\Main", u"Cache_Directory"},
    {u"SOFTWARE\\Microsoft\\Internet Explorer\\Main", u"History_Directory"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\Paths",
     u"Directory"},
    {u"SOFTWARE\\Netscape\\Netscape Navigator\\Cache", u"Cache Dir"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", u"ActiveXCache"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Url History", u"Directory"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\History",
     u"CachePath"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\\Content",
     u"CachePath"},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\VolumeCaches\\Temporary files",
     u"Folder"},
};

// Exclusions for every drive, added whatever the host environment and registry hold.
constexpr const char16_t* kFixedExclusions[] = {
    u"*:\\recycled\\*\\*",     u"*:\\RECYCLER\\*\\*",
    u"*:\\$Recycle.Bin\\*\\*", u"*:\\*\\386spart.par",
    u"*:\\*\\spart.par",       u"*:\\*\\win386.swp",
    u"*:\\*\\~WOA*",           u"*:\\*\\dblspace.0*",
    u"*:\\*\\drvspace.0*",     u"*:\\*\\stacvol.0*",
    u"*:\\*\\stacvol.dsk",     u"*:\\*\\pagefile.sys",
    u"*:\\*\\hiberfil.sys",    u"*:\\System Volume Information\\*\\*",
    u"*:\\Boot\\*\\*",         u"*:\\*\\bootmgr",
};

// The temporary folder as an engine path: $TMPDIR, $TMP or $TEMP, else /tmp, through the volume
// map (empty when it lies on no mapped drive).
std::u16string TemporaryFolder() {
  // The first non-empty variable wins; /tmp is used only when none is set.
  std::string host = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (std::string value = platform::EnvironmentValue(name); !value.empty()) {
      host = std::move(value);
      break;
    }
  }
  std::u16string engine;
  // A host path that the volume map cannot turn into an engine path gives an empty result.
  if (platform::HostToEngine(host, engine) != 0) engine.clear();
  return engine;
}

// The Windows folder ("C:\Windows") when the environment names one; none on a plain Linux host.
std::u16string WindowsFolder() {
  return Utf8ToUtf16(platform::EnvironmentValue("SystemRoot"));
}

constexpr const char16_t* kWindowsFiles[] = {u"system.dat", u"system.da0", u"system.new",
                                             u"user.dat",   u"user.da0",   u"user.new"};

// The exclusion of everything below the engine's base folder; empty when no base folder is set.
std::u16string BaseFolderRule() {
  // Reads the same registry value as DefaultRuleFilePath.
  std::u16string value;
  if (!RegGetString(regkey::kRoot, regkey::kBaseDirectory, value) || value.empty()) return {};
  return FolderRule(value, u"*\\*");
}

// The exclusion of everything below the temporary folder; empty when it is a drive's root or
// lies on no mapped drive.
std::u16string TemporaryFolderRule() {
  const std::u16string temp = TemporaryFolder();
  // A result of three units or fewer ("C:\") is a drive's root, which this rule never excludes.
  return temp.size() > 3 ? FolderRule(temp, u"*\\*") : std::u16string();
}

}  // namespace

// Order: base folder, fixed rules, temporary folder, Windows configuration folder and hive files,
// then cache folders; each entry that depends on the host is left out when its folder is unknown.
std::vector<std::u16string> BuiltInExclusions() {
  std::vector<std::u16string> rules;
  // Reused for each registry read in the cache loop.
  std::u16string value;
  if (std::u16string base = BaseFolderRule(); !base.empty()) rules.push_back(std::move(base));
  for (const char16_t* r : kFixedExclusions) rules.emplace_back(r);
  if (std::u16string temp = TemporaryFolderRule(); !temp.empty()) rules.push_back(std::move(temp));
  const std::u16string windows = WindowsFolder();
  if (!windows.empty()) {
    rules.push_back(FolderRule(windows, u"system32\\config\\*\\*"));
    for (const char16_t* f : kWindowsFiles) {
      rules.push_back(FolderRule(windows, std::u16string(u"*\\") + f));
    }
  }
  for (const CacheValue& v : kCacheValues) {
    if (RegGetString(v.key, v.value, value) && !value.empty()) {
      rules.push_back(FolderRule(value, u"*\\*"));
    }
  }
  return rules;
}

// With a base directory of "C:\Varnex", the express form gives "C:\Varnex\Varnex.BCL" and the
// other "C:\Varnex\Varnex.ICL".
uint32_t DefaultRuleFilePath(CallContext& ctx, bool express, std::u16string& out) {
  ctx.ClearError();
  std::u16string base;
  if (!RegGetString(regkey::kRoot, regkey::kBaseDirectory, base) || base.empty()) {
    return BU_FAIL(ctx, code::kNoBaseDirectory);
  }
  out = FolderRule(base, express ? u"Varnex.BCL" : u"Varnex.ICL");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

namespace {

// Reads both lists of an open reader.
uint32_t ReadLists(CallContext& ctx, RuleFileIo& io, std::vector<std::u16string>& includes,
                   std::vector<std::u16string>& excludes) {
  // The header's counts decide how many rules are read; the reused rule string is copied into each
  // list, and the first failing read ends the whole read.
  uint16_t n = 0, m = 0;
  if (io.IncludeCount(ctx, n) != 0 || io.ExcludeCount(ctx, m) != 0) return BU_TRACE(ctx);
  std::u16string rule;
  includes.reserve(n);
  for (uint16_t i = 0; i < n; ++i) {
    BU_TRY(ctx, io.ReadInclude(ctx, rule));
    includes.push_back(rule);
  }
  excludes.reserve(m);
  for (uint16_t i = 0; i < m; ++i) {
    BU_TRY(ctx, io.ReadExclude(ctx, rule));
    excludes.push_back(rule);
  }
  return 0;
}

// Reads the lists of a rule file; 0x200008AD when it does not exist.
uint32_t ReadRuleFile(CallContext& ctx, std::u16string_view path,
                      std::vector<std::u16string>& includes,
                      std::vector<std::u16string>& excludes) {
  // A read failure gives the reader up with Abandon and traces that failure; only a complete read
  // goes through Close.
  RuleFileIo io;
  BU_TRY(ctx, io.OpenRead(ctx, path));
  if (ReadLists(ctx, io, includes, excludes) != 0) {
    io.Abandon();
    return BU_TRACE(ctx);
  }
  BU_TRY(ctx, io.Close(ctx));
  return 0;
}

// Writes the lists through an open writer.
uint32_t WriteLists(CallContext& ctx, RuleFileIo& io, const std::vector<std::u16string>& includes,
                    const std::vector<std::u16string>& excludes) {
  for (const auto& r : includes) {
    BU_TRY(ctx, io.WriteInclude(ctx, r));
  }
  for (const auto& r : excludes) {
    BU_TRY(ctx, io.WriteExclude(ctx, r));
  }
  return 0;
}

}  // namespace

// The file is read before lock_ is taken, so file access never blocks the set's other users. A
// missing file still loads: empty user lists, the catch-all and the built-ins, the path
// remembered, and kNotFound returned with the path as text 1.
uint32_t RuleSet::Load(CallContext& ctx, std::u16string_view ruleFile, bool withoutBuiltIns) {
  ctx.ClearError();
  if (ruleFile.empty()) return BU_FAIL(ctx, code::kInvalidArgument);
  std::vector<std::u16string> includes, excludes;
  const uint32_t rc = ReadRuleFile(ctx, ruleFile, includes, excludes);
  if (rc != 0 && rc != code::kNotFound) return BU_TRACE(ctx);  // the set stays as it was

  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearLocked();
  lists_[0] = CompileAll(includes);
  lists_[1] = CompileAll(excludes);
  Complete(withoutBuiltIns);
  path_ = std::u16string(ruleFile);
  if (rc == code::kNotFound) {
    (void)BU_FAIL(ctx, code::kNotFound);
    ctx.SetText(1, path_.c_str());
    return rc;
  }
  return 0;
}

// Like Load for an in-memory image, but no path is set and ClearLocked leaves the path empty; a
// damaged image leaves the set unchanged.
uint32_t RuleSet::LoadFromBuffer(CallContext& ctx, const uint8_t* bytes, size_t size,
                                 bool withoutBuiltIns) {
  ctx.ClearError();
  std::vector<std::u16string> includes, excludes;
  RuleFileIo io;
  BU_TRY(ctx, io.OpenBuffer(ctx, bytes, size));
  BU_TRY(ctx, ReadLists(ctx, io, includes, excludes));
  (void)io.Close(ctx);

  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearLocked();
  lists_[0] = CompileAll(includes);
  lists_[1] = CompileAll(excludes);
  Complete(withoutBuiltIns);
  return 0;
}

// An empty path saves to the remembered one. The file gets only the include and exclude lists,
// includes first as RuleFileIo requires; a write failure abandons the temporary file, so the
// target stays as it was.
uint32_t RuleSet::Save(CallContext& ctx, std::u16string_view path) {
  ctx.ClearError();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::u16string target(path.empty() ? std::u16string_view(path_) : path);
  if (target.empty()) return BU_FAIL(ctx, code::kInvalidArgument);
  if (!lists_[0] || !lists_[1]) return BU_FAIL(ctx, code::kWrongState);
  RuleFileIo io;
  BU_TRY(ctx, io.OpenWrite(ctx, target));
  // Rules() locks lock_ again, which the recursive mutex allows while Save holds it.
  if (WriteLists(ctx, io, Rules(List::kInclude), Rules(List::kExclude)) != 0) {
    io.Abandon();
    return BU_TRACE(ctx);
  }
  BU_TRY(ctx, io.CloseWrite(ctx));
  return 0;
}

// length is in and out: with a buffer it gives the capacity, and afterwards the size written. With
// no buffer a capacity of 0 is passed and only the size is measured, so a caller can call twice.
uint32_t RuleSet::SaveToBuffer(CallContext& ctx, uint8_t* buffer, size_t* length) {
  ctx.ClearError();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!lists_[0] || !lists_[1]) return BU_FAIL(ctx, code::kWrongState);
  if (!length) return BU_FAIL(ctx, code::kInvalidArgument);
  RuleFileIo io;
  BU_TRY(ctx, io.BeginBuffer(ctx, buffer, buffer ? *length : 0));
  if (WriteLists(ctx, io, Rules(List::kInclude), Rules(List::kExclude)) != 0) {
    io.Abandon();
    return BU_TRACE(ctx);
  }
  BU_TRY(ctx, io.EndBuffer(ctx, *length));
  return 0;
}

// Writes nothing: it sets up the empty lists and remembers the default path, so a later Save
// creates the file.
uint32_t RuleSet::CreateDefaultRuleFile(CallContext& ctx, bool express) {
  ctx.ClearError();
  std::u16string path;
  BU_TRY(ctx, DefaultRuleFilePath(ctx, express, path));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  LoadEmpty();
  path_ = std::move(path);
  return 0;
}

// Deletes the file at the remembered path; the loaded lists stay as they are.
uint32_t RuleSet::DeleteRuleFile(CallContext& ctx) {
  ctx.ClearError();
  std::u16string path = this->path();
  if (path.empty()) return BU_FAIL(ctx, code::kInvalidArgument);
  DiskFile file;
  BU_TRY(ctx, file.Open(ctx, path.c_str(), kFileOpenRead));
  BU_TRY(ctx, file.Delete(ctx));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The rule file operations of the engine interface

namespace {

// Loads the user's lists of a rule file without built-ins.
uint32_t LoadForEdit(CallContext& ctx, RuleSet& set, std::u16string_view ruleFile) {
  // Save writes only the user lists, so the built-ins are left out. Unlike RuleFileAdd, a missing
  // file fails here with kNotFound.
  BU_TRY(ctx, set.Load(ctx, ruleFile, /*withoutBuiltIns=*/true));
  return 0;
}

// Finds the list and position of a rule index (includes first, then excludes).
bool Locate(RuleSet& set, uint32_t index, RuleSet::List& list, size_t& pos) {
  // Rule indices count the includes first, then the excludes, the catch-all among them: with 2
  // includes and 3 excludes, index 3 is exclude 1 and index 5 is out of range.
  const size_t includes = set.Rules(RuleSet::List::kInclude).size();
  const size_t excludes = set.Rules(RuleSet::List::kExclude).size();
  if (index < includes) {
    list = RuleSet::List::kInclude;
    pos = index;
    return true;
  }
  // Reached only when index is at least includes, so the subtraction cannot wrap.
  if (index - includes < excludes) {
    list = RuleSet::List::kExclude;
    pos = index - includes;
    return true;
  }
  return false;
}

// The error is recorded at the caller's line, with the parameter's name as text 1.
uint32_t BadIndex(CallContext& ctx, int line) {
  (void)ctx.SetError(kModule, line, code::kInvalidArgument);
  ctx.SetText(1, "ruleIndex");
  return code::kInvalidArgument;
}

}  // namespace

uint32_t RuleFileCount(CallContext& ctx, std::u16string_view ruleFile, uint32_t& count) {
  ctx.ClearError();
  count = 0;
  // The rules are read, not only the header's counts: a list whose rules cannot be read answers
  // its damage as every other rule operation does.
  std::vector<std::u16string> includes, excludes;
  BU_TRY(ctx, ReadRuleFile(ctx, ruleFile, includes, excludes));
  count = static_cast<uint32_t>(includes.size() + excludes.size());
  return 0;
}

// Each rule is checked and appended to the end of its list (type 0 include, any other value
// exclude), then the catch-all is moved back to the end.
uint32_t RuleFileAdd(CallContext& ctx, std::u16string_view ruleFile,
                     const std::vector<RuleRecordText>& rules) {
  ctx.ClearError();
  RuleFileLock lock;  // from the load to the rename of the saved file
  BU_TRY(ctx, lock.Acquire(ctx, ruleFile));
  RuleSet set;
  if (set.Load(ctx, ruleFile, true) != 0) {
    // Any load failure other than kNotFound ends the add with that error.
    BU_TRY(ctx, ctx.GetCode() != code::kNotFound);
    // A new list file: it is written once, with its rules, so a failed add creates nothing.
    set.LoadEmpty();
    set.SetPath(ruleFile);
    ctx.ClearError();
  }
  for (const RuleRecordText& r : rules) {
    if (!r.fits) return BU_FAIL(ctx, win::kInsufficientBuffer);
    ParsedRule parsed;
    if (ParseRule(r.text, parsed) == kRuleInvalid) {
      (void)BU_FAIL(ctx, code::kRuleSyntax);
      ctx.SetText(1, r.text.c_str());
      ctx.SetTextInt(3, parsed.error);
      ctx.SetTextInt(4, parsed.errorPos);
      return code::kRuleSyntax;
    }
    const RuleSet::List list = r.type == 0 ? RuleSet::List::kInclude : RuleSet::List::kExclude;
    if (!set.ReplaceRule(list, {}, r.text)) return BU_FAIL(ctx, code::kBufferTooSmall);
  }
  // The catch-all stays the last exclude rule.
  (void)set.ReplaceRule(RuleSet::List::kExclude, kCatchAll, kCatchAll);
  // Nothing is written until every rule has passed, so a bad rule in the middle leaves the file as
  // it was.
  BU_TRY(ctx, set.Save(ctx));
  return 0;
}

// Only reads, so no RuleFileLock is taken.
uint32_t RuleFileGet(CallContext& ctx, std::u16string_view ruleFile, uint32_t index,
                     RuleRecordText& out) {
  ctx.ClearError();
  RuleSet set;
  BU_TRY(ctx, LoadForEdit(ctx, set, ruleFile));
  RuleSet::List list;
  size_t pos = 0;
  if (!Locate(set, index, list, pos)) return BadIndex(ctx, __LINE__);
  out.type = list == RuleSet::List::kInclude ? 0 : 1;
  out.text = set.Rules(list)[pos];
  return 0;
}

// The rule at the position is removed and its list compiled again from the remaining texts before
// saving.
uint32_t RuleFileDelete(CallContext& ctx, std::u16string_view ruleFile, uint32_t index) {
  ctx.ClearError();
  RuleFileLock lock;  // from the load to the rename of the saved file
  BU_TRY(ctx, lock.Acquire(ctx, ruleFile));
  RuleSet set;
  BU_TRY(ctx, LoadForEdit(ctx, set, ruleFile));
  RuleSet::List list;
  size_t pos = 0;
  if (!Locate(set, index, list, pos)) return BadIndex(ctx, __LINE__);
  std::vector<std::u16string> texts = set.Rules(list);
  texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(pos));
  set.SetList(list, texts);
  BU_TRY(ctx, set.Save(ctx));
  return 0;
}

uint32_t RuleFileReplace(CallContext& ctx, std::u16string_view ruleFile, uint32_t index,
                         std::u16string_view text, uint32_t& type) {
  ctx.ClearError();
  ParsedRule parsed;
  // The text is checked before the lock is taken, so a rejected rule never waits for another edit.
  if (ParseRule(text, parsed) == kRuleInvalid) {
    (void)BU_FAIL(ctx, code::kRuleSyntax);
    ctx.SetText(1, std::u16string(text).c_str());
    ctx.SetTextInt(3, parsed.error);
    ctx.SetTextInt(4, parsed.errorPos);
    return code::kRuleSyntax;
  }
  RuleFileLock lock;  // from the load to the rename of the saved file
  BU_TRY(ctx, lock.Acquire(ctx, ruleFile));
  RuleSet set;
  BU_TRY(ctx, LoadForEdit(ctx, set, ruleFile));
  RuleSet::List list;
  size_t pos = 0;
  if (!Locate(set, index, list, pos)) return BadIndex(ctx, __LINE__);
  std::vector<std::u16string> texts = set.Rules(list);
  texts[pos] = std::u16string(text);
  set.SetList(list, texts);
  // The replacement stays in the list of the rule it replaces, whose type is reported back.
  type = list == RuleSet::List::kInclude ? 0 : 1;
  BU_TRY(ctx, set.Save(ctx));
  return 0;
}

// Loads with the built-ins, so they apply to the answer; a missing rule file fails. The folder
// gets a trailing backslash so SplitFolder accepts it.
uint32_t RuleFileTestPathInFolder(CallContext& ctx, std::u16string_view ruleFile,
                                  std::u16string_view folder, std::u16string_view name,
                                  bool& result) {
  ctx.ClearError();
  result = false;
  RuleSet set;
  BU_TRY(ctx, set.Load(ctx, ruleFile));
  std::u16string f(folder);
  if (f.empty() || f.back() != kBackslash) f.push_back(kBackslash);
  result = set.IsIncluded(f, name);
  return 0;
}

// The file is selected only when every folder above it on the walk may hold selected files and
// IsIncluded accepts the file itself. ruleIndex uses Locate's numbering; it stays unset for a
// folder the walk does not enter and for the catch-all.
uint32_t RuleFileExplainPath(CallContext& ctx, std::u16string_view ruleFile,
                             std::u16string_view path, PathDecision& out) {
  ctx.ClearError();
  out = PathDecision{};
  // The path as the walk would reach it: resolved ("." and ".." gone), and only below folders
  // that the walk enters.
  std::u16string full;
  // A path whose last backslash is its last unit names a folder, not a file, and is refused.
  if (platform::FullPathName(path, full) != 0) return BU_FAIL(ctx, code::kInvalidArgument);
  const size_t slash = full.rfind(kBackslash);
  if (slash == std::u16string::npos || slash + 1 == full.size()) {
    return BU_FAIL(ctx, code::kInvalidArgument);
  }
  RuleSet set;
  BU_TRY(ctx, set.Load(ctx, ruleFile));
  // The walk goes down from a drive's root folder; a share path has no walk to check.
  const size_t root = full.size() > 2 && full[1] == u':' ? 2 : std::u16string::npos;
  bool reached = true;
  // Trace of "C:\a\b\f.txt" (slash 6): "C:\" is checked at 2, then "C:\a\" at 4; at 6 the loop
  // ends, so the file's own folder is not checked. The first folder that fails ends the loop.
  for (size_t at = root; reached && at != std::u16string::npos && at < slash;
       at = full.find(kBackslash, at + 1)) {
    reached = set.MayHoldIncluded(std::u16string_view(full).substr(0, at + 1));
  }
  // A folder the walk does not enter is left out by the rules that match the file below it.
  InclusionDetail detail;
  const bool included = set.IsIncluded(std::u16string_view(full).substr(0, slash + 1),
                                       std::u16string_view(full).substr(slash + 1), &detail);
  out.selected = reached && included;
  // The built-in is named by comparing its text with the temporary and base folder rules built
  // again from the current environment and registry.
  if (detail.byBuiltIn) {
    const std::vector<std::u16string> builtIns = set.Rules(RuleSet::List::kBuiltIn);
    const std::u16string& text = builtIns[static_cast<size_t>(detail.builtInIndex)];
    out.builtIn =
        platform::NamesEqualIgnoreCase(text, TemporaryFolderRule()) ? BuiltInKind::kTemporaryFolder
        : platform::NamesEqualIgnoreCase(text, BaseFolderRule())    ? BuiltInKind::kBaseFolder
                                                                    : BuiltInKind::kOther;
    return 0;
  }
  const size_t includes = set.Rules(RuleSet::List::kInclude).size();
  const std::vector<std::u16string> excludes = set.Rules(RuleSet::List::kExclude);
  if (out.selected) {
    out.ruleIndex = detail.ruleIndex;
  } else if (!included && detail.excludeIndex >= 0 &&
             !platform::NamesEqualIgnoreCase(excludes[static_cast<size_t>(detail.excludeIndex)],
                                             kCatchAll)) {
    // Exclude positions are offset by the include count, matching the rule indices of RuleFileGet.
    out.ruleIndex = static_cast<int>(includes) + detail.excludeIndex;
  }
  return 0;
}

// The verdict of RuleFileExplainPath without its explanation; result stays false on any error.
uint32_t RuleFileTestPath(CallContext& ctx, std::u16string_view ruleFile, std::u16string_view path,
                          bool& result) {
  PathDecision decision;
  result = false;
  BU_TRY(ctx, RuleFileExplainPath(ctx, ruleFile, path, decision));
  result = decision.selected;
  return 0;
}

// True when the drive is selected by the loaded rules as DriveHasRules decides; result stays false
// on a load error.
uint32_t RuleFileTestDrive(CallContext& ctx, std::u16string_view ruleFile, char16_t drive,
                           bool& result) {
  ctx.ClearError();
  result = false;
  RuleSet set;
  BU_TRY(ctx, set.Load(ctx, ruleFile));
  result = set.DriveHasRules(drive);
  return 0;
}

}  // namespace bueng
