#include "RulesCommands.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/VolumeMap.h"

namespace varnex {
namespace {

constexpr uint32_t kRuleSyntaxError = 0x20000FBC;

int UsageError(const char* text) {
  std::fprintf(stderr, "varnex: %s (see varnex help)\n", text);
  return 2;
}

// Takes the --drive LETTER=FOLDER options out of the arguments and maps those drives.
bool ApplyDriveOptions(const Engine& engine, std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string mapping;
    if (args[i] == "--drive" && i + 1 < args.size()) {
      mapping = args[++i];
    } else if (args[i].rfind("--drive=", 0) == 0) {
      mapping = args[i].substr(8);
    } else {
      rest.push_back(args[i]);
      continue;
    }
    const size_t eq = mapping.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "varnex: --drive wants LETTER=FOLDER, not '%s'\n", mapping.c_str());
      return false;
    }
    const std::u16string root = ToEngineText(mapping.substr(0, eq));
    const std::string folder = mapping.substr(eq + 1);
    if (engine.SetDriveRoot(root, folder) != 0) {
      std::fprintf(stderr, "varnex: cannot map drive '%s' to '%s'\n", mapping.substr(0, eq).c_str(),
                   folder.c_str());
      return false;
    }
  }
  args.swap(rest);
  return true;
}

bool IsEnginePath(const std::string& text) {
  return (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
          text[1] == ':') ||
         text.rfind("\\\\", 0) == 0;
}

// An engine path as typed, or a host path (absolute, or relative to the current folder) turned
// into one through the drive map.
bool ToEnginePath(const std::string& text, std::u16string& out) {
  if (IsEnginePath(text)) {
    out = ToEngineText(text);
    return true;
  }
  std::string host = text;
  if (host.empty() || host[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      std::fprintf(stderr, "varnex: cannot tell the current folder\n");
      return false;
    }
    host = std::string(cwd) + "/" + host;
  }
  if (bueng::platform::HostToEngine(host, out) != 0) {
    std::fprintf(stderr, "varnex: '%s' lies on no mapped drive (map one with --drive X=FOLDER)\n",
                 text.c_str());
    return false;
  }
  return true;
}

