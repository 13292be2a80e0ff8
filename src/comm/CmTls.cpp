/*
 * Provides TLS over the platform socket with OpenSSL. CmTlsContext builds client or server
 * contexts that require TLS 1.2 or later, and CmTlsSession runs one connection's handshake,
 * writes, reads and shutdown. The library reaches the socket only through a custom BIO whose data
 * is the session's Link. Each operation first calls Link::Begin to set the deadline, the cancel
 * check and the wait slice; the BIO records the socket's first failure there. Classify prefers
 * that socket status over the library's error, so time-outs and cancels keep their own meaning. A
 * client handshake checks the certificate against the host or against a service-domain suffix.
 */
#include "comm/CmTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "base/EngineCodes.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "CmTls";

using platform::NetStatus;

// Slices of the waits of handshakes and shutdowns; transfers wait in slices of a second.
constexpr uint32_t kHandshakeSliceMs = 100;
constexpr uint32_t kTransferSliceMs = 1000;
// What a shutdown reads at most while it waits for the peer's closing alert.
constexpr size_t kShutdownDrainLimit = 64 * 1024;

// Gives the text of the newest error in the thread's OpenSSL queue without removing it, or an
// empty text when the queue is empty; the text is cut to fit 256 bytes.
std::string LibraryErrorText() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return std::string();
  char text[256] = {};
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}

// Only an expired certificate passes verification here; the caller reports it.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  // `ok` is the library's own verdict. Only a failure caused by an expired certificate is
  // overridden, so Handshake can record the expiry and still complete.
  if (ok != 0) return 1;
  return X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : 0;
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* c = SSL_CTX_new(method);
  if (c == nullptr) return nullptr;
  // A context that cannot be limited to TLS 1.2 and later is freed, and no context is returned.
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(c);
    return nullptr;
  }
  // Renegotiation is turned off. Read-ahead lets the library ask the BIO for more bytes than the
  // current record needs.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_read_ahead(c, 1);
  return c;
}

// Compares n bytes without regard to ASCII case; both spans must hold n bytes. The cast to
// unsigned char keeps tolower defined for bytes above 0x7F.
bool EqualsIgnoreCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The operation in progress as the BIO sees it: the socket, its deadline and cancel check, and
// the first failure of the socket during the operation.
struct CmTlsSession::Link {
  platform::Socket* socket = nullptr;
  platform::NetDeadline deadline{};
  const platform::NetCancel* cancel = nullptr;
  uint32_t sliceMs = kTransferSliceMs;
  // Only the first socket failure of an operation is kept here.
  NetStatus status = NetStatus::kOk;

  // Runs at the start of every operation. It resets the status and clears the error queue, so
  // Classify sees only this operation's failures.
  void Begin(platform::NetDeadline d, const platform::NetCancel& c, uint32_t slice) {
    deadline = d;
    cancel = &c;
    sliceMs = slice;
    status = NetStatus::kOk;
    ERR_clear_error();
  }
};

namespace {

using Link = CmTlsSession::Link;

int BioWrite(BIO* bio, const char* data, size_t n, size_t* written) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  // Clearing the retry flags makes a 0 return a hard failure, not a request to retry. SendAll
  // sends all n bytes within the deadline or fails; only the first failing status is recorded.
  BIO_clear_retry_flags(bio);
  *written = 0;
  const NetStatus st = link->socket->SendAll(reinterpret_cast<const uint8_t*>(data), n,
                                             link->deadline, *link->cancel, nullptr, link->sliceMs);
  if (st != NetStatus::kOk) {
    if (link->status == NetStatus::kOk) link->status = st;
    return 0;
  }
  *written = n;
  return 1;
}

int BioRead(BIO* bio, char* buffer, size_t n, size_t* got) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *got = 0;
  // ReceiveSome may deliver fewer than n bytes, and `got` carries the count that arrived.
  const NetStatus st = link->socket->ReceiveSome(reinterpret_cast<uint8_t*>(buffer), n,
                                                 link->deadline, *link->cancel, got, link->sliceMs);
  if (st != NetStatus::kOk) {
    if (link->status == NetStatus::kOk) link->status = st;
    return 0;
  }
  return 1;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Nothing is buffered here, so a flush always succeeds; every other control request answers 0.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Frees nothing: the Link belongs to the session, not to the BIO.
int BioDestroy(BIO*) {
  return 1;
}

