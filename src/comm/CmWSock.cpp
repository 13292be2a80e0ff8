/*
 * Implements both ways a connection starts and the transfers that follow. Connect resolves the
 * host, tries each address and runs the client handshake, while Adopt takes an accepted socket and
 * runs the server handshake. Both begin with Drop, so a reused object keeps no earlier socket or
 * session. Send and Receive go through the TLS session when there is one and the bare socket
 * otherwise, turn failures into engine codes through FailTransfer, and end in Throttle. The cancel
 * callback built in the constructor is handed to every socket and TLS wait, so one progress object
 * can cancel all of them.
 */
#include "comm/CmWSock.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/EngineCodes.h"
#include "base/Logging.h"

namespace bueng {

static constexpr const char kModule[] = "CmWSock";

namespace {

using platform::NetStatus;

// The orderly close waits this long in all for the peer's end of the conversation.
constexpr uint32_t kCloseDrainMs = 7000;
// After a throttled send, how long the socket may take to drain before the pause is measured.
constexpr uint32_t kThrottleDrainMs = 2000;
// The pause is slept in slices that check for a cancel.
constexpr uint32_t kPauseSliceMs = 100;

// Only 1 to 99 throttles; 0 and anything from 100 up mean full speed, and ThrottlePauseMs, Connect
// and Throttle all rely on this test.
bool Throttled(uint32_t percent) {
  return percent >= 1 && percent <= 99;
}

}  // namespace

uint32_t ThrottlePauseMs(uint64_t elapsedMs, uint32_t percent) {
  if (!Throttled(percent)) return 0;
  // At 99 % a transfer of 500 s already earns the longest pause; this also keeps the product
  // below overflow.
  if (elapsedMs >= 500000) return kMaxThrottlePauseMs;
  // For example, 1000 ms at 25 % gives 1000 × 100 / 25 − 1000 = 3000 ms, so transfer plus pause
  // takes four times the transfer. At 10 % the same transfer asks for 9000 ms and is cut to 5000.
  const uint64_t pause = elapsedMs * 100 / percent - elapsedMs;
  return static_cast<uint32_t>(std::min<uint64_t>(pause, kMaxThrottlePauseMs));
}

CmWSock::CmWSock(TransferProgress& progress, CmWSockOptions options)
    : progress_(progress), options_(std::move(options)) {
  // Every wait below polls this, and any non-zero code from the progress object counts as a
  // cancel.
  cancel_ = [this] { return progress_.CheckCancel() != 0; };
}

CmWSock::~CmWSock() {
  Drop();
}

// The session is reset before the socket closes because the session refers to the socket. Unlike
// Close, no closing alert is sent.
void CmWSock::Drop() {
  tls_.reset();
  socket_.Close();
  peerAddress_.clear();
}

uint32_t CmWSock::Connect(CallContext& ctx, const std::string& host, uint16_t port) {
  Drop();
  if (progress_.CheckCancel() != 0) return BU_FAIL(ctx, code::kCommCancelled);
  // Refused before any network activity, reported as a failed connect with the host as text.
  if (!options_.tls && options_.requireTls) {
    (void)SessionLogText(u"A connection to %hs without TLS was refused: TLS is required.", host);
    return BU_FAIL_TEXTS(ctx, code::kConnectFailed, host);
  }
  // A TLS connect needs a client-role context, so a missing or server context is reported as wrong
  // state.
  if (options_.tls && (options_.tlsContext == nullptr || options_.tlsContext->server())) {
    return BU_FAIL(ctx, code::kWrongState);
  }

  // One deadline covers resolution and every connect attempt, so a slow resolver leaves less time
  // for the addresses.
  const platform::NetDeadline deadline = platform::NetDeadlineAfter(options_.connectTimeoutMs);
  std::vector<platform::NetAddress> addresses;
  NetStatus st = platform::ResolveHost(host, port, deadline, cancel_, addresses);
  if (st == NetStatus::kCancelled) return BU_FAIL(ctx, code::kCommCancelled);
  if (st != NetStatus::kOk) return BU_FAIL_TEXTS(ctx, code::kHostNotResolved, host);
  if (progress_.CheckCancel() != 0) return BU_FAIL(ctx, code::kCommCancelled);

  // A throttled connection asks for buffer size 0 instead of the platform's usual size. The flag
  // tells Throttle that no later resize is needed.
  buffersThrottled_ = Throttled(options_.bandwidthPercent);
  const int bufferBytes = buffersThrottled_ ? 0 : platform::kNetBufferBytes;
  // Each address in the resolver's order, until one connects or the time is up.
  for (const platform::NetAddress& address : addresses) {
    st = socket_.Connect(address, bufferBytes, deadline, cancel_);
    if (st == NetStatus::kOk) {
      peerAddress_ = address.HostText();
      break;
    }
    if (st == NetStatus::kCancelled) return BU_FAIL(ctx, code::kCommCancelled);
    if (st == NetStatus::kNoSocket) return BU_FAIL(ctx, code::kNoSocket);
    // A timed-out attempt has used up the shared deadline, so no later address is tried; other
    // failures move on to the next address.
    if (st == NetStatus::kTimedOut) break;
  }
  // When every address failed, st holds the status of the last attempt.
  if (st != NetStatus::kOk) return BU_FAIL(ctx, code::kConnectFailed);

  if (options_.tls) {
    tls_ = std::make_unique<CmTlsSession>(socket_);
    const TlsPeerCheck check{host, options_.serviceDomain, options_.caFile};
    const TlsStatus ts =
        tls_->Handshake(*options_.tlsContext, &check,
                        platform::NetDeadlineAfter(options_.handshakeTimeoutMs), cancel_);
    // HandshakeResult drops the session and the socket, so a failed handshake leaves the object
    // unconnected.
    if (ts != TlsStatus::kOk) return HandshakeResult(ctx, ts, true);
    // An expired but otherwise trusted certificate passes the handshake; the connection goes on
    // and only a warning is logged.
    if (tls_->verifyResult() == kTlsVerifyCertExpired) {
      (void)SessionLogText(u"SSL certificate warning: %ls. ", tls_->failureText());
    }
  } else {
    (void)SessionLogText(u"The connection to %hs is not protected by TLS.", host);
  }
  // A cancel that arrives during the handshake still closes the fresh connection.
  if (progress_.CheckCancel() != 0) {
    Drop();
    return BU_FAIL(ctx, code::kCommCancelled);
  }
  return 0;
}

uint32_t CmWSock::Adopt(CallContext& ctx, platform::Socket&& accepted,
                        const CmTlsContext* serverTls, uint32_t handshakeTimeoutMs) {
  Drop();
  socket_ = std::move(accepted);
  if (!socket_.valid()) return BU_FAIL(ctx, code::kConnectionClosed);
  peerAddress_ = socket_.PeerHostText();
  // Accepted sockets keep their own buffer sizes, so the first throttled transfer shrinks them in
  // Throttle.
  buffersThrottled_ = false;
  if (serverTls != nullptr) {
    tls_ = std::make_unique<CmTlsSession>(socket_);
    const TlsStatus ts = tls_->Handshake(*serverTls, nullptr,
                                         platform::NetDeadlineAfter(handshakeTimeoutMs), cancel_);
    if (ts != TlsStatus::kOk) return HandshakeResult(ctx, ts, false);
  }
  return 0;
}

uint32_t CmWSock::HandshakeResult(CallContext& ctx, TlsStatus st, bool client) {
  // Only the client role writes the engine's log; a server's threads report through codes.
  const std::string text = client && tls_ != nullptr ? tls_->failureText() : std::string();
  const bool nameMismatch = tls_ != nullptr && tls_->nameMismatch();
  Drop();
  switch (st) {
    case TlsStatus::kCancelled:
      return BU_FAIL(ctx, code::kCommCancelled);
    case TlsStatus::kTimedOut:
      return BU_FAIL(ctx, code::kConnectionTimedOut);
    case TlsStatus::kRejected:
      if (client && nameMismatch) {
        (void)SessionLogText(u"Server certificate host name is incorrect.");
      } else if (client) {
        (void)SessionLogText(u"%ls. ", text);
      }
      return BU_FAIL(ctx, code::kCertificateRejected);
    case TlsStatus::kNoVersion:
      // A missing protocol version is reported under the same code as a rejected certificate.
      if (client)
        (void)SessionLogText(u"The server offers no TLS version of 1.2 or newer: %ls. ", text);
      return BU_FAIL(ctx, code::kCertificateRejected);
    default:
      // Closed, failed and any other status end up here as a closed connection.
      if (!text.empty()) (void)SessionLogText(u"TLS handshake failed: %ls. ", text);
      return BU_FAIL(ctx, code::kConnectionClosed);
  }
}

uint32_t CmWSock::FailTransfer(CallContext& ctx, NetStatus status) {
  switch (status) {
    case NetStatus::kTimedOut:
      return BU_FAIL(ctx, code::kConnectionTimedOut);
    case NetStatus::kCancelled:
      return BU_FAIL(ctx, code::kCommCancelled);
    default:
      return BU_FAIL(ctx, code::kConnectionClosed);
  }
}

namespace {

// Lets Send and Receive share FailTransfer; every TLS status not listed becomes kFailed, which is
// reported as a closed connection.
NetStatus ToNet(TlsStatus st) {
  switch (st) {
    case TlsStatus::kOk:
      return NetStatus::kOk;
    case TlsStatus::kTimedOut:
      return NetStatus::kTimedOut;
    case TlsStatus::kCancelled:
      return NetStatus::kCancelled;
    case TlsStatus::kClosed:
      return NetStatus::kClosed;
    default:
      return NetStatus::kFailed;
  }
}

}  // namespace

uint32_t CmWSock::Send(CallContext& ctx, uint32_t timeoutMs, const uint8_t* data, size_t n) {
  if (!socket_.valid()) return BU_FAIL(ctx, code::kConnectionClosed);
  // The clock starts before the transfer so that the throttle measures all of it.
  const auto start = std::chrono::steady_clock::now();
  const platform::NetDeadline deadline = platform::NetDeadlineAfter(timeoutMs);
  const NetStatus st = tls_ != nullptr ? ToNet(tls_->Write(data, n, deadline, cancel_))
                                       : socket_.SendAll(data, n, deadline, cancel_, nullptr);
  if (st != NetStatus::kOk) return FailTransfer(ctx, st);
  return Throttle(ctx, true, start);
}

uint32_t CmWSock::Receive(CallContext& ctx, uint32_t timeoutMs, uint8_t* buffer, size_t n,
                          size_t* received) {
  if (received != nullptr) *received = 0;
  if (!socket_.valid()) return BU_FAIL(ctx, code::kConnectionClosed);
  const auto start = std::chrono::steady_clock::now();
  const platform::NetDeadline deadline = platform::NetDeadlineAfter(timeoutMs);
  size_t done = 0;
  NetStatus st = NetStatus::kOk;
  if (tls_ != nullptr) {
    // Read returns between 1 and n bytes, so the loop repeats until all n bytes have arrived or a
    // call fails.
    while (st == NetStatus::kOk && done < n) {
      size_t got = 0;
      st = ToNet(tls_->Read(buffer + done, n - done, deadline, cancel_, &got));
      done += got;
    }
  } else {
    st = socket_.ReceiveAll(buffer, n, deadline, cancel_, &done);
  }
  // The partial count is reported even when the receive failed.
  if (received != nullptr) *received = done;
  if (st != NetStatus::kOk) return FailTransfer(ctx, st);
  return Throttle(ctx, false, start);
}

uint32_t CmWSock::Throttle(CallContext& ctx, bool afterSend,
                           std::chrono::steady_clock::time_point start) {
  const uint32_t percent = options_.bandwidthPercent;
  if (!Throttled(percent)) return 0;
  // A socket that still has full buffers is shrunk once, at its first throttled transfer.
  if (!buffersThrottled_) {
    socket_.SetBufferSizes(0);
    buffersThrottled_ = true;
  }
  // After a send, waiting up to 2 s for the socket to become writable makes bytes still queued
  // count toward elapsed time. The wait's result is ignored.
  if (afterSend) (void)socket_.WaitWritable(platform::NetDeadlineAfter(kThrottleDrainMs), cancel_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  uint32_t pause = ThrottlePauseMs(static_cast<uint64_t>(elapsed), percent);
  // A 250 ms pause sleeps 100, 100 and 50 ms, checking for a cancel before each slice.
  while (pause > 0) {
    if (progress_.CheckCancel() != 0) return BU_FAIL(ctx, code::kCommCancelled);
    const uint32_t slice = std::min(pause, kPauseSliceMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    pause -= slice;
  }
  return 0;
}

uint32_t CmWSock::Close(CallContext& ctx) {
  (void)ctx;
  // Closing an unconnected object does nothing and returns 0. Every path returns 0.
  if (!socket_.valid()) return 0;
  if (tls_ != nullptr) {
    // With TLS the closing alert goes first, then the session is released before its socket
    // closes. A plain socket closes gracefully within the same drain time.
    tls_->Shutdown(kCloseDrainMs, cancel_);
    tls_.reset();
    socket_.Close();
  } else {
    socket_.CloseGracefully(kCloseDrainMs, cancel_);
  }
  peerAddress_.clear();
  return 0;
}

}  // namespace bueng
