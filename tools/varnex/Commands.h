// The subcommands of varnex beyond version and explain, each group in its own source file.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "MediaCommands.h"

namespace varnex {

// Runs `command` when a group knows it: true, with the exit status in `status`.
bool RunExtraCommand(const MediaContext& context, const std::string& command,
                     const std::vector<std::string>& args, int& status);
// Prints the usage lines of every group.
void ExtraUsage(FILE* out);
// The help of one command of a group that has its own ("" otherwise).
std::string ExtraCommandHelp(const std::string& command);

}  // namespace varnex
