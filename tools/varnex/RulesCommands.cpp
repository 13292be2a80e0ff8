/*
 * Carries out the rules and select commands on include/exclude list files through the engine.
 * RunRulesCommand removes the --drive mappings, takes the action word, turns the list file name
 * into an engine path and refuses a folder, then hands off to List, Add, Remove, Test or Select.
 * Rules and paths may be typed as engine paths or as host paths. ToEnginePath maps host paths in
 * through the drive map, and HostOf maps engine paths back out for checks on disk and for
 * messages. Select runs the engine's selection walk with a statistics callback that draws live
 * totals, notes entries each visited folder holds that the walk cannot count, and stops on Ctrl-C.
 * ParseExplainCode reads the typed forms of an error code.
 */
#include "RulesCommands.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "Output.h"

namespace varnex {
namespace {

// AddRules returns this code when it refuses a rule. It is answered with the rule grammar rather
// than the general failure message.
constexpr uint32_t kRuleSyntaxError = 0x20000FBC;
// The codes with which the engine refuses a host path.
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kNoUnicodeTranslation = 1113;

// Usage faults give status 2, while failures elsewhere in this file give 1.
int UsageError(const char* text) {
  std::fprintf(stderr, "varnex: %s (see varnex help)\n", text);
  return 2;
}

// Takes the --drive LETTER=FOLDER options out of the arguments and maps those drives.
bool ApplyDriveOptions(const Engine& engine, std::vector<std::string>& args) {
  // Every argument that is not a --drive option is kept in order, and the kept list replaces args
  // at the end.
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string mapping;
    // Both "--drive X=F" and "--drive=X=F" are accepted. The mapping splits at its first '=', so
    // the folder part may itself contain '='.
    if (args[i] == "--drive") {
      if (i + 1 == args.size()) {
        std::fprintf(stderr, "varnex: --drive wants LETTER=FOLDER (see varnex help)\n");
        return false;
      }
      mapping = args[++i];
    } else if (args[i].rfind("--drive=", 0) == 0) {
      mapping = args[i].substr(8);
    } else {
      rest.push_back(args[i]);
      continue;
    }
    const size_t eq = mapping.find('=');
    // An empty letter part is refused here. An empty folder part is passed on to SetDriveRoot,
    // which decides.
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "varnex: --drive wants LETTER=FOLDER, not '%s'\n",
                   Shown(mapping).c_str());
      return false;
    }
    const std::u16string root = ToEngineText(mapping.substr(0, eq));
    const std::string folder = mapping.substr(eq + 1);
    if (engine.SetDriveRoot(root, folder) != 0) {
      std::fprintf(stderr, "varnex: cannot map drive '%s' to '%s'\n",
                   Shown(mapping.substr(0, eq)).c_str(), Shown(folder).c_str());
      return false;
    }
  }
  args.swap(rest);
  return true;
}

// Text that starts with a letter and a colon, or with two backslashes, is taken as an engine path.
// So a relative host name such as "a:b" is read as an engine path too.
bool IsEnginePath(const std::string& text) {
  return (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
          text[1] == ':') ||
         text.rfind("\\\\", 0) == 0;
}

// An engine path as typed, or a host path (absolute, or relative to the current folder) turned
// into one through the drive map.
bool ToEnginePath(const Engine& engine, const std::string& text, std::u16string& out) {
  if (IsEnginePath(text)) {
    out = ToEngineText(text);
    return true;
  }
  std::string host = text;
  // A relative host path is made absolute from the current folder: "docs/x" typed in /home/me
  // becomes "/home/me/docs/x" before the drive map sees it.
  if (host.empty() || host[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      std::fprintf(stderr, "varnex: cannot tell the current folder\n");
      return false;
    }
    host = std::string(cwd) + "/" + host;
  }
  const uint32_t err = engine.HostToEnginePath(host, out);
  // The two refusal codes get their own messages. Any other nonzero code is reported as a path on
  // no mapped drive, and the message quotes BUENG_DRIVES when it is set and not empty.
  if (err == kNoUnicodeTranslation) {
    std::fprintf(stderr, "varnex: '%s' is not valid UTF-8, which every engine path must be\n",
                 Shown(text).c_str());
  } else if (err == kInvalidName) {
    std::fprintf(stderr, "varnex: '%s' holds a backslash, which no engine name may hold\n",
                 Shown(text).c_str());
  } else if (err != 0) {
    const char* drives = std::getenv("BUENG_DRIVES");
    std::fprintf(stderr,
                 "varnex: '%s' lies on no mapped drive (%s%s%smap one with --drive X=FOLDER)\n",
                 Shown(text).c_str(), drives && *drives ? "BUENG_DRIVES is '" : "",
                 drives && *drives ? drives : "", drives && *drives ? "'; " : "");
  }
  return err == 0;
}

