#include "server/SrvConfig.h"

#include "base/EngineCodes.h"

namespace bueng {

namespace {
constexpr const char kModule[] = "SrvConfig";
}

bool ParseSrvEndpoint(std::string_view, SrvEndpoint&) {
  return false;
}
std::string FormatSrvEndpoint(const SrvEndpoint& endpoint) {
  return endpoint.address;
}
std::string SrvConfig::Resolve(const std::string& path) const {
  return path;
}
std::string SrvConfigPath(const std::string& stateDir) {
  return stateDir + "/" + kSrvConfigFileName;
}
bool SrvConfigExists(const std::string&) {
  return false;
}
uint32_t LoadSrvConfig(CallContext& ctx, const std::string&, SrvConfig&) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint32_t SaveSrvConfig(CallContext& ctx, const SrvConfig&) {
  return BU_FAIL(ctx, code::kNotFound);
}

}  // namespace bueng
