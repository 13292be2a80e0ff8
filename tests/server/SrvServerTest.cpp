// The reference server in-process on 127.0.0.1: the engine's own client session (CmMain) logs
// in, checks in and asks for usage over plain and TLS connections; accounts refuse wrong, disabled
// and rate-limited logins and rotate tokens; a set serves one session at a time; hostile frames
// over a raw connection get codes and a closed connection while the server lives on; the
// connection limit, the deadlines and Stop end connections cleanly.
#include "server/SrvServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/ByteCodec.h"
#include "base/EngineCodes.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "comm/CmCommIO.h"
#include "comm/CmWSock.h"
#include "comm/KeyAgreement.h"
#include "comm/LoginRecords.h"
#include "comm/RedirectorRecords.h"
#include "server/StoreKeys.h"
#include "session/CmMain.h"
#include "session/TransportState.h"
#include "support/MemoryStream.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

namespace bueng {
namespace {

constexpr uint32_t kWaitMs = 5000;

// Ends the step with the code of a failed exchange.
#define RETURN_FAILED(expr)      \
  do {                           \
    const uint32_t rc_ = (expr); \
    if (rc_ != 0) return rc_;    \
  } while (0)

class MovableClock final : public StoreClock {
 public:
  uint64_t NowMs() const override { return now.load(); }
  std::atomic<uint64_t> now{1700000000000};
};

const test::TestCa& Ca() {
  static const test::TestCa ca;
  return ca;
}

// Lines the server logged.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

// Waits until `done` holds or the time is up.
template <typename Done>
bool WaitFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A framed client of our own over a plain connection: real key agreement and login, then
// whatever frames a test sends, well formed or not.
class RawSession {
 public:
  explicit RawSession(uint16_t port) : stream_(progress_, CmWSockOptions{}) {
    CallContext ctx;
    connected_ = stream_.Connect(ctx, "127.0.0.1", port) == 0;
    io_ = std::make_unique<CmCommIO>(stream_, progress_);
    io_->SetTimeouts(kWaitMs, kWaitMs, kWaitMs);
  }
  bool connected() const { return connected_; }
  CmCommIO& io() { return *io_; }

  // One exchange; the server's status as the code.
  uint32_t Call(uint32_t type, const std::vector<uint8_t>& payload, uint32_t replyLength,
                std::vector<uint8_t>* reply = nullptr, std::string* text = nullptr) {
    std::vector<uint8_t> buffer(replyLength);
    CommRequest rq{type, payload.data(), static_cast<uint32_t>(payload.size()), buffer.data(),
                   replyLength};
    CallContext ctx;
    if (io_->SendRequest(ctx, rq, false) != 0) return ctx.GetCode();
    const uint32_t rc = io_->ReceiveReply(ctx, rq);
    if (text && rc != 0) {
      char16_t describe[600];
      ctx.Describe(describe, 600, false);
      *text = std::string(describe, describe + std::char_traits<char16_t>::length(describe));
    }
    if (reply) *reply = buffer;
    return rc;
  }

  uint32_t KeyAgreement(uint8_t sessionType = 2) {
    CallContext ctx;
    std::vector<uint8_t> out, reply;
    EXPECT_EQ(EncodeKeyRequest(ctx, KeyRequest{2, 0, sessionType, 3}, out), 0u);
    RETURN_FAILED(Call(wire::kKeyRequest, out, wire::key_reply::kBytes, &reply));
    KeyReply key;
    GroupNumber clientPublic{};
    EXPECT_EQ(DecodeKeyReply(ctx, reply, key), 0u);
    keyReply_ = key;
    EXPECT_EQ(AgreeAsClient(ctx, key, clientPublic, key_), 0u);
    EXPECT_EQ(EncodeKeyConfirm(ctx, KeyConfirm{clientPublic, key.serverValue}, out), 0u);
    RETURN_FAILED(Call(wire::kKeyConfirm, out, 0));
    uint8_t des[kDesBlockBytes];
    std::copy(key_.begin(), key_.end(), des);
    io_->SetSessionKey(des);
    io_->SetMessageEncryption(true);
    return 0;
  }