// The one method of our socket BIO, made once (thread-safe static initialisation).
const BIO_METHOD* SocketBioMethod() {
  // Built on first use, and C++ runs this initialiser once even when threads race. A failed
  // BIO_meth_new leaves null, which is returned as it is.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bueng socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, BioWrite);
      BIO_meth_set_read_ex(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

TlsStatus FromNet(NetStatus st) {
  switch (st) {
    case NetStatus::kOk:
      return TlsStatus::kOk;
    case NetStatus::kTimedOut:
      return TlsStatus::kTimedOut;
    case NetStatus::kClosed:
      return TlsStatus::kClosed;
    case NetStatus::kCancelled:
      return TlsStatus::kCancelled;
    default:
      // Any other socket status counts as a plain failure.
      return TlsStatus::kFailed;
  }
}

}  // namespace

CmTlsContext::~CmTlsContext() {
  SSL_CTX_free(ctx_);
}

uint32_t CmTlsContext::CreateClient(CallContext& ctx, std::unique_ptr<CmTlsContext>& out) {
  (void)OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* c = NewContext(TLS_client_method());
  if (c == nullptr) return BU_FAIL(ctx, code::kOutOfMemory);
  // A missing system store leaves only the CA file of the connection as a trust anchor.
  (void)SSL_CTX_set_default_verify_paths(c);
  // SSL_VERIFY_PEER makes a failed verification abort the client handshake unless VerifyCallback
  // lets it pass.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, VerifyCallback);
  out.reset(new CmTlsContext(c, false));
  return 0;
}

uint32_t CmTlsContext::CreateServer(CallContext& ctx, const std::string& certChainFile,
                                    const std::string& keyFile,
                                    std::unique_ptr<CmTlsContext>& out) {
  (void)OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* c = NewContext(TLS_server_method());
  if (c == nullptr) return BU_FAIL(ctx, code::kOutOfMemory);
  // The queue is cleared so that the text reported with a failing file belongs to that load.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(c, certChainFile.c_str()) != 1) {
    SSL_CTX_free(c);
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, certChainFile, LibraryErrorText());
  }
  // check_private_key also fails when the key does not belong to the certificate loaded before it.
  if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    SSL_CTX_free(c);
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, keyFile, LibraryErrorText());
  }
  out.reset(new CmTlsContext(c, true));
  return 0;
}

CmTlsSession::CmTlsSession(platform::Socket& socket)
    : socket_(socket), link_(std::make_unique<Link>()) {
  // The Link is bound to the socket once, and every operation reuses it.
  link_->socket = &socket_;
}

CmTlsSession::~CmTlsSession() {
  SSL_free(ssl_);
}

std::string CmTlsSession::protocol() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : "";
}

// A socket failure recorded by the BIO takes precedence. A closing alert from the peer is kClosed.
// Otherwise the oldest queued error decides: the three protocol-version reasons give kNoVersion.
// failureText_ takes the newest error's text.
TlsStatus CmTlsSession::Classify(int rc, int sslError) {
  (void)rc;
  if (link_->status != NetStatus::kOk) return FromNet(link_->status);
  if (sslError == SSL_ERROR_ZERO_RETURN) return TlsStatus::kClosed;
  const unsigned long e = ERR_peek_error();
  failureText_ = LibraryErrorText();
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(e);
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
        reason == SSL_R_NO_PROTOCOLS_AVAILABLE) {
      return TlsStatus::kNoVersion;
    }
  }
  return TlsStatus::kFailed;
}

TlsStatus CmTlsSession::Handshake(const CmTlsContext& context, const TlsPeerCheck* check,
                                  platform::NetDeadline deadline,
                                  const platform::NetCancel& cancel) {
  // Results of an earlier handshake are reset, so none of them carry over.
  verifyResult_ = kTlsVerifyOk;
  nameMismatch_ = false;
  failureText_.clear();
  // Freeing the earlier SSL, which owns its BIO, lets one session run the handshake again.
  SSL_free(ssl_);
  ssl_ = SSL_new(context.native());
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr) return TlsStatus::kFailed;
  BIO_set_data(bio, link_.get());
  // One BIO serves both directions, and the SSL takes ownership of it.
  SSL_set_bio(ssl_, bio, bio);
  const bool client = !context.server();
  if (client) {
    SSL_set_connect_state(ssl_);
    if (check != nullptr) {
      platform::NetAddress literal;
      const bool isLiteral = platform::ParseAddressLiteral(check->host, 0, literal);
      // The server name is sent only for a host name, never for an address literal or an empty
      // host.
      if (!isLiteral && !check->host.empty()) {
        (void)SSL_set_tlsext_host_name(ssl_, check->host.c_str());
      }
      // Without a service domain, the library matches the certificate against the host itself, and
      // an address literal against its IP entries. With a service domain, CheckDomain does the
      // matching after the handshake. Partial wildcards such as a*.corp.net are refused.
      if (check->serviceDomain.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (isLiteral) {
          (void)X509_VERIFY_PARAM_set1_ip_asc(param, check->host.c_str());
        } else {
          (void)X509_VERIFY_PARAM_set1_host(param, check->host.c_str(), 0);
        }
      }
      if (!check->caFile.empty()) {
        // A store of the connection's own: the system's anchors and the CA file's.
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return TlsStatus::kFailed;
        (void)X509_STORE_set_default_paths(store);
        (void)X509_STORE_load_file(store, check->caFile.c_str());
        (void)SSL_set1_verify_cert_store(ssl_, store);
        X509_STORE_free(store);
      }
    }
  } else {
    SSL_set_accept_state(ssl_);
  }

  // The handshake waits in 100 ms slices.
  link_->Begin(deadline, cancel, kHandshakeSliceMs);
  const int rc = SSL_do_handshake(ssl_);
  if (client) {
    // The verify result is read before rc. A name mismatch fails the handshake and returns
    // kRejected with nameMismatch_ set, while an expired certificate only leaves its text in
    // failureText_.
    const long v = SSL_get_verify_result(ssl_);
    // An expired certificate got through the verification; a handshake that failed after it
    // failed for another reason, which Classify tells.
    if (v != X509_V_OK && v != kTlsVerifyCertExpired) {
      verifyResult_ = v;
      nameMismatch_ = v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH;
      failureText_ = X509_verify_cert_error_string(v);
      return TlsStatus::kRejected;
    }
    verifyResult_ = v;
    if (v != X509_V_OK) failureText_ = X509_verify_cert_error_string(v);
  }
  if (rc != 1) return Classify(rc, SSL_get_error(ssl_, rc));
  // The domain check runs only after a completed handshake.
  if (client && check != nullptr && !check->serviceDomain.empty()) {
    return CheckDomain(check->serviceDomain);
  }
  return TlsStatus::kOk;
}

