// One TCP connection of the communication layer, plain or TLS, as the framing's byte stream. In
// the client role it resolves the host, connects without taking the caller's ability to cancel
// and runs the client handshake; in the server role it takes a connection a CmListener accepted
// and runs the server handshake. Both roles send and receive exact byte counts within time-outs,
// checking the connection's progress object for a cancel after every wait, and throttle to a
// share of the line after each transfer.
//
// Everything the connection works from is handed in (CmWSockOptions): it reads no process-wide
// state, so the reference server links the same code.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/CmStream.h"
#include "comm/CmTls.h"
#include "comm/TransferProgress.h"
#include "platform/PlatformSocket.h"

namespace bueng {

// The longest pause after a throttled transfer.
inline constexpr uint32_t kMaxThrottlePauseMs = 5000;

// The pause after a transfer that took `elapsedMs` so that it used `percent` of the line:
// elapsed × 100 / percent − elapsed, at most 5000 ms; 0 when percent is 0 or 100 and above.
uint32_t ThrottlePauseMs(uint64_t elapsedMs, uint32_t percent);

struct CmWSockOptions {
  // Client role: run TLS over the connection, with this context (a client context).
  bool tls = false;
  const CmTlsContext* tlsContext = nullptr;
  // Client role: refuse to connect without TLS.
  bool requireTls = false;
  // Client role: what the server's certificate must satisfy besides the chain (see TlsPeerCheck;
  // the host is the one Connect is given).
  std::string serviceDomain;
  std::string caFile;
  // Share of the line, 0..100; 0 and 100 mean no throttling.
  uint32_t bandwidthPercent = 0;
  // Bounds of the connect (resolution included) and of the handshake.
  uint32_t connectTimeoutMs = 60000;
  uint32_t handshakeTimeoutMs = 90000;
};

class CmWSock : public CmStream {
 public:
  CmWSock(TransferProgress& progress, CmWSockOptions options);
  ~CmWSock() override;
  CmWSock(const CmWSock&) = delete;
  CmWSock& operator=(const CmWSock&) = delete;

  // Client role. Codes: 0x20000002 cancelled, 0x20000B00 the host cannot be resolved (first text
  // the name), 0x20000B01 no socket, 0x20000AFF the connect failed or TLS is required and off,
  // 0x20000428 the server certificate or protocol version was refused, 0x200003EA the handshake
  // did not finish in time, 0x200003E9 the handshake failed.
  [[nodiscard]] uint32_t Connect(CallContext& ctx, const std::string& host, uint16_t port);
  // Server role: takes an accepted connection and, with a server context, runs the handshake
  // within `handshakeTimeoutMs` (codes as for Connect).
  [[nodiscard]] uint32_t Adopt(CallContext& ctx, platform::Socket&& accepted,
                               const CmTlsContext* serverTls, uint32_t handshakeTimeoutMs);

  [[nodiscard]] uint32_t Send(CallContext& ctx, uint32_t timeoutMs, const uint8_t* data,
                              size_t n) override;
  [[nodiscard]] uint32_t Receive(CallContext& ctx, uint32_t timeoutMs, uint8_t* buffer, size_t n,
                                 size_t* received) override;
  [[nodiscard]] uint32_t Close(CallContext& ctx) override;

  bool connected() const { return socket_.valid(); }
  // This connection runs TLS.
  bool secure() const { return tls_ != nullptr; }
  TransferProgress& progress() const { return progress_; }
  const CmWSockOptions& options() const { return options_; }
  // The peer's address as connected to ("" when not connected).
  const std::string& peerAddress() const { return peerAddress_; }

 private:
  uint32_t FailTransfer(CallContext& ctx, platform::NetStatus status);
  uint32_t HandshakeResult(CallContext& ctx, TlsStatus st, bool client);
  uint32_t Throttle(CallContext& ctx, bool afterSend, std::chrono::steady_clock::time_point start);
  void Drop();

  TransferProgress& progress_;
  CmWSockOptions options_;
  platform::NetCancel cancel_;
  platform::Socket socket_;
  std::unique_ptr<CmTlsSession> tls_;
  std::string peerAddress_;
  bool buffersThrottled_ = false;
};

}  // namespace bueng
