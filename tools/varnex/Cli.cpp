/*
 * Splits the varnex command line and provides helpers shared by its commands. ParseCommandLine
 * scans argv once: global options are taken wherever they stand, up to a "--" that follows the
 * command. The first bare word becomes the command, and everything else is left for the command's
 * own ParseOptions. The rest suggest a near word for a typo and locate and create the engine's
 * base folder. BaseFolder resolves through AbsoluteHostPath, and MakeBaseFolder creates through
 * CreatePrivateFolders.
 */
#include "Cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Output.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "Cli";

// Global options that take a value.
bool IsGlobalValueOption(const std::string& name) {
  return name == "--drive" || name == "--base";
}

bool IsGlobalFlag(const std::string& name) {
  return name == "--json" || name == "--quiet" || name == "--verbose" || name == "--help" ||
         name == "-h" || name == "--version";
}

void SetGlobalFlag(GlobalOptions& g, const std::string& name) {
  if (name == "--json") g.json = true;
  if (name == "--quiet") g.quiet = true;
  if (name == "--verbose") g.verbose = true;
  if (name == "--help" || name == "-h") g.help = true;
  if (name == "--version") g.version = true;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CommandLine& line) {
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" counts as a word, not an option.
    if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
      // The first word is the command; every later word is one of its arguments.
      if (line.command.empty() && !endOfOptions) {
        line.command = arg;
      } else {
        line.args.push_back(arg);
      }
      continue;
    }
    // A "--" before any command is dropped and parsing goes on. After the command it is passed on
    // and ends global parsing, so in `varnex cmd -- --json` the --json is the command's.
    if (arg == "--") {
      // Everything after "--" belongs to the command.
      if (!line.command.empty()) line.args.push_back(arg);
      endOfOptions = !line.command.empty();
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    SplitOption(arg, name, value, hasValue);
    // --drive and --base take "=VALUE" or the next argument. --drive may repeat and collects each
    // value, while a later --base replaces an earlier one.
    if (IsGlobalValueOption(name)) {
      if (!hasValue) {
        if (i + 1 >= argc) {
          if (name == "--drive")
            std::fprintf(stderr, "varnex: --drive wants LETTER=FOLDER\n");
          else
            std::fprintf(stderr, "varnex: %s needs a value\n", Shown(name).c_str());
          return kExitUsage;
        }
        value = argv[++i];
      }
      if (name == "--drive") {
        line.global.drives.push_back(value);
      } else {
        line.global.base = value;
      }
    } else if (IsGlobalFlag(name) && !hasValue) {
      SetGlobalFlag(line.global, name);
    } else if (line.command.empty()) {
      std::fprintf(stderr, "varnex: unknown option '%s' (see varnex --help)\n", Shown(arg).c_str());
      return kExitUsage;
    } else {
      line.args.push_back(arg);
    }
  }
  return kExitOk;
}

int ParseOptions(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<OptionSpec>& specs, Options& out) {
  return ParseOptionsOf("varnex", command, args, specs, false, out);
}

std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates) {
  // Edit distance (insertions, deletions, substitutions) by one row at a time.
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        const size_t above = row[j];
        // row[j] becomes the cheapest of deletion, insertion or substitution; `diagonal` keeps the
        // previous row's value at j - 1.
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::string best;
  // Starting at 3 keeps only candidates at most two edits away, and the strict test lets the first
  // of equally near candidates win.
  size_t bestDistance = 3;
  std::vector<std::string> extending;
  for (const std::string& c : candidates) {
    if (!word.empty() && c.rfind(word, 0) == 0) extending.push_back(c);
    const size_t d = distance(word, c);
    // d < c.size() refuses a candidate that would be wholly rewritten, as "ab" for "xy" (2 edits,
    // 2 letters).
    if (d < bestDistance && d < c.size()) {
      best = c;
      bestDistance = d;
    }
  }
  // The prefix fallback applies only when nothing lies within two edits and exactly one candidate
  // begins with the word; with two such candidates the result is "".
  if (best.empty() && extending.size() == 1) best = extending[0];
  return best;
}

int UsageError(const std::string& command, const std::string& text) {
  return UsageErrorOf("varnex", command, text);
}

std::string AbsoluteHostPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  // If the current folder cannot be read the path comes back unchanged; the result is never
  // normalized.
  if (!getcwd(cwd, sizeof cwd)) return path;
  return path.empty() ? std::string(cwd) : std::string(cwd) + "/" + path;
}

std::string BaseFolder(const GlobalOptions& global) {
  std::string base = global.base;
  if (base.empty()) {
    // An empty $VARNEX_BASE is ignored like an unset one, and without a usable $HOME the default
    // lies under /tmp.
    if (const char* env = std::getenv("VARNEX_BASE"); env && *env) {
      base = env;
    } else {
      const char* home = std::getenv("HOME");
      base = std::string(home && *home ? home : "/tmp") + "/.local/share/varnex";
    }
  }
  return AbsoluteHostPath(base);
}

bool MakeBaseFolder(const std::string& base) {
  std::error_code ec;
  CreatePrivateFolders(base, ec);
  if (!ec) return true;
  std::fprintf(stderr, "varnex: cannot create the base folder %s: %s\n", Shown(base).c_str(),
               ec.message().c_str());
  return false;
}

void CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& ec) {
  namespace fs = std::filesystem;
  ec.clear();
  fs::path walked;
  // "/a/b" is walked as "/", "/a", "/a/b", making each one that is missing; EEXIST is accepted for
  // any existing entry, even a file.
  for (const fs::path& part : folder) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) == 0 || errno == EEXIST) continue;
    ec.assign(errno, std::generic_category());
    return;
  }
  // This check catches a file standing at the target itself; a file higher up makes the next mkdir
  // fail instead.
  if (!fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace varnex