// The host path of an engine path, or empty when it lies on no mapped drive.
std::string HostOf(const Engine& engine, const std::u16string& path) {
  std::string host;
  if (engine.EngineToHostPath(path, host) != 0) return {};
  return host;
}

// An engine path resolved as the engine resolves it ("." and ".." gone, "\" separators), when
// it lies on a mapped drive; else the path as it is.
std::u16string FullOf(const Engine& engine, const std::u16string& path) {
  std::u16string full;
  const std::string host = HostOf(engine, path);
  if (host.empty() || engine.HostToEnginePath(host, full) != 0) return path;
  return full;
}

// The root folder of the drive or share of a full engine path ("C:\", "\\server\share\").
std::u16string VolumeRoot(const std::u16string& full) {
  // A drive path gives its letter, colon and backslash, so "C:\a\b" gives "C:\". Any other path is
  // cut after the third backslash found beyond index 1, or gets a backslash appended when it has
  // fewer.
  if (full.size() >= 2 && full[1] == u':') return full.substr(0, 2) + u"\\";
  size_t at = 1;
  for (int n = 0; n < 3 && at != std::u16string::npos; ++n) at = full.find(u'\\', at + 1);
  return at == std::u16string::npos ? full + u"\\" : full.substr(0, at + 1);
}

// stat follows symbolic links. An empty host path, which is HostOf's answer for an unmapped path,
// is never a folder.
bool IsFolder(const std::string& host) {
  struct stat st {};
  return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Refuses a list file name that cannot name a list file, before the engine blames something else.
int CheckListFile(const Engine& engine, const std::string& shown, const std::u16string& file) {
  // An engine path on no mapped drive has an empty host path and passes this check.
  if (IsFolder(HostOf(engine, file))) {
    std::fprintf(stderr, "varnex: '%s' is a folder, not a list file\n", Shown(shown).c_str());
    return 1;
  }
  return 0;
}

// Warns of a rule that is valid but likely not what was meant: its folder does not exist or lies
// on no mapped drive, or it names a folder as a file.
void WarnOfRule(const Engine& engine, const std::string& text, const std::u16string& rule,
                bool below) {
  // Only drive-letter rules of three or more characters are checked. Share rules get no warning.
  if (rule.size() < 3 || rule[1] != u':' || rule[0] == u'*') return;
  // The folder part up to the first wildcard.
  const size_t star = rule.find(u'*');
  // The folder is the part up to the last backslash before the first '*', so for C:\Users\*\*.doc
  // it is C:\Users\.
  const size_t cut = rule.rfind(u'\\', star == std::u16string::npos ? std::u16string::npos : star);
  if (cut == std::u16string::npos) return;
  const std::u16string folder = rule.substr(0, cut + 1);
  const std::string host = HostOf(engine, folder);
  if (host.empty()) {
    std::fprintf(stderr, "varnex: warning: '%s' lies on no mapped drive\n", Shown(text).c_str());
  } else if (!IsFolder(host)) {
    std::fprintf(stderr, "varnex: warning: the folder %s of '%s' does not exist\n",
                 Shown(host).c_str(), Shown(text).c_str());
  } else if (!below && star == std::u16string::npos && IsFolder(HostOf(engine, rule))) {
    std::fprintf(stderr,
                 "varnex: warning: '%s' is a folder: this rule names a file of that name (end it "
                 "with / for everything below the folder)\n",
                 Shown(text).c_str());
  }
}

// Trailing separators are stripped before conversion, though a lone "/" is kept, and "\*\*" is
// appended afterwards. So "/home/me/docs/" becomes the engine form of that folder followed by
// \*\*. A wildcard-free typed path is converted like any other.
bool ToRuleRecord(const Engine& engine, const std::string& text, uint32_t type,
                  BuEngRuleRecord& record) {
  // A rule ending in a separator stands for everything below that folder.
  std::string named = text;
  const bool below = named.size() > 1 && (named.back() == '/' || named.back() == '\\');
  while (named.size() > 1 && (named.back() == '/' || named.back() == '\\')) named.pop_back();
  std::u16string rule;
  if (!ToEnginePath(engine, named, rule)) return false;
  if (below) {
    if (rule.back() != u'\\') rule.push_back(u'\\');
    rule += u"*\\*";
  }
  WarnOfRule(engine, text, rule, below);
  // The limit message counts one character less, because the record is zeroed first and those
  // trailing zeros terminate the copied text.
  if (rule.size() >= BUENG_MAX_PATH) {
    std::fprintf(stderr, "varnex: the rule '%s' is longer than %d characters\n",
                 Shown(text).c_str(), BUENG_MAX_PATH - 1);
    return false;
  }
  record = BuEngRuleRecord{};
  record.type = type;
  std::copy(rule.begin(), rule.end(), record.text);
  return true;
}

// Reads every rule of a list file.
uint32_t ReadRules(const Engine& engine, const std::u16string& file,
                   std::vector<BuEngRuleRecord>& rules) {
  // The count is read first, then each rule by index. The first engine error stops the read and is
  // returned, leaving rules sized but only partly filled.
  uint32_t count = 0;
  if (uint32_t rc = engine.ops().GetRuleCount(engine.api(), file.c_str(), &count)) return rc;
  rules.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (uint32_t rc =
            engine.ops().GetRule(engine.api(), file.c_str(), static_cast<int32_t>(i), &rules[i])) {
      return rc;
    }
  }
  return 0;
}

