// varnex: the command-line host of the bueng engine.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cli.h"
#include "Commands.h"
#include "DriveMap.h"
#include "Engine.h"
#include "MediaCommands.h"
#include "Output.h"
#include "RulesCommands.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "main";

// Prints the full help, built from the fixed text plus the media and extra command lists. It is
// used both for --help and for usage errors.
int Usage(FILE* out) {
  std::fputs(
      "usage: varnex [global options] COMMAND [options] [args]\n"
      "\n"
      "  version                       show the engine version\n"
      "  explain CODE...               explain engine, Windows or HRESULT codes (0x20000069, 5)\n",
      out);
  MediaUsage(out);
  ExtraUsage(out);
  std::fputs(
      "\nglobal options (before or after the command):\n"
      "  --drive LETTER=FOLDER         map a drive (repeatable; remembered in the base folder\n"
      "                                for later runs; BUENG_DRIVES=\"C=/;D=/srv\" also maps)\n"
      "  --base DIR                    the engine's base folder (default $VARNEX_BASE or\n"
      "                                ~/.local/share/varnex)\n"
      "  --json                        one JSON document on stdout\n"
      "  --quiet, --verbose            less or more on stderr\n"
      "  --help, -h                    this text; COMMAND --help: the command's help\n"
      "  --version                     the engine version\n"
      "\nPaths are host paths; drive C: stands for / unless a drive map says otherwise.\n"
      "Exit status: 0 success, 1 failure, 2 usage error, 3 finished with files skipped.\n",
      out);
  // The destination chooses the exit status. "varnex --help" prints to stdout and exits with
  // success. A bare "varnex" prints to stderr and exits with the usage-error status.
  return out == stdout ? kExitOk : kExitUsage;
}

int CommandHelp(const std::string& command) {
  // The media help is tried before the extra help, and the first non-empty text is printed. Only
  // commands that neither gives help for fall through to the built-in texts below.
  for (const std::string& help : {MediaCommandHelp(command), ExtraCommandHelp(command)}) {
    if (help.empty()) continue;
    std::fputs(help.c_str(), stdout);
    return kExitOk;
  }
  if (command == "version") {
    std::puts("usage: varnex version\n\nShows the engine version.");
  } else if (command == "explain") {
    std::puts("usage: varnex explain CODE...\n\nExplains engine, Windows or HRESULT codes.");
  } else if (command == "help") {
    return Usage(stdout);
  } else {
    // Any other command, including the empty one reached through "--version --help", gets the
    // extra command list.
    ExtraUsage(stdout);
  }
  return kExitOk;
}

int Version(const Engine& engine, const GlobalOptions& global) {
  if (global.json) {
    std::printf("{\"engineVersion\":%u}\n", engine.version());
  } else {
    std::printf("bueng engine version %u\n", engine.version());
  }
  return kExitOk;
}

int Explain(const Engine& engine, const GlobalOptions& global,
            const std::vector<std::string>& args) {
  // Explain needs at least one code.
  if (args.empty()) {
    std::fputs("varnex explain: name a code, for example 0x20000069\n", stderr);
    return kExitUsage;
  }
  int status = kExitOk;
  Json json;
  json.Open().Field("command", "explain").OpenArray("codes");
  for (const std::string& arg : args) {
    uint32_t code = 0;
    // An unparsable code marks the run as a usage error but does not stop it. For example,
    // "explain 5 zz" still prints the line for 5, reports zz, and exits with the usage status.
    if (!ParseExplainCode(arg, code)) {
      std::fprintf(stderr, "varnex explain: '%s' is not a number\n", Shown(arg).c_str());
      status = kExitUsage;
      continue;
    }
    std::string text = engine.Explain(code);
    // An empty message from the engine is shown as "success".
    if (text.empty()) text = "success";
    // The JSON array is filled even without --json, so both outputs list the same codes. It is
    // printed only when --json is given.
    json.Open().Field("typed", arg).Field("code", code).Field("message", text).Close();
    if (!global.json) std::printf("0x%08X  %s\n", code, text.c_str());
  }
  json.CloseArray().Close();
  if (global.json) json.Print();
  return status;
}

