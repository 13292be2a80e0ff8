// The command line of varnex: `varnex [global options] COMMAND [options] [args]`. Global options
// may stand before or after the command; each command parses its own options with ParseOptions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "varnex/OptionParser.h"

namespace varnex {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSkipped = 3;  // finished, but some files were skipped

struct GlobalOptions {
  std::vector<std::string> drives;  // LETTER=FOLDER, in the order given
  std::string base;                 // the engine's base folder (empty: the default)
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

struct CommandLine {
  GlobalOptions global;
  std::string command;            // empty when none was named
  std::vector<std::string> args;  // the command's own options and operands
};

// Splits argv into global options, the command and its arguments. Returns kExitOk, or
// kExitUsage after printing what is wrong.
int ParseCommandLine(int argc, char** argv, CommandLine& line);

// Parses a command's arguments ("--name VALUE", "--name=VALUE", flags, operands; "--" ends the
// options). Returns kExitOk, or kExitUsage after printing the fault.
int ParseOptions(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<OptionSpec>& specs, Options& out);

// Prints "varnex COMMAND: TEXT (see varnex COMMAND --help)" and returns kExitUsage.
int UsageError(const std::string& command, const std::string& text);

// The candidate nearest to a mistyped word (at most two edits away, or the only one it begins),
// or "" when none is near enough to suggest.
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

// An absolute form of a host path typed on the command line (relative to the current folder).
std::string AbsoluteHostPath(const std::string& path);

// The engine's base folder: --base, else $VARNEX_BASE, else ~/.local/share/varnex (absolute).
std::string BaseFolder(const GlobalOptions& global);

// Creates the base folder (private, with its missing parents); false after printing why.
bool MakeBaseFolder(const std::string& base);
// Creates the folder and the missing ones above it, each 0700 (less the umask); folders that
// exist keep their mode.
void CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace varnex