// One DNS name of the subject alternative names inside the domain is enough, and names with an
// embedded zero byte are skipped. With the suffix .corp.net, a certificate for a.corp.net matches
// and one for xcorp.net does not.
TlsStatus CmTlsSession::CheckDomain(const std::string& suffix) {
  X509* cert = SSL_get0_peer_certificate(ssl_);
  bool match = false;
  bool anyDnsName = false;
  if (cert != nullptr) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      if (gn->type != GEN_DNS) continue;
      anyDnsName = true;
      const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName));
      const std::string name(data, static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
      if (name.find('\0') == std::string::npos && NameInServiceDomain(name, suffix)) match = true;
    }
    GENERAL_NAMES_free(names);
    if (!anyDnsName) {
      // Without DNS names the subject's common name stands for the host, as the library does.
      char cn[256] = {};
      const int len =
          X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
      // The length check rejects a common name holding a zero byte, whose text would stop early.
      if (len > 0 && static_cast<size_t>(len) == std::char_traits<char>::length(cn)) {
        match = NameInServiceDomain(cn, suffix);
      }
    }
  }
  if (match) return TlsStatus::kOk;
  nameMismatch_ = true;
  failureText_ = "certificate name outside the service domain";
  return TlsStatus::kRejected;
}

TlsStatus CmTlsSession::Write(const uint8_t* data, size_t n, platform::NetDeadline deadline,
                              const platform::NetCancel& cancel) {
  if (ssl_ == nullptr) return TlsStatus::kFailed;
  // A write of zero bytes succeeds without calling the library.
  if (n == 0) return TlsStatus::kOk;
  link_->Begin(deadline, cancel, kTransferSliceMs);
  size_t written = 0;
  const int rc = SSL_write_ex(ssl_, data, n, &written);
  // Both checks must pass: a return of 1 and all n bytes written.
  if (rc == 1 && written == n) return TlsStatus::kOk;
  return Classify(rc, SSL_get_error(ssl_, rc));
}

TlsStatus CmTlsSession::Read(uint8_t* buffer, size_t n, platform::NetDeadline deadline,
                             const platform::NetCancel& cancel, size_t* got) {
  *got = 0;
  if (ssl_ == nullptr) return TlsStatus::kFailed;
  link_->Begin(deadline, cancel, kTransferSliceMs);
  // Up to n bytes are read, and `got` holds how many arrived.
  const int rc = SSL_read_ex(ssl_, buffer, n, got);
  if (rc == 1) return TlsStatus::kOk;
  return Classify(rc, SSL_get_error(ssl_, rc));
}

void CmTlsSession::Shutdown(uint32_t drainMs, const platform::NetCancel& cancel) {
  // Only an established session sends its closing alert. An rc of 0 means ours went out but the
  // peer's has not come yet. Up to 64 KiB is then read and dropped while waiting, ending at a
  // failed read, a socket failure or that limit.
  if (ssl_ == nullptr || SSL_is_init_finished(ssl_) == 0) return;
  link_->Begin(platform::NetDeadlineAfter(drainMs), cancel, kHandshakeSliceMs);
  const int rc = SSL_shutdown(ssl_);
  if (rc != 0) return;  // done (the peer's alert came first) or failed
  uint8_t sink[4096];
  size_t drained = 0;
  while (drained < kShutdownDrainLimit && link_->status == NetStatus::kOk) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, sink, sizeof(sink), &got) != 1) break;
    drained += got;
  }
}

// The suffix must start with a dot and have at least one more character. A name equal to the
// suffix without its dot matches, and so does a longer name that ends in the suffix. With
// .corp.net, corp.net and a.corp.net match, but xcorp.net and .corp.net do not.
bool NameInServiceDomain(const std::string& name, const std::string& suffix) {
  if (suffix.size() < 2 || suffix[0] != '.') return false;
  const size_t bare = suffix.size() - 1;
  if (name.size() == bare) return EqualsIgnoreCase(name.data(), suffix.data() + 1, bare);
  if (name.size() > suffix.size()) {
    return EqualsIgnoreCase(name.data() + name.size() - suffix.size(), suffix.data(),
                            suffix.size());
  }
  return false;
}

}  // namespace bueng
