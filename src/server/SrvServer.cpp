#include "server/SrvServer.h"

namespace bueng {

namespace {
constexpr const char kModule[] = "SrvServer";
}

class SrvRuntime {};

uint32_t OpenSrvState(CallContext& ctx, const SrvConfig&, SrvState&, const StoreClock&,
                      SrvLoginLimits) {
  return BU_FAIL(ctx, code::kNotFound);
}

SrvServer::SrvServer(SrvConfig config, SrvServerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}
SrvServer::~SrvServer() {
  Stop();
}
uint32_t SrvServer::Start(CallContext& ctx) {
  return BU_FAIL(ctx, code::kNotFound);
}
void SrvServer::Stop() {}
uint32_t SrvServer::ReloadCertificates(CallContext& ctx) {
  return BU_FAIL(ctx, code::kNotFound);
}
uint16_t SrvServer::redirectorPort() const {
  return 0;
}
uint16_t SrvServer::sessionPort() const {
  return 0;
}
uint32_t SrvServer::activeConnections() const {
  return 0;
}
Store& SrvServer::store() {
  return *static_cast<Store*>(nullptr);
}
SrvAccounts& SrvServer::accounts() {
  return *static_cast<SrvAccounts*>(nullptr);
}

}  // namespace bueng