  uint32_t Login(uint32_t machineId, const SrvToken& token, std::u16string name,
                 uint8_t sessionType = 2) {
    RETURN_FAILED(KeyAgreement(sessionType));
    LoginRequest login;
    login.machineId = machineId;
    std::copy(token.begin(), token.end(), login.accessToken.begin());
    login.identity = "raw";
    login.osFamily = 4;
    login.clientName = std::move(name);
    std::vector<uint8_t> out;
    CallContext ctx;
    EXPECT_EQ(EncodeLoginRequest(ctx, login, out), 0u);
    return Call(wire::kLogin, out, 0);
  }

  // A frame this connection would send as request number `sequence` (enciphered when keyed).
  std::vector<uint8_t> FrameNumbered(uint8_t sequence, uint32_t type,
                                     const std::vector<uint8_t>& payload, uint32_t replyLength) {
    test::MemoryStream memory;
    CmCommIO encoder(memory, progress_);
    if (io_->messageEncryption()) {
      uint8_t des[kDesBlockBytes];
      std::copy(key_.begin(), key_.end(), des);
      encoder.SetSessionKey(des);
      encoder.SetMessageEncryption(true);
    }
    CommRequest rq{type, payload.data(), static_cast<uint32_t>(payload.size()), nullptr,
                   replyLength};
    for (int i = 0; i < sequence; ++i) {
      memory.output().clear();
      CallContext ctx;
      EXPECT_EQ(encoder.SendRequest(ctx, rq, false), 0u);
    }
    return memory.output();
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    CallContext ctx;
    EXPECT_EQ(stream_.Send(ctx, kWaitMs, bytes.data(), bytes.size()), 0u);
  }
  // The status of the next reply frame (whatever its sequence).
  uint32_t NextStatus() {
    std::vector<uint8_t> header(frame::kHeaderBytes);
    CallContext ctx;
    if (stream_.Receive(ctx, kWaitMs, header.data(), header.size(), nullptr) != 0) return 0;
    if (io_->messageEncryption()) {
      SessionCipher cipher;
      uint8_t des[kDesBlockBytes];
      std::copy(key_.begin(), key_.end(), des);
      cipher.SetKey(des);
      cipher.ResetIncoming();
      EXPECT_TRUE(cipher.DecipherIncoming(header.data(), header.size()));
    }
    ByteReader r(header);
    r.Seek(frame::kTypeAt);
    const uint32_t status = r.U32();
    const uint32_t length = r.U32();
    std::vector<uint8_t> rest((length + 7) / 8 * 8);
    (void)stream_.Receive(ctx, kWaitMs, rest.data(), rest.size(), nullptr);
    return status;
  }

  // Whether the server closed the connection (rather than leaving it idle).
  bool Closed() {
    uint8_t byte;
    CallContext ctx;
    for (;;) {
      const uint32_t rc = stream_.Receive(ctx, kWaitMs, &byte, 1, nullptr);
      if (rc == code::kConnectionClosed) return true;
      if (rc != 0) return false;  // nothing came in time: still open
    }
  }

 private:
  TransferProgress progress_;
  CmWSock stream_;
  std::unique_ptr<CmCommIO> io_;
  bool connected_ = false;
  KeyReply keyReply_;
  SessionKey key_{};
};

// A descriptor from the server's redirector for `machineId`.
uint64_t AskRedirector(uint16_t port, uint32_t machineId, uint32_t* status = nullptr) {
  TransferProgress progress;
  CmWSock stream(progress, CmWSockOptions{});
  CallContext ctx;
  EXPECT_EQ(stream.Connect(ctx, "127.0.0.1", port), 0u);
  RedirectorRequest request;
  request.requestNumber = 7;
  request.sessionType = 2;
  request.machineId = machineId;
  request.identity = "raw";
  std::vector<uint8_t> out(wire::redirector_reply::kBytes);
  std::vector<uint8_t> in;
  EXPECT_EQ(EncodeRedirectorRequest(ctx, request, in), 0u);
  EXPECT_EQ(stream.Send(ctx, kWaitMs, in.data(), in.size()), 0u);
  EXPECT_EQ(stream.Receive(ctx, kWaitMs, out.data(), out.size(), nullptr), 0u);
  RedirectorReply reply;
  EXPECT_EQ(DecodeRedirectorReply(ctx, out, 7, reply), 0u);
  if (status) *status = reply.status;
  return reply.setDescriptor;
}

std::vector<uint8_t> CheckInPayload(uint64_t descriptor) {
  std::vector<uint8_t> out;
  CallContext ctx;
  EXPECT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{descriptor}, out), 0u);
  return out;
}