// The printed index is the one that rules remove accepts.
int List(const Engine& engine, const std::u16string& file, const std::string& shown) {
  std::vector<BuEngRuleRecord> rules;
  if (uint32_t rc = ReadRules(engine, file, rules)) return Fail(engine, shown, rc);
  for (size_t i = 0; i < rules.size(); ++i) {
    std::printf("%3zu  %-7s  %s\n", i, rules[i].type == BUENG_RULE_INCLUDE ? "include" : "exclude",
                Shown(ToHostText(rules[i].text)).c_str());
  }
  return 0;
}

int Add(const Engine& engine, const std::u16string& file, const std::string& shown,
        const std::vector<std::string>& args) {
  uint32_t type = BUENG_RULE_INCLUDE;
  std::vector<BuEngRuleRecord> records;
  // Options and rules may be mixed. Each --include or --exclude applies to the rules that follow
  // it, and "--" makes every later argument a rule. So "add F --exclude a b --include c" excludes
  // a and b and includes c.
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg == "--exclude") {
      type = BUENG_RULE_EXCLUDE;
      continue;
    }
    if (options && arg == "--include") {
      type = BUENG_RULE_INCLUDE;
      continue;
    }
    // A lone "-" is treated as a rule, not as an option.
    if (options && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr,
                   "varnex: rules add: unknown option '%s' (the options are --include and "
                   "--exclude; write -- before a rule that begins with -)\n",
                   Shown(arg).c_str());
      return 2;
    }
    if (arg.empty()) return UsageError("rules add: a rule cannot be empty");
    records.emplace_back();
    // A rule that fails conversion ends the command before AddRules is called, so none of its
    // rules is added.
    if (!ToRuleRecord(engine, arg, type, records.back())) return 1;
  }
  if (records.empty()) return UsageError("rules add: name at least one rule");
  // All the rules go to the engine in one call, and the updated list is printed afterwards.
  const uint32_t rc = engine.ops().AddRules(engine.api(), file.c_str(), records.data(),
                                            static_cast<uint32_t>(records.size()));
  if (rc == kRuleSyntaxError) {
    std::fprintf(stderr,
                 "varnex: a rule is not valid: each is DRIVE:\\FOLDER\\FILE with at most one * in "
                 "the folder part and one in the file part, and no ?\n");
    return 1;
  }
  if (rc) return Fail(engine, shown, rc);
  return List(engine, file, shown);
}

