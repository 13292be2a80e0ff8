#include "Commands.h"

#include "RulesCommands.h"

namespace varnex {

// Each command group adds one line to each function.
bool RunExtraCommand(const Engine& engine, const std::string& command,
                     const std::vector<std::string>& args, int& status) {
  if (RunRulesCommand(engine, command, args, status)) return true;
  return false;
}

void ExtraUsage(FILE* out) {
  RulesUsage(out);
}

}  // namespace varnex
