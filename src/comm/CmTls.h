// TLS over the platform socket, both roles. The TLS library reads and writes through a BIO of our
// own whose calls are the socket's poll-based transfers against the deadline and cancel check of
// the operation in progress, so every wait of a handshake, a transfer or a shutdown is bounded and
// cancellable and a reset peer never raises SIGPIPE.
//
// Contexts speak TLS 1.2 or newer at the library's default security level. A client verifies the
// server's chain against the system's default trust anchors (plus an optional CA file) and its
// name: the host connected to (subject alternative names first, as the library does), or, when a
// service domain is configured, any name of the certificate inside that domain. An expired
// certificate whose chain is otherwise trusted is let through and reported, so that the caller can
// log it; nothing else that fails verification is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/CallContext.h"
#include "platform/PlatformSocket.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace bueng {

// X509 verification results the caller tells apart.
inline constexpr long kTlsVerifyOk = 0;
inline constexpr long kTlsVerifyCertExpired = 10;

class CmTlsContext {
 public:
  ~CmTlsContext();
  CmTlsContext(const CmTlsContext&) = delete;
  CmTlsContext& operator=(const CmTlsContext&) = delete;

  // A client context (0x20000064 when the library cannot make one).
  [[nodiscard]] static uint32_t CreateClient(CallContext& ctx, std::unique_ptr<CmTlsContext>& out);
  // A server context with the certificate chain and key of two PEM files (0x20000069 with the
  // file's path as first text when either cannot be used).
  [[nodiscard]] static uint32_t CreateServer(CallContext& ctx, const std::string& certChainFile,
                                             const std::string& keyFile,
                                             std::unique_ptr<CmTlsContext>& out);
  bool server() const { return server_; }
  // The library's context, for callers that tune it (tests restrict versions this way).
  ssl_ctx_st* native() const { return ctx_; }

 private:
  CmTlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
  ssl_ctx_st* ctx_;
  bool server_;
};

// What a client checks on the server's certificate.
struct TlsPeerCheck {
  std::string host;           // the host connected to: name check and server name indication
  std::string serviceDomain;  // ".domain": the certificate must name a host inside it instead
  std::string caFile;         // an extra trust anchor file (PEM) beside the system's
};

enum class TlsStatus {
  kOk,
  kTimedOut,
  kClosed,  // the peer ended the connection or the session
  kFailed,  // the connection or the TLS protocol failed
  kCancelled,
  kRejected,   // the server certificate failed verification (client role)
  kNoVersion,  // the peer offers no protocol version we speak
};

// One TLS session on a connected socket; the socket stays the caller's.
class CmTlsSession {
 public:
  explicit CmTlsSession(platform::Socket& socket);
  ~CmTlsSession();
  CmTlsSession(const CmTlsSession&) = delete;
  CmTlsSession& operator=(const CmTlsSession&) = delete;

  // Runs the handshake of the context's role until `deadline`, waiting in 100 ms slices. A client
  // passes `check`. After the call verifyResult() holds the chain's verification result and
  // nameMismatch() whether the name check failed.
  TlsStatus Handshake(const CmTlsContext& context, const TlsPeerCheck* check,
                      platform::NetDeadline deadline, const platform::NetCancel& cancel);
  // Sends all n bytes.
  TlsStatus Write(const uint8_t* data, size_t n, platform::NetDeadline deadline,
                  const platform::NetCancel& cancel);
  // Receives between 1 and n bytes.
  TlsStatus Read(uint8_t* buffer, size_t n, platform::NetDeadline deadline,
                 const platform::NetCancel& cancel, size_t* got);
  // Sends the closing alert and waits up to `drainMs` for the peer's, dropping what comes before
  // it. Leaves the socket open.
  void Shutdown(uint32_t drainMs, const platform::NetCancel& cancel);

  long verifyResult() const { return verifyResult_; }
  bool nameMismatch() const { return nameMismatch_; }
  // The library's text for the last failure (a verification result's text after kRejected).
  const std::string& failureText() const { return failureText_; }
  // The negotiated protocol ("TLSv1.3"), for logs.
  std::string protocol() const;

  // Internal: the link between the BIO and the operation in progress.
  struct Link;

 private:
  TlsStatus Classify(int rc, int sslError);
  TlsStatus CheckDomain(const std::string& suffix);

  platform::Socket& socket_;
  ssl_st* ssl_ = nullptr;
  std::unique_ptr<Link> link_;
  long verifyResult_ = kTlsVerifyOk;
  bool nameMismatch_ = false;
  std::string failureText_;
};

// The service-domain rule on one name of a certificate: it equals the domain without its leading
// dot, or it is longer and ends with the whole domain, dot included (letter case ignored).
bool NameInServiceDomain(const std::string& name, const std::string& suffix);

}  // namespace bueng