int Remove(const Engine& engine, const std::u16string& file, const std::string& shown,
           const std::string& which) {
  // The list is read first, so that a missing or damaged list file is named as such.
  std::vector<BuEngRuleRecord> rules;
  if (uint32_t rc = ReadRules(engine, file, rules)) return Fail(engine, shown, rc);
  int32_t index = -1;
  // An all-digit argument is an index. It must have fewer than ten digits and be below the rule
  // count, so "3" with five rules picks the fourth. Any other argument goes through ToEnginePath,
  // without add's trailing-separator expansion, and the first stored rule with equal text is
  // chosen.
  if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long n = std::strtoul(which.c_str(), nullptr, 10);
    if (which.size() < 10 && n < rules.size()) index = static_cast<int32_t>(n);
  } else {
    std::u16string rule;
    if (!ToEnginePath(engine, which, rule)) return 1;
    for (size_t i = 0; i < rules.size() && index < 0; ++i) {
      if (std::u16string(rules[i].text) == rule) index = static_cast<int32_t>(i);
    }
  }
  if (index < 0) {
    std::fprintf(stderr, "varnex: %s holds no rule '%s' (see varnex rules list)\n",
                 Shown(shown).c_str(), Shown(which).c_str());
    return 1;
  }
  if (uint32_t rc = engine.ops().DeleteRule(engine.api(), file.c_str(), index)) {
    return Fail(engine, shown, rc);
  }
  return List(engine, file, shown);
}

// Test compares against this text by content, so a missing file still gets its rule explanation.
constexpr const char kMissing[] = "no such file";

// Why the walk of select never reaches the file at `host`, or empty when it would (when the rules
// select it).
std::string NotVisited(const Engine& engine, const std::u16string& path) {
  // The checks run in order: drive mapping, existence, dangling link, folder, special file, and
  // then a symbolic link among the parent folders.
  const std::string host = HostOf(engine, path);
  const std::string root = HostOf(engine, VolumeRoot(path));
  if (host.empty() || root.empty()) return "on no mapped drive";
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return kMissing;
  // lstat runs first so that a link is seen as a link. The stat that follows detects a missing
  // target, and otherwise puts the target's type into st for the checks below.
  if (S_ISLNK(st.st_mode) && ::stat(host.c_str(), &st) != 0) {
    return "a symbolic link whose target is missing: select passes over it";
  }
  if (S_ISDIR(st.st_mode)) return "a folder: rules select files";
  if (!S_ISREG(st.st_mode)) return "a socket, FIFO or device: select passes over it";
  // The walk does not follow a symbolic link to a folder.
  for (size_t at = host.rfind('/'); at != std::string::npos && at > root.size();
       at = host.rfind('/', at - 1)) {
    // Parents are checked from the nearest upward, for as long as the slash lies beyond the length
    // of the root's host path. The first parent that is a symbolic link explains the skip.
    const std::string folder = host.substr(0, at);
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return "below the symbolic link " + folder + ", which the walk does not follow";
    }
  }
  return {};
}

// Why the rules select a path or leave it out: the deciding rule or built-in exclusion.
std::string Reason(const Engine& engine, const std::u16string& file, bool selected,
                   int32_t ruleIndex, uint32_t builtIn) {
  // A built-in exclusion outranks every rule. Otherwise the deciding rule is named by its index,
  // and by its kind and text when it can still be read.
  switch (builtIn) {
    case 0:
      break;
    case BUENG_BUILTIN_TEMPORARY_FOLDER:
      return "excluded: built-in exclusion of the engine's temporary folder";
    case BUENG_BUILTIN_BASE_FOLDER:
      return "excluded: built-in exclusion of the engine's base folder";
    default:
      return "excluded: built-in exclusion (recycle bins, swap files and system folders)";
  }
  if (ruleIndex < 0) return "no rule names it";
  BuEngRuleRecord rule{};
  std::string text = "rule " + std::to_string(ruleIndex);
  if (engine.ops().GetRule(engine.api(), file.c_str(), ruleIndex, &rule) == 0) {
    text += std::string(" (") + (rule.type == BUENG_RULE_INCLUDE ? "include " : "exclude ") +
            ToHostText(rule.text) + ")";
  }
  return (selected ? "by " : "excluded by ") + text;
}

