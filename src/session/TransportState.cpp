/*
 * Holds the engine's one client TLS context in a function-local static. EnableTls creates it under
 * a mutex on first use and publishes its pointer through an atomic, so ClientTlsContext reads it
 * without the lock. TLS on or off is only the engine option; ConnectionOptions combines it with
 * the context, the throttle and the registry values for each new connection.
 */
#include "session/TransportState.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/HostInfo.h"
#include "platform/Utf.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"

namespace bueng {

static constexpr const char kModule[] = "TransportState";

namespace {

struct ClientTls {
  std::mutex lock;
  std::unique_ptr<CmTlsContext> context;
  std::atomic<const CmTlsContext*> published{nullptr};
};

ClientTls& Tls() {
  static ClientTls tls;
  return tls;
}

std::string RegistryText(const char16_t* valueName) {
  std::u16string text;
  if (!RegGetString(regkey::kConnection, valueName, text)) return std::string();
  return Utf16ToUtf8(text);
}

}  // namespace

uint32_t EnableTls(CallContext& ctx) {
  ClientTls& tls = Tls();
  {
    std::lock_guard<std::mutex> guard(tls.lock);
    if (tls.context == nullptr) {
      BU_TRY(ctx, CmTlsContext::CreateClient(ctx, tls.context));
      // The release store pairs with the acquire load in ClientTlsContext, so a reader that sees
      // the pointer also sees the finished context.
      tls.published.store(tls.context.get(), std::memory_order_release);
    }
  }
  options::SetSecureConnection(1);
  return 0;
}

void DisableTls() {
  options::SetSecureConnection(0);
}

bool TlsEnabled() {
  return options::SecureConnection() != 0;
}

const CmTlsContext* ClientTlsContext() {
  return Tls().published.load(std::memory_order_acquire);
}

CmWSockOptions ConnectionOptions() {
  CmWSockOptions o;
  o.tlsContext = ClientTlsContext();
  // TLS is used only when it is switched on and the context exists.
  o.tls = TlsEnabled() && o.tlsContext != nullptr;
  o.bandwidthPercent = options::ThrottlePercent();
  o.caFile = platform::EnvironmentValue("BUENG_CA_FILE");
  if (o.caFile.empty()) o.caFile = RegistryText(regkey::kCaFile);
  o.serviceDomain = RegistryText(regkey::kServiceDomain);
  // A domain without a leading dot gets one: backup.local becomes .backup.local.
  if (!o.serviceDomain.empty() && o.serviceDomain[0] != '.') o.serviceDomain.insert(0, 1, '.');
  uint32_t requireTls = 0;
  o.requireTls =
      RegReadDword(regkey::kConnection, regkey::kRequireTls, &requireTls) && requireTls != 0;
  return o;
}

}  // namespace bueng
