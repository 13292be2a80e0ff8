// The server role's listening socket: binds an address and port (port 0: the system picks one,
// which port() then tells), and hands each accepted connection to a CmWSock, running the server
// handshake when a TLS context is given. Holds no process state; a server may accept on one
// thread and serve each connection on another.
#pragma once
#include <cstdint>
#include <string>

#include "base/CallContext.h"
#include "comm/CmTls.h"
#include "comm/CmWSock.h"
#include "platform/PlatformSocket.h"

namespace bueng {

class CmListener {
 public:
  CmListener() = default;
  CmListener(const CmListener&) = delete;
  CmListener& operator=(const CmListener&) = delete;

  // Listens on a literal IPv4 or IPv6 address ("127.0.0.1", "::1", "0.0.0.0"). 0x20000B00 with
  // the address as first text when it is not a literal, 0x20000B01 when it cannot be bound.
  [[nodiscard]] uint32_t Listen(CallContext& ctx, const std::string& address, uint16_t port,
                                int backlog = 64);
  // The bound port.
  uint16_t port() const { return socket_.LocalPort(); }
  // Waits up to `timeoutMs` for a connection (asking `into`'s progress for a cancel every
  // second) and hands it to `into`; with `tls`, the handshake has `handshakeTimeoutMs`. Codes:
  // 0x200003EA nothing came in time, 0x20000002 cancelled, 0x200003E9 accept or handshake failed.
  [[nodiscard]] uint32_t Accept(CallContext& ctx, uint32_t timeoutMs, const CmTlsContext* tls,
                                uint32_t handshakeTimeoutMs, CmWSock& into);
  // Waits for a connection as Accept does but hands over the bare socket, so that a server runs
  // the handshake (CmWSock::Adopt) on the connection's own thread, not on the accepting one.
  [[nodiscard]] uint32_t AcceptSocket(CallContext& ctx, uint32_t timeoutMs,
                                      TransferProgress& progress, platform::Socket& accepted);
  void Close() { socket_.Close(); }

 private:
  platform::Socket socket_;
};

}  // namespace bueng
