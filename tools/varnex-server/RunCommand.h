// `varnex-server run`: serves the state folder in the foreground until SIGTERM or SIGINT; SIGHUP
// loads the certificates again.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace varnex_server {

int RunCommand(const std::vector<std::string>& args);
void RunHelp(FILE* out);

}  // namespace varnex_server