// Records the failure the client waits on before each retry.
class FailureProgress : public TransferProgress {
 public:
  int Report(CommEvent event, const EventData& data) override {
    if (event == CommEvent::kWaitingToRetry && data.failure)
      failures.push_back(data.failure->GetCode());
    return 0;
  }
  std::vector<uint32_t> failures;
};

class SrvServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    session_.reset();
    server_.reset();
    DisableTls();
    unsetenv("BUENG_CA_FILE");
  }

  SrvConfig Config(bool tls) {
    SrvConfig c;
    c.stateDir = dir_->path();
    c.redirector = {"127.0.0.1", 0};
    c.session = {"127.0.0.1", 0};
    c.tls = tls;
    if (tls) {
      const test::CertFiles files = Ca().Server();
      c.certificateFile = files.cert;
      c.keyFile = files.key;
    }
    return c;
  }

  SrvServer& Start(SrvConfig config, uint32_t stopGraceMs = 5000) {
    SrvServerOptions options;
    options.clock = &clock_;
    options.stopGraceMs = stopGraceMs;
    options.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_.mutex);
      log_.lines.emplace_back(line);
    };
    server_ = std::make_unique<SrvServer>(std::move(config), std::move(options));
    CallContext ctx;
    EXPECT_EQ(server_->Start(ctx), 0u) << std::hex << ctx.GetCode();
    return *server_;
  }

  SrvAccount AddAccount(const char* name, SrvToken& token, uint64_t quota = 0) {
    SrvAccount account;
    CallContext ctx;
    EXPECT_EQ(server_->accounts().Add(ctx, name, quota, account, token), 0u);
    return account;
  }

  // The engine's client session to the server with these credentials (waits are not slept).
  CmMain& Client(uint32_t machineId, const SrvToken& token, const std::u16string& setName) {
    session_.reset();
    holder_ = ConnectionSettingsHolder{};
    ConnectionSettings& s = holder_.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    s.redirPort = server_->redirectorPort();
    s.machineId = machineId;
    std::copy(token.begin(), token.end(), s.accessToken);
    if (server_->config().tls) {
      CallContext ctx;
      EXPECT_EQ(EnableTls(ctx), 0u);
      setenv("BUENG_CA_FILE", Ca().caFile().c_str(), 1);
    }
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.identity = u"srvtest";
    setup.clientName = setName;
    setup.settings = &holder_;
    CallContext ctx;
    EXPECT_EQ(CmMain::Create(ctx, std::move(setup), session_), 0u);
    waits_ = 0;
    session_->SetWait([this](TransferProgress& p, uint32_t) {
      ++waits_;
      if (onWait_) onWait_();
      return p.CheckCancel();
    });
    return *session_;
  }

  uint32_t CheckIn(CmMain& s, CheckInReply& reply, uint32_t replyLength = 1034,
                   bool retry = false) {
    const std::vector<uint8_t> payload = CheckInPayload(s.setDescriptor());
    std::vector<uint8_t> buffer(replyLength);
    CommRequest rq{wire::kCheckIn, payload.data(), static_cast<uint32_t>(payload.size()),
                   buffer.data(), replyLength};
    CallContext ctx;
    const uint32_t rc = retry ? s.ExchangeWithRetry(ctx, rq) : s.Exchange(ctx, rq, false);
    if (rc != 0) return rc;
    EXPECT_EQ(DecodeCheckInReply(ctx, buffer, reply), 0u);
    return 0;
  }

  std::unique_ptr<test::TempDir> dir_ = std::make_unique<test::TempDir>();
  MovableClock clock_;
  LogLines log_;
  std::unique_ptr<SrvServer> server_;
  ConnectionSettingsHolder holder_;
  FailureProgress progress_;
  std::unique_ptr<CmMain> session_;
  int waits_ = 0;
  std::function<void()> onWait_;
};