int Test(const Engine& engine, const std::u16string& file, const std::string& shown,
         const std::vector<std::string>& paths) {
  if (paths.empty()) return UsageError("rules test: name at least one path");
  for (const std::string& p : paths) {
    std::u16string path;
    if (!ToEnginePath(engine, p, path)) return 1;
    // Shown as the engine resolves it.
    const std::u16string full = FullOf(engine, path);
    if (full.size() >= BUENG_MAX_PATH) {
      // The engine takes no path this long: the answer is about the path, not the list file.
      std::printf(
          "%-12s  %s: the path has %zu characters, more than the %d an engine path may "
          "hold (a backup reports it as skipped)\n",
          "not selected", Shown(ToHostText(full.c_str())).c_str(), full.size(), BUENG_MAX_PATH - 1);
      continue;
    }
    bool selected = false;
    int32_t ruleIndex = -1;
    uint32_t builtIn = 0;
    // The engine judges the path as converted, while the printout shows its full form.
    if (uint32_t rc = engine.ExplainSelection(file, path, selected, ruleIndex, builtIn)) {
      return Fail(engine, shown, rc);
    }
    const std::string why = NotVisited(engine, full);
    std::string reason;
    // A missing file is still judged by the rules, with the reason added in brackets. Any other
    // reason the walk would not reach the file overrides the engine's answer, and the file is
    // shown as not selected.
    if (why.empty() || why == kMissing) {
      reason = ": " + Reason(engine, file, selected, ruleIndex, builtIn);
      if (!why.empty()) reason += " (" + why + ")";
    } else {
      selected = false;
      reason = " (" + why + ")";
    }
    std::printf("%-12s  %s%s\n", selected ? "selected" : "not selected",
                Shown(ToHostText(full.c_str())).c_str(), Shown(reason).c_str());
  }
  return 0;
}

// ---- select: totals with a live progress line -----------------------------------------------

std::atomic<bool> gInterrupted{false};
// Installed by Select with sigaction only for the walk. The callbacks turn the flag into a stop
// request.
extern "C" void OnInterrupt(int) {
  gInterrupted = true;
}

// Sizes are shown in steps of 1024, with one decimal above plain bytes, so 1536 gives "1.5 KB" and
// 1000 gives "1000 B".
std::string Bytes(uint64_t n) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return text;
}

// What the walk of select passes over without counting it.
struct Skipped {
  std::string reason;
  std::string path;
};

// base must stay the first member, because the engine hands back &base and Live casts that pointer
// to the whole struct.
struct LiveProgress {
  BuEngStatisticsProgress base;
  const Engine* engine = nullptr;
  const std::u16string* listFile = nullptr;
  std::vector<Skipped> skipped = {};
  // A folder is counted each time the reported folder differs from the previous file's folder.
  std::u16string lastFolder = {};  // of the last file counted
  uint64_t selectedFolders = 0;
  uint64_t folders = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool live = false;  // stderr is a terminal
  std::chrono::steady_clock::time_point shown{};

  void Show(bool force) {
    if (!live) return;
    const auto now = std::chrono::steady_clock::now();
    // Unforced redraws come at most every 100 ms. The final forced draw shows the exact totals.
    if (!force && now - shown < std::chrono::milliseconds(100)) return;
    shown = now;
    std::fprintf(stderr, "\r%llu folders, %llu files, %s\033[K",
                 static_cast<unsigned long long>(folders), static_cast<unsigned long long>(files),
                 Bytes(bytes).c_str());
    std::fflush(stderr);
  }
};

