/*
 * Tries the groups in order, rules first, then server, so a name both groups know runs as a rules
 * command; only the server group supplies per-command help.
 */
#include "Commands.h"

#include "RulesCommands.h"
#include "ServerCommands.h"

namespace varnex {

// Each command group adds one line to each function.
bool RunExtraCommand(const MediaContext& context, const std::string& command,
                     const std::vector<std::string>& args, int& status) {
  if (RunRulesCommand(context.engine, command, args, status)) return true;
  if (RunServerCommand(context, command, args, status)) return true;
  return false;
}

void ExtraUsage(FILE* out) {
  RulesUsage(out);
  ServerUsage(out);
}

std::string ExtraCommandHelp(const std::string& command) {
  return ServerCommandHelp(command);
}

}  // namespace varnex