// Login and check-in through the engine's client, plain and TLS: the first backup check-in makes
// the set, the next finds it under any letter case, "*0" finds no set while none has a backup,
// the older reply form carries what it can, and usage is the measured size of the account's
// objects.
TEST_F(SrvServerTest, ClientChecksInAndAsksUsage) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TearDown();
    dir_ = std::make_unique<test::TempDir>();
    SrvServer& server = Start(Config(tls));
    SrvToken token;
    const SrvAccount account = AddAccount("alice", token, 3ull << 30);

    CmMain& first = Client(account.machineId, token, u"Documents");
    CallContext ctx;
    ASSERT_EQ(first.Open(ctx, 2, 3, 0), 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(first.secure(), tls);
    EXPECT_EQ(first.plainDataAllowed(), tls);
    CheckInReply made;
    ASSERT_EQ(CheckIn(first, made), 0u);
    EXPECT_EQ(made.setNumber, 1);
    EXPECT_TRUE(made.setNameFollows);
    EXPECT_EQ(made.setName, u"Documents");
    EXPECT_EQ(made.protectedLimitKb, 3u << 20);
    EXPECT_EQ(made.lastSetDescriptor, 0u);
    EXPECT_EQ(made.chunkCount, 0u);
    EXPECT_FALSE(made.newTokenFollows);

    // Objects of the account are counted, another account's are not.
    const std::vector<uint8_t> bytes(1000, 7);
    ASSERT_EQ(server.store().Put(ctx, ChunkKey(account.machineId, 1, 8, 1), bytes), 0u);
    ASSERT_EQ(server.store().Put(ctx, BackupKey(account.machineId, 1, 8, BackupFile::kCatalog),
                                 std::span(bytes).first(300)),
              0u);
    ASSERT_EQ(server.store().Put(ctx, ChunkKey(account.machineId + 1, 1, 8, 1), bytes), 0u);
    std::vector<uint8_t> out, reply(16);
    ASSERT_EQ(EncodeUsageRequest(ctx, UsageRequest{"Documents"}, out), 0u);
    CommRequest usage{wire::kAccountUsage, out.data(), static_cast<uint32_t>(out.size()),
                      reply.data(), 16};
    ASSERT_EQ(first.Exchange(ctx, usage, false), 0u) << std::hex << ctx.GetCode();
    UsageReply used;
    ASSERT_EQ(DecodeUsageReply(ctx, reply, used), 0u);
    EXPECT_EQ(used, (UsageReply{3ull << 30, 1300}));
    reply.assign(40, 0xEE);
    ASSERT_EQ(EncodeQuotaRequest(ctx, out), 0u);
    CommRequest quota{wire::kAccountQuota, out.data(), static_cast<uint32_t>(out.size()),
                      reply.data(), 40};
    ASSERT_EQ(first.Exchange(ctx, quota, false), 0u);
    QuotaReply q;
    ASSERT_EQ(DecodeQuotaReply(ctx, reply, q), 0u);
    EXPECT_EQ(q, (QuotaReply{3072, 0}));
    ASSERT_EQ(first.CloseSession(ctx), 0u);

    struct Case {
      std::u16string name;
      uint32_t replyLength;
      bool found;
      uint16_t setNumber;
    } cases[] = {{u"DOCUMENTS", 1034, true, 1},
                 {u"Documents", 936, true, 1},
                 {u"Pictures", 1034, true, 2},
                 {u"*0", 1034, false, 0}};
    for (const Case& c : cases) {
      CmMain& s = Client(account.machineId, token, c.name);
      ASSERT_EQ(s.Open(ctx, 2, 3, 0), 0u);
      CheckInReply r;
      ASSERT_EQ(CheckIn(s, r, c.replyLength), 0u);
      EXPECT_EQ(r.olderFormat, c.replyLength == 936);
      EXPECT_EQ(r.setNameFollows, c.found);
      EXPECT_EQ(r.setNumber, c.setNumber);
      EXPECT_EQ(r.lastSetDescriptor, 0u);
      ASSERT_EQ(s.CloseSession(ctx), 0u);
    }
    EXPECT_NE(log_.All().find("set=\"Documents\" set-number=1"), std::string::npos) << log_.All();
  }
}

