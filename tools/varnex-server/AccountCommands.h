// `varnex-server account add|list|disable|enable|rotate-token`: the server's accounts, worked on
// in the state folder's store (safe beside a running server: the store's records change by
// compare-and-swap).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace varnex_server {

// `args` begin after "account".
int AccountCommand(const std::vector<std::string>& args);
void AccountHelp(FILE* out);

}  // namespace varnex_server
