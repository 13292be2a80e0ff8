#include "Commands.h"

namespace varnex {

// Each command group adds one line to each function.
bool RunExtraCommand(const Engine& engine, const std::string& command,
                     const std::vector<std::string>& args, int& status) {
  (void)engine;
  (void)command;
  (void)args;
  (void)status;
  return false;
}

void ExtraUsage(FILE* out) {
  (void)out;
}

}  // namespace varnex
