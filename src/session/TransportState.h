// The engine-wide state of server connections and the options each new connection is made with.
// TLS on or off (the engine option "secure connection"), the engine's one client TLS context
// (made on the first EnableTls and kept for the life of the process; thread-safe), and the share
// of the line (the engine option "throttle percent"). The registry adds, under the connection
// key: "CaFile" (an extra trust anchor; the environment variable BUENG_CA_FILE overrides it),
// "ServiceDomain" and "RequireTls".
#pragma once
#include <cstdint>

#include "base/CallContext.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"

namespace bueng {

// Turns TLS on for new connections; the first call makes the client context (0x20000064 when the
// library cannot).
[[nodiscard]] uint32_t EnableTls(CallContext& ctx);
// Turns TLS off for new connections; the context stays.
void DisableTls();
bool TlsEnabled();
// The client context, null before the first EnableTls.
const CmTlsContext* ClientTlsContext();

// The options of a new connection: TLS and its context, the throttle, and the registry's TLS
// settings. Under the engine lock (the registry is read).
CmWSockOptions ConnectionOptions();

}  // namespace bueng