LiveProgress* Live(BuEngStatisticsProgress* p) {
  return reinterpret_cast<LiveProgress*>(p);
}
// Rule notifications are ignored and never cancel.
uint32_t LiveRule(BuEngStatisticsProgress*, int32_t, uint32_t, uint32_t) {
  return 0;
}
// Lists what the search of a folder the walk enters cannot report, as the walk's own search
// does: the entries the rules would select, and names that are no engine names at all.
void NoteSkipped(LiveProgress& live, const std::u16string& folder) {
  const std::string host = HostOf(*live.engine, folder);
  DIR* dir = host.empty() ? nullptr : ::opendir(host.c_str());
  if (!dir) {
    // An opendir refused for lack of permission is listed as an unreadable folder.
    if (errno == EACCES) live.skipped.push_back({"an unreadable folder", host});
    return;
  }
  // For the root folder the prefix is empty, so entries read "/name" and not "//name".
  const std::string prefix = host == "/" ? std::string() : host;
  std::vector<Skipped> found;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry = prefix + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;  // gone meanwhile
    const char* reason = nullptr;
    // A dangling link or a special file is a candidate for the list. A regular file, a folder, or
    // a link to one of them is listed only when its name cannot become an engine name.
    if (S_ISLNK(st.st_mode) && ::stat(entry.c_str(), &st) != 0) {
      reason = "a symbolic link whose target is missing";
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      reason = "a socket, FIFO or device";
    }
    std::u16string wide;
    // A name that converts strictly and contains no backslash is one the walk can report. A bad
    // name is listed whether or not the rules select it.
    if (!reason && ToEngineTextStrict(name, wide) && wide.find(u'\\') == std::u16string::npos) {
      continue;
    }
    if (!reason) {
      // Shown with U+FFFD for the bytes that are not UTF-8, as a terminal can show it.
      found.push_back({"a name that is no engine name", prefix + "/" + ToHostText(wide.c_str())});
      continue;
    }
    // Listed only when the rules would select it.
    bool selected = false;
    int32_t ruleIndex = -1;
    uint32_t builtIn = 0;
    if (live.engine->ExplainSelection(*live.listFile, folder + ToEngineText(name), selected,
                                      ruleIndex, builtIn) == 0 &&
        selected) {
      found.push_back({reason, entry});
    }
  }
  ::closedir(dir);
  // Each folder's findings are sorted by path, ignoring ASCII case, before they are appended, so
  // the listing does not depend on readdir order.
  std::sort(found.begin(), found.end(), [](const Skipped& a, const Skipped& b) {
    return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                        [](char x, char y) {
                                          return std::tolower(static_cast<unsigned char>(x)) <
                                                 std::tolower(static_cast<unsigned char>(y));
                                        });
  });
  live.skipped.insert(live.skipped.end(), found.begin(), found.end());
}

// Every folder the walk enters is counted and scanned for skipped entries. A nonzero answer after
// Ctrl-C stops the walk.
uint32_t LiveDirectory(BuEngStatisticsProgress* p, const char16_t* folder, uint32_t, uint32_t) {
  ++Live(p)->folders;
  if (folder) NoteSkipped(*Live(p), folder);
  Live(p)->Show(false);
  return gInterrupted ? 1 : 0;
}
uint32_t LiveFile(BuEngStatisticsProgress* p, const char16_t* folder, const char16_t*,
                  const BuEngRuleFileRecord* record) {
  // Comparing the text of the folder with the previous one counts a folder once for each run of
  // its files. A null record adds no bytes.
  if (folder && Live(p)->lastFolder != folder) {
    Live(p)->lastFolder = folder;
    ++Live(p)->selectedFolders;
  }
  ++Live(p)->files;
  Live(p)->bytes += record ? record->bytes : 0;
  Live(p)->Show(false);
  return gInterrupted ? 1 : 0;
}
uint32_t LiveCancel(BuEngStatisticsProgress*) {
  return gInterrupted ? 1 : 0;
}
// The initializer is positional: rule, directory, file, cancel.
const BuEngStatisticsProgressVtbl kLiveVtbl = {LiveRule, LiveDirectory, LiveFile, LiveCancel};

