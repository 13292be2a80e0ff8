// The command line of varnex-server: `varnex-server COMMAND [SUBCOMMAND] [options] [operands]`.
// Each command parses its own options; --json and --help are options of every command. Exit
// statuses are those of varnex: 0 done, 1 failed (the message says why), 2 usage error.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "server/SrvServer.h"
#include "varnex/OptionParser.h"

namespace varnex_server {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using varnex::Options;
using varnex::OptionSpec;

// Parses a command's arguments ("--name VALUE", "--name=VALUE", flags, operands; "--" ends the
// options); --json and --help (also -h) are accepted beside `specs`. Returns kExitOk, or
// kExitUsage after printing the fault.
int ParseOptions(const std::string& command, const std::vector<std::string>& args,
                 const std::vector<OptionSpec>& specs, Options& out);

// Prints "varnex-server COMMAND: TEXT (see varnex-server COMMAND --help)"; returns kExitUsage.
int UsageError(const std::string& command, const std::string& text);
// Prints "varnex-server COMMAND: TEXT"; returns kExitFailure.
int Failure(const std::string& command, const std::string& text);

// A size as typed: a whole number of bytes, or of KiB, MiB, GiB, TiB with the suffix K, M, G or
// T (optionally followed by "B" or "iB", any letter case): "500M", "10G", "1TiB". False for
// anything else, and for a size that does not fit 64 bits.
bool ParseSize(const std::string& text, uint64_t& bytes);

// The recorded error as one line: its message and the site it was recorded at.
std::string ErrorText(bueng::CallContext& ctx);

// Lower-case hexadecimal digits of the bytes.
std::string HexText(const uint8_t* bytes, size_t n);

// The state folder named by --state, as an absolute path; empty after printing a usage error.
std::string StateFolder(const std::string& command, const Options& options);

// Reads the state folder's configuration and opens its store and accounts. False after printing
// why (a folder without configuration is told to run init first).
bool OpenState(const std::string& command, const std::string& stateDir, bueng::SrvConfig& config,
               bueng::SrvState& state);

}  // namespace varnex_server
