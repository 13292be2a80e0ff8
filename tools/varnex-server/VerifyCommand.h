// `varnex-server verify`: reads back every object of the state folder's store.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace varnex_server {

int VerifyCommand(const std::vector<std::string>& args);
void VerifyHelp(FILE* out);

}  // namespace varnex_server