// A restore of a set that does not exist, a check-in with a descriptor the redirector never
// issued, and a request the server does not serve yet: refused with 0x200007F5, not retried,
// and the session goes on.
TEST_F(SrvServerTest, RefusesWhatIsNotTheAccounts) {
  Start(Config(false));
  SrvToken token;
  const SrvAccount account = AddAccount("bob", token);
  CallContext ctx;
  CmMain& restore = Client(account.machineId, token, u"Nothing");
  ASSERT_EQ(restore.Open(ctx, 3, 3, 0), 0u);
  CheckInReply reply;
  EXPECT_EQ(CheckIn(restore, reply, 1034, true), kSrvNotOfAccount);
  EXPECT_EQ(restore.reconnectCount(), 0u);
  ASSERT_EQ(restore.CloseSession(ctx), 0u);

  RawSession raw(server_->sessionPort());
  ASSERT_EQ(raw.Login(account.machineId, token, u"Set"), 0u);
  EXPECT_EQ(raw.Call(wire::kCheckIn, CheckInPayload(0x1234567890), 1034), kSrvNotOfAccount);
  std::string text;
  EXPECT_EQ(raw.Call(wire::kFetchRules, {}, 100, nullptr, &text), kSrvNotOfAccount);
  EXPECT_NE(text.find(kSrvNotSupportedText), std::string::npos) << text;
  const uint64_t d = AskRedirector(server_->redirectorPort(), account.machineId);
  EXPECT_EQ(raw.Call(wire::kCheckIn, CheckInPayload(d), 1034), 0u);
  EXPECT_EQ(raw.Call(wire::kLogout, {}, 0), 0u);
}

// Refused logins: a wrong token and a disabled account end the client's attempt at once (no
// retry); five failures refuse even the right token for 60 s, per account and per address.
TEST_F(SrvServerTest, RefusesLogins) {
  Start(Config(false));
  SrvToken token, other;
  const SrvAccount account = AddAccount("carol", token);
  const SrvAccount disabled = AddAccount("dave", other);
  CallContext ctx;
  ASSERT_EQ(server_->accounts().SetDisabled(ctx, "DAVE", true), 0u);
  SrvToken wrong = token;
  wrong[0] ^= 1;

  struct Case {
    uint32_t machineId;
    const SrvToken* token;
    uint32_t code;
  } cases[] = {{account.machineId, &wrong, kSrvLoginRefused},
               {disabled.machineId, &other, kSrvAccountDisabled},
               {999, &token, kSrvLoginRefused}};
  for (const Case& c : cases) {
    CmMain& s = Client(c.machineId, *c.token, u"Set");
    CallContext open;
    EXPECT_EQ(s.Open(open, 2, 3, 0), c.code);
    EXPECT_EQ(waits_, 0);
  }

  // One failure came above; four more reach the limit.
  for (int i = 0; i < 4; ++i) {
    RawSession raw(server_->sessionPort());
    EXPECT_EQ(raw.Login(account.machineId, wrong, u"Set"), kSrvLoginRefused);
    EXPECT_TRUE(raw.Closed());
  }
  {
    RawSession raw(server_->sessionPort());
    EXPECT_EQ(raw.Login(account.machineId, token, u"Set"), kSrvLoginRefused);
  }
  clock_.now += 59000;
  {
    RawSession raw(server_->sessionPort());
    EXPECT_EQ(raw.Login(account.machineId, token, u"Set"), kSrvLoginRefused);
  }
  clock_.now += 1000;
  RawSession raw(server_->sessionPort());
  EXPECT_EQ(raw.Login(account.machineId, token, u"Set"), 0u);
}

// A rotation: the check-in hands the new token over while both log in; the confirmation makes
// the new one the only one, and a repeated confirmation is harmless.
TEST_F(SrvServerTest, RotatesTokens) {
  Start(Config(true));
  SrvToken old;
  const SrvAccount account = AddAccount("erin", old);
  SrvToken fresh;
  CallContext ctx;
  ASSERT_EQ(server_->accounts().RotateToken(ctx, "erin", fresh), 0u);

  CmMain& before = Client(account.machineId, old, u"Set");
  ASSERT_EQ(before.Open(ctx, 2, 3, 0), 0u);
  CheckInReply reply;
  ASSERT_EQ(CheckIn(before, reply), 0u);
  ASSERT_TRUE(reply.newTokenFollows);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), reply.newToken.begin()));
  ASSERT_EQ(before.CloseSession(ctx), 0u);

  CmMain& after = Client(account.machineId, fresh, u"Set");
  ASSERT_EQ(after.Open(ctx, 2, 3, 0), 0u);
  std::vector<uint8_t> confirm;
  ASSERT_EQ(EncodeConfirmTokenRequest(ctx, ConfirmTokenRequest{reply.newToken}, confirm), 0u);
  CommRequest rq{wire::kConfirmToken, confirm.data(), 16, nullptr, 0};
  ASSERT_EQ(after.Exchange(ctx, rq, false), 0u) << std::hex << ctx.GetCode();
  ASSERT_EQ(after.Exchange(ctx, rq, false), 0u);
  ASSERT_EQ(CheckIn(after, reply), 0u);
  EXPECT_FALSE(reply.newTokenFollows);
  ASSERT_EQ(after.CloseSession(ctx), 0u);

  CmMain& stale = Client(account.machineId, old, u"Set");
  EXPECT_EQ(stale.Open(ctx, 2, 3, 0), kSrvLoginRefused);
}