int Select(const Engine& engine, const std::u16string& file, const std::string& shown,
           bool verbose) {
  // The engine counts a missing list file as selecting nothing; a person wants to hear of it.
  uint32_t ruleCount = 0;
  // Only a failure matters here, and the count itself is not used.
  if (const uint32_t rc = engine.ops().GetRuleCount(engine.api(), file.c_str(), &ruleCount)) {
    return Fail(engine, shown, rc);
  }
  // Aggregate initialisation puts the table into base, and the other members take their defaults.
  LiveProgress progress{{&kLiveVtbl}};
  progress.engine = &engine;
  progress.listFile = &file;
  progress.live = isatty(STDERR_FILENO) != 0;
  gInterrupted = false;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnInterrupt;
  // The previous SIGINT disposition is saved and put back right after the walk. So Ctrl-C only
  // sets the flag while the walk runs.
  sigaction(SIGINT, &action, &previous);
  BuEngSelectionTotals totals{};
  uint32_t encryptedSkipped = 0;
  const uint32_t rc = engine.ops().GetSelectionTotals(engine.api(), file.c_str(), &totals,
                                                      &progress.base, &encryptedSkipped);
  sigaction(SIGINT, &previous, nullptr);
  // The final line is drawn forced and ended with a newline, so the summary on stdout begins on a
  // line of its own.
  if (progress.live) {
    progress.Show(true);
    std::fputc('\n', stderr);
  }
  if (rc) return Fail(engine, shown, rc);
  // Files and bytes come from the engine's totals, and the folder count comes from the callbacks.
  std::printf("%llu %s, %llu bytes (%s) selected, in %llu %s that hold selected files\n",
              static_cast<unsigned long long>(totals.files), totals.files == 1 ? "file" : "files",
              static_cast<unsigned long long>(totals.bytes), Bytes(totals.bytes).c_str(),
              static_cast<unsigned long long>(progress.selectedFolders),
              progress.selectedFolders == 1 ? "folder" : "folders");
  if (!progress.skipped.empty()) {
    // By reason, in the order first met.
    std::vector<std::pair<std::string, size_t>> reasons;
    for (const Skipped& s : progress.skipped) {
      auto it = std::find_if(reasons.begin(), reasons.end(),
                             [&](const auto& r) { return r.first == s.reason; });
      if (it == reasons.end()) {
        reasons.emplace_back(s.reason, 1);
      } else {
        ++it->second;
      }
    }
    std::string list;
    for (const auto& [reason, count] : reasons) {
      list += (list.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    }
    // This prints, for example, "3 skipped: 2 a socket, FIFO or device, 1 an unreadable folder".
    std::printf("%zu skipped: %s%s\n", progress.skipped.size(), list.c_str(),
                verbose ? "" : " (--verbose lists them)");
    if (verbose) {
      for (const Skipped& s : progress.skipped) {
        std::printf("  skipped  %s: %s\n", Shown(s.path).c_str(), s.reason.c_str());
      }
    }
  }
  if (encryptedSkipped) {
    std::printf("encrypted files were found and are left out (the engine does not read them)\n");
  }
  return 0;
}

}  // namespace