bool ToRuleRecord(const std::string& text, uint32_t type, BuEngRuleRecord& record) {
  std::u16string rule;
  if (!ToEnginePath(text, rule)) return false;
  if (rule.size() >= BUENG_MAX_PATH) {
    std::fprintf(stderr, "varnex: the rule '%s' is longer than %d characters\n", text.c_str(),
                 BUENG_MAX_PATH - 1);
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

int List(const Engine& engine, const std::u16string& file, const std::string& shown) {
  std::vector<BuEngRuleRecord> rules;
  if (uint32_t rc = ReadRules(engine, file, rules)) return Fail(engine, shown, rc);
  for (size_t i = 0; i < rules.size(); ++i) {
    std::printf("%3zu  %-7s  %s\n", i, rules[i].type == BUENG_RULE_INCLUDE ? "include" : "exclude",
                ToHostText(rules[i].text).c_str());
  }
  return 0;
}

int Add(const Engine& engine, const std::u16string& file, const std::string& shown,
        const std::vector<std::string>& args) {
  uint32_t type = BUENG_RULE_INCLUDE;
  std::vector<BuEngRuleRecord> records;
  for (const std::string& arg : args) {
    if (arg == "--exclude") {
      type = BUENG_RULE_EXCLUDE;
      continue;
    }
    if (arg == "--include") {
      type = BUENG_RULE_INCLUDE;
      continue;
    }
    records.emplace_back();
    if (!ToRuleRecord(arg, type, records.back())) return 1;
  }
  if (records.empty()) return UsageError("rules add: name at least one rule");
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
  int32_t index = -1;
  if (!which.empty() && which.find_first_not_of("0123456789") == std::string::npos) {
    index = static_cast<int32_t>(std::strtol(which.c_str(), nullptr, 10));
  } else {
    std::u16string rule;
    if (!ToEnginePath(which, rule)) return 1;
    std::vector<BuEngRuleRecord> rules;
    if (uint32_t rc = ReadRules(engine, file, rules)) return Fail(engine, shown, rc);
    for (size_t i = 0; i < rules.size() && index < 0; ++i) {
      if (std::u16string(rules[i].text) == rule) index = static_cast<int32_t>(i);
    }
    if (index < 0) {
      std::fprintf(stderr, "varnex: %s holds no rule '%s'\n", shown.c_str(), which.c_str());
      return 1;
    }
  }
  if (uint32_t rc = engine.ops().DeleteRule(engine.api(), file.c_str(), index)) {
    return Fail(engine, shown + ": rule " + which, rc);
  }
  return List(engine, file, shown);
}

int Test(const Engine& engine, const std::u16string& file, const std::string& shown,
         const std::vector<std::string>& paths) {
  if (paths.empty()) return UsageError("rules test: name at least one path");
  for (const std::string& p : paths) {
    std::u16string path;
    if (!ToEnginePath(p, path)) return 1;
    uint32_t result = 0;
    if (uint32_t rc = engine.ops().TestPath(engine.api(), file.c_str(), path.c_str(), &result)) {
      return Fail(engine, shown, rc);
    }
    std::printf("%-12s  %s\n", result ? "selected" : "not selected",
                ToHostText(path.c_str()).c_str());
  }
  return 0;
}

// ---- select: totals with a live progress line -----------------------------------------------

std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) {
  gInterrupted = true;
}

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

struct LiveProgress {
  BuEngStatisticsProgress base;
  uint64_t folders = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool live = false;  // stderr is a terminal
  std::chrono::steady_clock::time_point shown{};

  void Show(bool force) {
    if (!live) return;
    const auto now = std::chrono::steady_clock::now();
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
uint32_t LiveRule(BuEngStatisticsProgress*, int32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t LiveDirectory(BuEngStatisticsProgress* p, const char16_t*, uint32_t, uint32_t) {
  ++Live(p)->folders;
  Live(p)->Show(false);
  return gInterrupted ? 1 : 0;
}
uint32_t LiveFile(BuEngStatisticsProgress* p, const char16_t*, const char16_t*,
                  const BuEngRuleFileRecord* record) {
  ++Live(p)->files;
  Live(p)->bytes += record ? record->bytes : 0;
  Live(p)->Show(false);
  return gInterrupted ? 1 : 0;
}
uint32_t LiveCancel(BuEngStatisticsProgress*) {
  return gInterrupted ? 1 : 0;
}
const BuEngStatisticsProgressVtbl kLiveVtbl = {LiveRule, LiveDirectory, LiveFile, LiveCancel};

int Select(const Engine& engine, const std::u16string& file, const std::string& shown) {
  // The engine counts a missing list file as selecting nothing; a person wants to hear of it.
  uint32_t ruleCount = 0;
  if (const uint32_t rc = engine.ops().GetRuleCount(engine.api(), file.c_str(), &ruleCount)) {
    return Fail(engine, shown, rc);
  }
  LiveProgress progress{{&kLiveVtbl}};
  progress.live = isatty(STDERR_FILENO) != 0;
  gInterrupted = false;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, &previous);
  BuEngSelectionTotals totals{};
  uint32_t encryptedSkipped = 0;
  const uint32_t rc = engine.ops().GetSelectionTotals(engine.api(), file.c_str(), &totals,
                                                      &progress.base, &encryptedSkipped);
  sigaction(SIGINT, &previous, nullptr);
  if (progress.live) {
    progress.Show(true);
    std::fputc('\n', stderr);
  }
  if (rc) return Fail(engine, shown, rc);
  std::printf("%llu %s, %llu bytes (%s) selected in %llu %s\n",
              static_cast<unsigned long long>(totals.files), totals.files == 1 ? "file" : "files",
              static_cast<unsigned long long>(totals.bytes), Bytes(totals.bytes).c_str(),
              static_cast<unsigned long long>(progress.folders),
              progress.folders == 1 ? "folder" : "folders");
  if (encryptedSkipped) {
    std::printf("encrypted files were found and are left out (the engine does not read them)\n");
  }
  return 0;
}

}  // namespace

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
  const std::string shown = rest.front();
  std::u16string file;
  if (!ToEnginePath(shown, file)) {
    status = 1;
    return true;
  }
  rest.erase(rest.begin());

  if (command == "select") {
    status = rest.empty() ? Select(engine, file, shown) : UsageError("select takes one list file");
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

void RulesUsage(FILE* out) {
  std::fputs(
      "  rules list FILE               show the rules of an include/exclude list file\n"
      "  rules add FILE [--exclude] RULE...\n"
      "                                add include rules (exclude rules after --exclude); a\n"
      "                                missing file is created\n"
      "  rules remove FILE INDEX|RULE  remove one rule\n"
      "  rules test FILE PATH...       tell whether the rules select each file\n"
      "  select FILE                   count the files and bytes the list file selects\n"
      "\n"
      "RULE, PATH and FILE are engine paths (C:\\Users\\*\\*.doc) or host paths\n"
      "(/home/me/*/*.doc); --drive X=FOLDER maps a drive.\n",
      out);
}

}  // namespace varnex