// One live session per set: while a session holds the set, another one's login is refused with
// the busy code, which the client waits on and retries; once the first session ends, the retry
// logs in and checks in. A set made by a check-in is held from then on.
TEST_F(SrvServerTest, SecondSessionOnASetIsBusyUntilTheFirstEnds) {
  Start(Config(false));
  SrvToken token;
  const SrvAccount account = AddAccount("frank", token);
  auto first = std::make_unique<RawSession>(server_->sessionPort());
  ASSERT_EQ(first->Login(account.machineId, token, u"Shared"), 0u);
  const uint64_t d = AskRedirector(server_->redirectorPort(), account.machineId);
  ASSERT_EQ(first->Call(wire::kCheckIn, CheckInPayload(d), 1034), 0u);
  {
    RawSession other(server_->sessionPort());
    EXPECT_EQ(other.Login(account.machineId, token, u"SHARED"), kSrvSetBusy);
    EXPECT_TRUE(other.Closed());
  }

  CmMain& second = Client(account.machineId, token, u"shared");
  onWait_ = [&] {
    EXPECT_EQ(progress_.failures.back(), kSrvSetBusy);
    first.reset();  // the first session ends while the client waits
  };
  CallContext ctx;
  ASSERT_EQ(second.Open(ctx, 2, 3, 0), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(waits_, 1);
  CheckInReply reply;
  ASSERT_EQ(CheckIn(second, reply), 0u);
  EXPECT_EQ(reply.setNumber, 1);
}

// Hostile frames over a raw connection: each gets its code (or none, before login) and a closed
// connection, and the server serves the next connection as before.
TEST_F(SrvServerTest, HostileRequestsCloseTheConnection) {
  Start(Config(false));
  SrvToken token;
  const SrvAccount account = AddAccount("gina", token);
  const std::vector<uint8_t> unterminated(260, 'A');
  std::vector<uint8_t> usage;
  CallContext ctx;
  ASSERT_EQ(EncodeUsageRequest(ctx, UsageRequest{"x"}, usage), 0u);

  struct Case {
    const char* what;
    bool login;
    // Sends the hostile frame; answers the status the server replied with (0: none).
    std::function<uint32_t(RawSession&)> send;
    uint32_t status;
  } cases[] = {
      {"check-in before login", false,
       [](RawSession& r) { return r.Call(wire::kCheckIn, CheckInPayload(1), 1034); },
       code::kConnectionClosed},
      {"login before key agreement", false,
       [](RawSession& r) { return r.Call(wire::kLogin, std::vector<uint8_t>(87), 0); },
       code::kConnectionClosed},
      {"wrong request length", true,
       [](RawSession& r) { return r.Call(wire::kAccountUsage, std::vector<uint8_t>(259), 16); },
       code::kBadRequest},
      {"wrong reply length", true,
       [&](RawSession& r) { return r.Call(wire::kAccountUsage, usage, 17); }, code::kBadRequest},
      {"unterminated text", true,
       [&](RawSession& r) { return r.Call(wire::kAccountUsage, unterminated, 16); },
       code::kBadRequest},
      {"unknown type", true, [](RawSession& r) { return r.Call(99, {}, 0); }, code::kBadRequest},
      {"login again", true,
       [](RawSession& r) { return r.Call(wire::kKeyRequest, std::vector<uint8_t>(41), 480); },
       code::kBadRequest},
      {"sequence jump", true,
       [&](RawSession& r) {
         r.SendRaw(r.FrameNumbered(5, wire::kAccountUsage, usage, 16));  // 3 was the last
         return r.NextStatus();
       },
       code::kBadRequest},
      {"after logout", true,
       [&](RawSession& r) {
         EXPECT_EQ(r.Call(wire::kLogout, {}, 0), 0u);
         return r.Call(wire::kAccountUsage, usage, 16);
       },
       code::kConnectionClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSession raw(server_->sessionPort());
    ASSERT_TRUE(raw.connected());
    if (c.login) {
      ASSERT_EQ(raw.Login(account.machineId, token, u"Set"), 0u);
    }
    EXPECT_EQ(c.send(raw), c.status);
    EXPECT_TRUE(raw.Closed());
  }
  RawSession after(server_->sessionPort());
  EXPECT_EQ(after.Login(account.machineId, token, u"Set"), 0u);
  EXPECT_EQ(after.Call(wire::kAccountUsage, usage, 16), 0u);
}

// Beyond the connection limit a connection is closed at once; one more is served when a place
// is free.
TEST_F(SrvServerTest, ClosesConnectionsBeyondTheLimit) {
  SrvConfig config = Config(false);
  config.maxConnections = 2;
  Start(config);
  SrvToken token;
  const SrvAccount account = AddAccount("hank", token);
  auto a = std::make_unique<RawSession>(server_->sessionPort());
  RawSession b(server_->sessionPort());
  ASSERT_TRUE(WaitFor([&] { return server_->activeConnections() == 2; }));
  RawSession beyond(server_->sessionPort());
  EXPECT_TRUE(beyond.Closed());
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return server_->activeConnections() == 1; }));
  RawSession next(server_->sessionPort());
  EXPECT_EQ(next.Login(account.machineId, token, u"Set"), 0u);
}