// Every command that main dispatches must appear here. Otherwise the check in main rejects it as
// unknown before dispatch. The same list feeds the "did you mean" suggestion.
const std::vector<std::string>& CommandNames() {
  static const std::vector<std::string> kNames = {
      "version", "explain", "help",     "backup", "snapshots", "ls",     "restore", "forget",
      "fetch",   "check",   "estimate", "rules",  "select",    "server", "usage"};
  return kNames;
}

bool IsKnownCommand(const std::string& command) {
  const auto& names = CommandNames();
  return std::find(names.begin(), names.end(), command) != names.end();
}

// Applies the --drive options in the engine; `applied` receives each letter and its folder.
bool ApplyDrives(const Engine& engine, const GlobalOptions& global,
                 std::vector<DriveMapping>& applied) {
  for (const std::string& mapping : global.drives) {
    const size_t eq = mapping.find('=');
    // The check rejects a mapping with no '=' and one that starts with '=', such as "=/srv",
    // because neither has a letter.
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "varnex: --drive wants LETTER=FOLDER, not '%s'\n",
                   Shown(mapping).c_str());
      return false;
    }
    // The folder is made absolute before the engine sees it. That way the mapping, and what is
    // later remembered, does not depend on the working directory.
    const std::string folder = AbsoluteHostPath(mapping.substr(eq + 1));
    if (engine.SetDriveRoot(ToEngineText(mapping.substr(0, eq)), folder) != 0) {
      std::fprintf(stderr, "varnex: cannot map drive '%s' to '%s'\n",
                   Shown(mapping.substr(0, eq)).c_str(), Shown(folder).c_str());
      // The first bad mapping stops the loop. Mappings set before it stay set in the engine and in
      // `applied`.
      return false;
    }
    applied.emplace_back(mapping.substr(0, eq), folder);
  }
  return true;
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
  using namespace varnex;
  CommandLine line;
  if (const int rc = ParseCommandLine(argc, argv, line)) return rc;
  // Without a command or --version there is nothing to run, so only the help is printed.
  if (line.command.empty() && !line.global.version) {
    if (line.global.help) return Usage(stdout);
    return Usage(stderr);
  }
  if (!line.command.empty() && !IsKnownCommand(line.command)) {
    const std::string near = NearestWord(line.command, CommandNames());
    std::fprintf(stderr, "varnex: unknown command '%s'", Shown(line.command).c_str());
    // A close match gets a short hint. Without one, the whole usage text follows the message.
    if (!near.empty()) {
      std::fprintf(stderr, ": did you mean '%s'? (varnex --help lists the commands)\n",
                   near.c_str());
      return kExitUsage;
    }
    std::fputs("\n\n", stderr);
    return Usage(stderr);
  }
  if (line.command == "help") return Usage(stdout);
  // Help is answered before the engine is loaded, so it works even when loading fails.
  if (line.global.help) return CommandHelp(line.command);

  Engine engine;
  std::string error;
  if (!engine.Load(argv[0], error)) {
    std::fprintf(stderr, "varnex: %s\n", error.c_str());
    return kExitFailure;
  }
  engine.CheckDriveList();
  // The media commands keep the drive map in the base folder: what one run mapped, the next sees.
  const bool media = !MediaCommandHelp(line.command).empty();
  // Remembered mappings are applied before this run's --drive options, so a letter given on the
  // command line is set last. Only the mappings from this run are then passed to RememberDrives.
  if (media) ApplyRememberedDrives(engine, BaseFolder(line.global), line.global.quiet);
  std::vector<DriveMapping> applied;
  if (!ApplyDrives(engine, line.global, applied)) return kExitUsage;
  if (media && !RememberDrives(BaseFolder(line.global), applied)) return kExitFailure;
  // An empty command here can only come from --version.
  if (line.command.empty() || line.command == "version") return Version(engine, line.global);
  if (line.command == "explain") return Explain(engine, line.global, line.args);
  int status = kExitOk;
  const MediaContext context{engine, line.global};
  if (RunMediaCommand(context, line.command, line.args, status)) return status;
  // The rules commands read their own flags: --verbose also lists what select skipped.
  if (line.global.verbose && line.command == "select")
    line.args.insert(line.args.begin(), "--verbose");
  // Media commands are tried first, then the extra ones.
  if (RunExtraCommand(context, line.command, line.args, status)) return status;
  // A known command that neither handler took still ends in the usage text on stderr.
  return Usage(stderr);
}
