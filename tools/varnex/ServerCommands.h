// The commands of varnex that talk to a backup server:
//
//   varnex server set HOST:PORT --account ID --token TOKEN [--ca FILE] [--plain]
//   varnex server show
//   varnex usage
//
// The connection lives in the base folder: "varnex-connection" (the redirector's host and port,
// the account id, the CA file, whether TLS is on; one NAME=VALUE a line) and the access token
// alone in "varnex-token". Both are 0600 and replaced whole; the token is never printed, logged
// or put in an error message.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "MediaCommands.h"

namespace varnex {

// Runs "server" and "usage": true when `command` is one of them, with the exit status.
bool RunServerCommand(const MediaContext& context, const std::string& command,
                      const std::vector<std::string>& args, int& status);
void ServerUsage(FILE* out);
// The help of "server" or "usage"; "" for another command.
std::string ServerCommandHelp(const std::string& command);

}  // namespace varnex