// Deadlines: a connection that does not log in in time and a logged-in one that stays silent are
// closed; Stop ends a session in flight, logs it and frees its set.
TEST_F(SrvServerTest, DeadlinesAndStopEndSessions) {
  SrvConfig config = Config(false);
  config.loginDeadlineMs = 300;
  config.idleDeadlineMs = 300;
  Start(config, 200);
  SrvToken token;
  const SrvAccount account = AddAccount("ivy", token);
  {
    RawSession silent(server_->sessionPort());
    EXPECT_TRUE(silent.Closed());
  }
  {
    RawSession idle(server_->sessionPort());
    ASSERT_EQ(idle.Login(account.machineId, token, u"Set"), 0u);
    EXPECT_TRUE(idle.Closed());
  }
  ASSERT_TRUE(WaitFor([&] { return server_->activeConnections() == 0; }));
  EXPECT_NE(log_.All().find("end=\"idle\""), std::string::npos) << log_.All();

  server_->Stop();
  SrvConfig longer = Config(false);
  Start(longer, 200);
  RawSession busy(server_->sessionPort());
  ASSERT_EQ(busy.Login(account.machineId, token, u"Kept"), 0u);
  const uint64_t d = AskRedirector(server_->redirectorPort(), account.machineId);
  ASSERT_EQ(busy.Call(wire::kCheckIn, CheckInPayload(d), 1034), 0u);
  const auto before = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(busy.Closed());
  EXPECT_NE(log_.All().find("end=\"the server is stopping\""), std::string::npos) << log_.All();
  CallContext ctx;
  EXPECT_EQ(server_->store().Acquire(ctx, SetLeaseKey(account.machineId, 1), "other", 1000), 0u);
}

// The redirector: a known account gets a go-ahead to the session server with growing
// descriptors carrying the node id; unknown and disabled machine ids are refused.
TEST_F(SrvServerTest, RedirectorIssuesDescriptors) {
  SrvConfig config = Config(false);
  config.nodeId = 5;
  Start(config);
  SrvToken token;
  const SrvAccount account = AddAccount("jay", token);
  uint32_t status = 1;
  const uint64_t first = AskRedirector(server_->redirectorPort(), account.machineId, &status);
  EXPECT_EQ(status, 0u);
  const uint64_t second = AskRedirector(server_->redirectorPort(), 0, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(first & 7, 5u);
  EXPECT_EQ(second, first + 8);  // the clock stood still
  (void)AskRedirector(server_->redirectorPort(), 4242, &status);
  EXPECT_EQ(status, kSrvLoginRefused);
  CallContext ctx;
  ASSERT_EQ(server_->accounts().SetDisabled(ctx, "jay", true), 0u);
  (void)AskRedirector(server_->redirectorPort(), account.machineId, &status);
  EXPECT_EQ(status, kSrvAccountDisabled);
}

}  // namespace
}  // namespace bueng
