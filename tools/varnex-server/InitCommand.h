// `varnex-server init`: a new state folder with its configuration, a throw-away certificate
// authority and a server certificate signed by it.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace varnex_server {

// The authority's key beside its certificate (the configuration names the certificate only).
inline constexpr char kCaKeyFileName[] = "ca-key.pem";

int InitCommand(const std::vector<std::string>& args);
void InitHelp(FILE* out);

}  // namespace varnex_server
