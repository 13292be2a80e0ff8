// varnex-server: the reference server's daemon and its administration commands.
#include <cstdio>
#include <string>
#include <vector>

#include "varnex-server/AccountCommands.h"
#include "varnex-server/InitCommand.h"
#include "varnex-server/RunCommand.h"
#include "varnex-server/ServerCli.h"
#include "varnex-server/VerifyCommand.h"
#include "varnex/Output.h"

namespace varnex_server {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "main";

int Usage(FILE* out) {
  std::fputs(
      "usage: varnex-server COMMAND [options]\n"
      "\n"
      "  init --state DIR [--host NAME]... [--redirector ADDR:PORT] [--listen ADDR:PORT]\n"
      "                              make a state folder: configuration, certificates, store\n"
      "  run --state DIR             serve in the foreground (SIGTERM/SIGINT stop, SIGHUP\n"
      "                              loads the certificates again)\n"
      "  account add --state DIR NAME [--quota SIZE]\n"
      "                              make an account; prints its machine id and token\n"
      "  account list|disable|enable|rotate-token --state DIR [NAME]\n"
      "                              list and change accounts\n"
      "  verify --state DIR          read back every stored object\n"
      "\n"
      "Every command takes --help (its own help) and --json (one JSON document on stdout).\n"
      "Exit status: 0 success, 1 failure, 2 usage error.\n",
      out);
  // Usage asked for on stdout succeeds; the same text on stderr stands for a missing command and
  // is a usage error.
  return out == stdout ? kExitOk : kExitUsage;
}

}  // namespace
}  // namespace varnex_server

int main(int argc, char** argv) {
  using namespace varnex_server;
  // Drops the program name, so each command later gets only what follows its own name.
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no command at all the list goes to stderr and the status is 2.
  if (args.empty()) return Usage(stderr);
  const std::string command = args.front();
  args.erase(args.begin());
  // These three are recognized only as the first argument; anywhere later they belong to the
  // command.
  if (command == "--help" || command == "-h" || command == "help") {
    if (args.empty()) return Usage(stdout);
    // "help COMMAND" is "COMMAND --help".
    const std::string topic = args.front();
    // Words after the topic are discarded, so the command sees only "--help".
    args = {"--help"};
    if (topic == "account") return AccountCommand(args);
    if (topic == "init") return InitCommand(args);
    if (topic == "run") return RunCommand(args);
    if (topic == "verify") return VerifyCommand(args);
    // An unknown help topic prints the general list to stdout and still exits 0.
    return Usage(stdout);
  }
  if (command == "init") return InitCommand(args);
  if (command == "run") return RunCommand(args);
  if (command == "account") return AccountCommand(args);
  if (command == "verify") return VerifyCommand(args);
  std::fprintf(stderr, "varnex-server: unknown command '%s' (see varnex-server --help)\n",
               varnex::Shown(command).c_str());
  // An unknown command exits 2 after being named on stderr.
  return kExitUsage;
}