// Returns false only for a command it does not handle, leaving status untouched. Otherwise status
// holds 2 for usage faults, 1 for failures, or what the action returned. The drive options are
// applied first, so the mappings hold for the list file and every rule or path.
bool RunRulesCommand(const Engine& engine, const std::string& command,
                     const std::vector<std::string>& args, int& status) {
  if (command != "rules" && command != "select") return false;
  std::vector<std::string> rest = args;
  if (!ApplyDriveOptions(engine, rest)) {
    status = 2;
    return true;
  }
  std::string action;
  if (command == "rules") {
    if (rest.empty()) {
      status = UsageError("rules: name an action: list, add, remove or test");
      return true;
    }
    action = rest.front();
    rest.erase(rest.begin());
  }
  if (rest.empty()) {
    status = UsageError("name the list file");
    return true;
  }
  bool verbose = false;
  if (command == "select") {
    // --verbose may stand anywhere among select's arguments, and only its first occurrence is
    // removed.
    const auto flag = std::find(rest.begin(), rest.end(), "--verbose");
    verbose = flag != rest.end();
    if (verbose) rest.erase(flag);
  }
  const std::string shown = rest.front();
  if (shown.empty()) {
    status = UsageError("the list file name is empty");
    return true;
  }
  // A leading dash marks an unknown option, except for "-" alone and "--", which pass on as file
  // names.
  if (shown.size() > 1 && shown[0] == '-' && shown != "--") {
    std::fprintf(stderr, "varnex: unknown option '%s' (see varnex help)\n", Shown(shown).c_str());
    status = 2;
    return true;
  }
  std::u16string file;
  // The list file is resolved and checked before any action runs, so every action receives its
  // engine path.
  if (!ToEnginePath(engine, shown, file) || CheckListFile(engine, shown, file) != 0) {
    status = 1;
    return true;
  }
  rest.erase(rest.begin());

  if (command == "select") {
    status = rest.empty() ? Select(engine, file, shown, verbose)
                          : UsageError("select takes one list file");
  } else if (action == "list") {
    status = rest.empty() ? List(engine, file, shown) : UsageError("rules list takes one file");
  } else if (action == "add") {
    status = Add(engine, file, shown, rest);
  } else if (action == "remove") {
    status = rest.size() == 1 ? Remove(engine, file, shown, rest.front())
                              : UsageError("rules remove takes one index or rule");
  } else if (action == "test") {
    status = Test(engine, file, shown, rest);
  } else {
    status = UsageError("rules: the actions are list, add, remove and test");
  }
  return true;
}

// Writes the help lines for these commands to the given stream.
void RulesUsage(FILE* out) {
  std::fputs(
      "  rules list FILE               show the rules of an include/exclude list file\n"
      "  rules add FILE [--include|--exclude] RULE...\n"
      "                                add include rules (exclude rules after --exclude); a\n"
      "                                missing file is created; a RULE ending in / stands for\n"
      "                                everything below that folder\n"
      "  rules remove FILE INDEX|RULE  remove one rule\n"
      "  rules test FILE PATH...       tell whether select would count each file\n"
      "  select [--verbose] FILE       count the files and bytes the list file selects, and\n"
      "                                what the walk skips (--verbose lists it)\n"
      "\n"
      "RULE, PATH and FILE are engine paths (C:\\Users\\*\\*.doc) or host paths\n"
      "(/home/me/*/*.doc); --drive X=FOLDER maps a drive.\n",
      out);
}

namespace {

// A decimal number of at most `max`.
bool ParseDecimal(const std::string& text, uint32_t max, uint32_t& value) {
  // Digits only and at most ten of them, so strtoull cannot overflow. A value above max fails
  // instead of wrapping.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// An optional trailing colon is dropped, and the prefix letter is read case-insensitively. "A"
// followed by a decimal sets 0x20000000 on the number, so A12 gives 0x2000000C. "W" takes a plain
// decimal. "H" takes FACILITY-CODE and builds a value with the top bit set. Any other text goes to
// ParseCode.
bool ParseExplainCode(const std::string& typed, uint32_t& code) {
  std::string text = typed;
  if (!text.empty() && text.back() == ':') text.pop_back();
  if (text.empty()) return false;
  const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  const std::string rest = text.substr(1);
  uint32_t low = 0;
  if (kind == 'A') {
    if (!ParseDecimal(rest, 0xFFFF, low)) return false;
    code = 0x20000000u | low;
    return true;
  }
  if (kind == 'W') return ParseDecimal(rest, 0xFFFF, code);
  if (kind == 'H') {
    const size_t dash = rest.find('-');
    uint32_t facility = 0;
    if (dash == std::string::npos || !ParseDecimal(rest.substr(0, dash), 0x1FFF, facility) ||
        !ParseDecimal(rest.substr(dash + 1), 0xFFFF, low)) {
      return false;
    }
    // Facility 7 yields the bare code, the same reduction the 0x8007xxxx check below applies. So
    // H7-5 gives 5 and H4-5 gives 0x80040005.
    code = facility == 7 ? low : 0x80000000u | (facility << 16) | low;
    return true;
  }
  if (!ParseCode(text, code)) return false;
  // An HRESULT that wraps a Windows error stands for that error.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  return true;
}

}  // namespace varnex
