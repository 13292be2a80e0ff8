/*
 * Serves the server role's listening socket. Listen binds a literal address. AcceptSocket waits
 * for one connection and maps the socket's status to engine codes. Accept hands that socket to a
 * CmWSock, which adopts it and may run a TLS handshake.
 */
#include "comm/CmListener.h"

#include <utility>

#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "CmListener";

uint32_t CmListener::Listen(CallContext& ctx, const std::string& address, uint16_t port,
                            int backlog) {
  platform::NetAddress at;
  // Only an address literal is accepted and no name is looked up; on failure the address text is
  // reported.
  if (!platform::ParseAddressLiteral(address, port, at)) {
    return BU_FAIL_TEXTS(ctx, code::kHostNotResolved, address);
  }
  if (socket_.Listen(at, backlog) != platform::NetStatus::kOk) {
    return BU_FAIL_TEXTS(ctx, code::kNoSocket, address);
  }
  return 0;
}

uint32_t CmListener::AcceptSocket(CallContext& ctx, uint32_t timeoutMs, TransferProgress& progress,
                                  platform::Socket& accepted) {
  // The cancel callback asks the progress object, so a cancel raised there ends the wait early.
  const platform::NetCancel cancel = [&progress] { return progress.CheckCancel() != 0; };
  const platform::NetStatus st = socket_.Accept(platform::NetDeadlineAfter(timeoutMs), cancel,
                                                platform::kNetBufferBytes, accepted);
  switch (st) {
    case platform::NetStatus::kOk:
      return 0;
    case platform::NetStatus::kTimedOut:
      return BU_FAIL(ctx, code::kConnectionTimedOut);
    case platform::NetStatus::kCancelled:
      return BU_FAIL(ctx, code::kCommCancelled);
    // Every other status, a closed socket included, is reported as a closed connection.
    default:
      return BU_FAIL(ctx, code::kConnectionClosed);
  }
}

uint32_t CmListener::Accept(CallContext& ctx, uint32_t timeoutMs, const CmTlsContext* tls,
                            uint32_t handshakeTimeoutMs, CmWSock& into) {
  platform::Socket accepted;
  BU_TRY(ctx, AcceptSocket(ctx, timeoutMs, into.progress(), accepted));
  BU_TRY(ctx, into.Adopt(ctx, std::move(accepted), tls, handshakeTimeoutMs));
  return 0;
}

}  // namespace bueng
