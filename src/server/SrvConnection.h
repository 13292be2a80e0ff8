// One session connection of the reference server: the state machine over a server-role framing.
//
// Before login only key agreement (type 3), its confirmation (4) and the login (1) are taken, in
// that order; anything else closes the connection without a reply. Key agreement and login must
// end within the login deadline. After login every request's length and the reply length the
// client expects are checked against the request catalogue (a mismatch is answered with
// 0x200007DC and the connection closes), then the request is served: logout (2), check-in (10),
// token confirmation (14), account usage (70) and quota (73), the declared quota change (72);
// every other request of the catalogue is answered 0x200007F5 for now. A logged-in session that
// sends nothing for the idle deadline is closed.
//
// Texts from the client are logged with control characters replaced; tokens, keys and key
// agreement values are never logged.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/CallContext.h"
#include "comm/CmCommIO.h"
#include "comm/CmStream.h"
#include "comm/TransferProgress.h"
#include "server/SrvAccounts.h"
#include "server/SrvRedirector.h"
#include "server/SrvSets.h"
#include "server/Store.h"

namespace bueng {

class ServerKeyAgreement;

// Receives the server's log lines (no line end); called from connection threads, one at a time.
using SrvLogSink = std::function<void(std::string_view line)>;

// Text unsupported requests are answered with.
inline constexpr char kSrvNotSupportedText[] = "not supported by this server yet";

// What every connection of a server shares.
struct SrvServices {
  Store* store = nullptr;
  SrvAccounts* accounts = nullptr;
  SrvSets* sets = nullptr;
  SrvDescriptors* descriptors = nullptr;
  uint32_t loginDeadlineMs = 30000;
  uint32_t idleDeadlineMs = 900000;
  // Lines of interest within a session (refusals, declared quota changes); may be empty.
  SrvLogSink log;
};

// A session's summary, logged in one line when it ends.
struct SrvSessionRecord {
  std::string address;
  uint32_t machineId = 0;  // 0: not logged in
  std::u16string setName;  // the login's client name
  uint16_t setId = 0;      // 0: no check-in
  uint8_t sessionType = 0;
  uint32_t requests = 0;  // requests after login
  uint32_t result = 0;    // the code that ended it (0: logout or the client's close)
  std::string end;        // how it ended
};

// The record as one log line.
std::string FormatSessionRecord(const SrvSessionRecord& record);
// `text` with every control character replaced by '?', cut to `max` bytes.
std::string LoggableText(std::string_view text, size_t max = 200);

class SrvConnection {
 public:
  // `progress` carries the server's stop as its cancel. `secure`: the stream runs TLS (file data
  // may then travel without the session's cipher).
  SrvConnection(const SrvServices& services, CmStream& stream, TransferProgress& progress,
                std::string address, bool secure);
  ~SrvConnection();  // frees the set
  SrvConnection(const SrvConnection&) = delete;
  SrvConnection& operator=(const SrvConnection&) = delete;

  // Serves the connection until it ends; the stream is left open for the caller to close.
  void Run();
  const SrvSessionRecord& record() const { return record_; }

  // Starts the connection as logged in to `account` with `clientName`, without key agreement or
  // cipher (the request handling can then be driven with plain frames).
  void AssumeLoggedIn(const SrvAccount& account, std::u16string clientName, uint8_t sessionType);

 private:
  enum class Phase { kKeyRequest, kKeyConfirm, kLogin, kLoggedIn, kLoggedOut };
  // Each answers false when the connection must close.
  bool BeforeLogin(CallContext& ctx, const ReceivedRequest& request);
  bool Login(CallContext& ctx, const ReceivedRequest& request);
  bool Serve(CallContext& ctx, const ReceivedRequest& request);
  bool CheckIn(CallContext& ctx, const ReceivedRequest& request);
  bool ConfirmToken(CallContext& ctx, const ReceivedRequest& request);
  bool Usage(CallContext& ctx, const ReceivedRequest& request);
  bool Quota(CallContext& ctx, const ReceivedRequest& request);
  bool DeclaredQuota(CallContext& ctx, const ReceivedRequest& request);
  // Answers with `status` and `text`; false when `close` or when the reply cannot be sent.
  bool Refuse(CallContext& ctx, uint32_t status, std::string_view text, bool close);
  bool Reply(CallContext& ctx, const std::vector<uint8_t>& payload);
  void Log(const std::string& line) const;
  void Unlock();

  const SrvServices& services_;
  CmStream& stream_;
  TransferProgress& progress_;
  CmCommIO io_;
  bool secure_;
  Phase phase_ = Phase::kKeyRequest;
  std::unique_ptr<ServerKeyAgreement> agreement_;
  std::array<uint8_t, 8> serverValue_{};
  SrvAccount account_;
  std::string owner_;  // this session's name as the holder of a set
  bool locked_ = false;
  SrvSessionRecord record_;
};

}  // namespace bueng
