// The client's server session against scripted peers on loopback: login over plain and TLS
// connections, the redirector's answers, the retry loop and its waits, reconnections, resumed
// uploads and downloads, server jobs and the session's end.
#include "session/CmMain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "comm/AccountRecords.h"
#include "comm/JobRecords.h"
#include "comm/KeyAgreement.h"
#include "comm/LoopbackPeer.h"
#include "comm/TransferRecords.h"
#include "platform/HostInfo.h"
#include "platform/Utf.h"
#include "session/TransportState.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/MappedDrive.h"
#include "support/ScriptedServer.h"
#include "support/TestCa.h"

namespace bueng {
namespace {

using test::AnswerDownload;
using test::AnswerUpload;
using test::ScriptedRedirector;
using test::ScriptedSessionServer;
using test::ServerTurn;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// The events the session reports, with the wait and failure of each.
class RecordingProgress : public test::FlagProgress {
 public:
  struct Event {
    CommEvent event;
    uint32_t waitSeconds;
    uint32_t failure;
  };
  int Report(CommEvent event, const EventData& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({event, data.waitSeconds, data.failure ? data.failure->GetCode() : 0});
    return 0;
  }
  std::vector<Event> Waits() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.event == CommEvent::kWaitingToRetry) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<Event> events;
};

// TLS for both ends from one throw-away authority.
struct TlsEnds {
  test::TestCa ca;
  std::unique_ptr<CmTlsContext> server;
  TlsEnds() {
    CallContext ctx;
    const test::CertFiles files = ca.Server();
    EXPECT_EQ(CmTlsContext::CreateServer(ctx, files.cert, files.key, server), 0u);
  }
};
const TlsEnds& Tls() {
  static const TlsEnds ends;
  return ends;
}

// A cryptographic source that fails on one thread (the session's) and serves every other (the
// peers') from the library's own generator.
std::atomic<std::thread::id> g_failingThread{};
int FailingOnOneThread(unsigned char* buf, int num) {
  if (std::this_thread::get_id() == g_failingThread.load()) return 0;
  return EVP_RAND_generate(RAND_get0_public(nullptr), buf, static_cast<size_t>(num), 0, 0, nullptr,
                           0);
}
class FailingRandomSource {
 public:
  FailingRandomSource() {
    g_failingThread = std::this_thread::get_id();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    method_.bytes = FailingOnOneThread;
    method_.pseudorand = FailingOnOneThread;
    RAND_set_rand_method(&method_);
  }
  ~FailingRandomSource() {
    RAND_set_rand_method(nullptr);
#pragma GCC diagnostic pop
    g_failingThread = std::thread::id{};
  }

 private:
  RAND_METHOD method_{};
};

// A go-ahead redirector to `server`.
ScriptedRedirector::Script ToServer(const ScriptedSessionServer& server, uint32_t wait = 0) {
  return [&server, wait](size_t, const RedirectorRequest& r) {
    return ScriptedRedirector::GoAhead(r, server.port(), wait);
  };
}

// A port nobody listens on.
uint16_t ClosedPort() {
  CallContext ctx;
  CmListener l;
  EXPECT_EQ(l.Listen(ctx, "127.0.0.1", 0), 0u);
  const uint16_t port = l.port();
  l.Close();
  return port;
}

class CmMainTest : public test::SessionLogTest {
 protected:
  void SetUp() override {
    SessionLogTest::SetUp();
    Fresh();
  }
  void TearDown() override {
    Fresh();
    SessionLogTest::TearDown();
  }
  // Back to the defaults between the cases of one test: no session, no TLS, plain settings.
  void Fresh() {
    session_.reset();
    options::ResetOptions();
    RegClearAll();
    DisableTls();
    unsetenv("BUENG_CA_FILE");
    waits_.clear();
    lines_.clear();
    progress_.events.clear();
    progress_.cancel = false;
    holder_ = ConnectionSettingsHolder{};
    ConnectionSettings& s = holder_.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    std::u16string(u"N:\\").copy(s.baseDirectory, 3);
    s.machineId = 4242;
    std::fill(std::begin(s.accessToken), std::end(s.accessToken), 0x5A);
  }

  void UseTokenLogin() {
    ConnectionSettings& s = holder_.settings;
    s.tokenType = 1;
    std::fill(std::begin(s.authToken), std::end(s.authToken), 0x11);
    std::u16string(u"VND1").copy(s.vendorId, 4);
  }
  void UseTls() {
    CallContext ctx;
    ASSERT_EQ(EnableTls(ctx), 0u);
    setenv("BUENG_CA_FILE", Tls().ca.caFile().c_str(), 1);
  }

  // A session whose waits are recorded, not slept (unless `realWaits`).
  CmMain& Make(uint16_t redirPort, bool realWaits = false) {
    holder_.settings.redirPort = redirPort;
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.identity = u"IDENT-0123456789";  // cut to 12 bytes
    setup.clientName = u"workstation";
    setup.settings = &holder_;
    setup.messages = [this](const CallContext*, std::u16string_view text) {
      lines_.push_back(Utf16ToUtf8(text));
    };
    CallContext ctx;
    EXPECT_EQ(CmMain::Create(ctx, std::move(setup), session_), 0u);
    if (!realWaits)
      session_->SetWait([this](TransferProgress& p, uint32_t ms) {
        waits_.push_back(ms);
        return p.CheckCancel();
      });
    return *session_;
  }
  uint32_t Open(CmMain& s, CallContext& ctx) { return s.Open(ctx, 2, 3, 0x10); }

  ConnectionSettingsHolder holder_;
  RecordingProgress progress_;
  std::unique_ptr<CmMain> session_;
  std::vector<uint32_t> waits_;
  std::vector<std::string> lines_;
  // Guards what a peer's thread records for the test to read.
  std::mutex peerData_;
};

// A full login: the redirector's request in its short or long form, the key agreement and the
// login as the server decodes them, a token login adopting the machine id it is given, and the
// token withheld from the redirector on a plain connection.
TEST_F(CmMainTest, LoginRecordsAsThePeersSeeThem) {
  struct Case {
    bool tls;
    bool token;
  } cases[] = {{false, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tls " << c.tls << " token " << c.token);
    Fresh();
    if (c.token) UseTokenLogin();
    if (c.tls) UseTls();
    const size_t logBefore = SessionLog().size();
    const CmTlsContext* tls = c.tls ? Tls().server.get() : nullptr;
    ScriptedSessionServer server({.assignedMachineId = 777}, tls);
    ScriptedRedirector redirector(ToServer(server), tls);
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u) << ctx.GetCode();
    EXPECT_EQ(s.state(), 4u);
    EXPECT_EQ(s.secure(), c.tls);
    EXPECT_EQ(s.setDescriptor(), 0x01D9000012345678u);

    ASSERT_EQ(redirector.requests().size(), 1u);
    const RedirectorRequest rq = redirector.requests()[0];
    EXPECT_EQ(redirector.lengths()[0], c.token ? 451u : 183u);
    EXPECT_EQ(rq.requestNumber, 1u);
    EXPECT_EQ(rq.sessionType, 2u);
    EXPECT_EQ(rq.sessionKind, 3u);
    EXPECT_EQ(rq.sessionFlags, 0x10u);
    EXPECT_EQ(rq.machineId, 4242u);
    EXPECT_EQ(rq.identity, "IDENT-012345");
    EXPECT_EQ(rq.osPlatform, 2u);
    EXPECT_EQ(rq.redirectorFailures + rq.serverFailures + rq.lastError, 0u);
    EXPECT_EQ(rq.tokenType, c.token ? 1u : 0u);
    const bool tokenSent = c.token && c.tls;
    EXPECT_EQ(rq.authToken[0], tokenSent ? 0x11 : 0);
    EXPECT_EQ(rq.authToken[255], tokenSent ? 0x11 : 0);
    EXPECT_EQ(rq.vendorId, tokenSent ? "VND1" : "");

    ASSERT_EQ(server.keyRequests().size(), 1u);
    EXPECT_EQ(server.keyRequests()[0].connectionType, 2u);
    EXPECT_EQ(server.keyRequests()[0].sessionType, 2u);
    EXPECT_EQ(server.keyRequests()[0].sessionKind, 3u);
    ASSERT_EQ(server.logins().size(), 1u);
    const LoginRequest login = server.logins()[0];
    EXPECT_EQ(server.loginLengths()[0], c.token ? 459u : 87u);
    EXPECT_EQ(login.machineId, 4242u);
    EXPECT_EQ(login.accessToken[0], c.token ? 0xFF : 0x5A);
    EXPECT_EQ(login.identity, "IDENT-012345");
    EXPECT_EQ(login.osFamily, 4u);
    EXPECT_EQ(login.loginCount, 0u);
    EXPECT_EQ(login.clientName, u"workstation");
    EXPECT_EQ(login.authToken[3], c.token ? 0x11 : 0);
    EXPECT_EQ(s.serverMachineId(), c.token ? 777u : 4242u);
    EXPECT_EQ(s.loginCount(), 1u);

    // Without TLS the log says so, and file data is enciphered even when the server allows it.
    EXPECT_EQ(SessionLog().find("not secured", logBefore) != std::string::npos, !c.tls);
    ASSERT_EQ(s.CloseSession(ctx), 0u);
    EXPECT_EQ(s.state(), 0u);
    EXPECT_EQ(server.requestTypes(), std::vector<uint32_t>{wire::kLogout});
    session_.reset();
  }
}

// The first retry waits 3-6 s, each further one twice the last, up to 15 s; the retry limit
// ends the loop after as many attempts.
TEST_F(CmMainTest, UnreachableRedirectorBacksOffUntilTheLimit) {
  options::SetTransferLimit(3);
  CmMain& s = Make(ClosedPort());
  CallContext ctx;
  EXPECT_EQ(Open(s, ctx), code::kRedirectorUnreachable);
  EXPECT_EQ(std::string(ctx.module()), "CmMain");
  ASSERT_EQ(waits_.size(), 3u);
  EXPECT_GE(waits_[0], 3000u);
  EXPECT_LE(waits_[0], 6000u);
  EXPECT_EQ(waits_[1], 2 * waits_[0]);
  EXPECT_EQ(waits_[2], std::min(2 * waits_[1], 15000u));
  EXPECT_GE(waits_[2], 12000u);
  const auto events = progress_.Waits();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].waitSeconds, waits_[i] / 1000);
    EXPECT_EQ(events[i].failure, code::kRedirectorUnreachable);
  }
  EXPECT_EQ(s.state(), 0u);
}

// A reply the client cannot trust is a failed redirector exchange.
TEST_F(CmMainTest, MalformedRedirectorRepliesAreRefused) {
  using Mutate = std::function<std::vector<uint8_t>(const RedirectorRequest&)>;
  const Mutate cases[] = {
      [](const RedirectorRequest& r) {  // digest
        auto b = ScriptedRedirector::GoAhead(r, 1000);
        b[wire::redirector_reply::kDigestAt] ^= 1;
        return b;
      },
      [](const RedirectorRequest& r) {  // request number
        RedirectorRequest other = r;
        ++other.requestNumber;
        return ScriptedRedirector::GoAhead(other, 1000);
      },
      [](const RedirectorRequest& r) {  // host without its zero byte
        auto b = ScriptedRedirector::GoAhead(r, 1000);
        std::fill_n(b.begin() + wire::redirector_reply::kHostAt, wire::redirector_reply::kHostBytes,
                    'a');
        const Md5Digest d = Md5Of(b.data(), wire::redirector_reply::kDigestAt);
        std::copy(d.begin(), d.end(), b.begin() + wire::redirector_reply::kDigestAt);
        return b;
      },
      [](const RedirectorRequest& r) { return ScriptedRedirector::GoAhead(r, 0); },  // port 0
  };
  for (const Mutate& mutate : cases) {
    Fresh();
    options::SetTransferLimit(1);
    ScriptedRedirector redirector([&](size_t, const RedirectorRequest& r) { return mutate(r); });
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    EXPECT_EQ(Open(s, ctx), code::kRedirectorBadReply);
    EXPECT_EQ(redirector.requests().size(), 1u);
    session_.reset();
  }
}

// A refusal from the redirector is logged with its token and its text made printable, and
// retried; a refusal the server means for good is not.
TEST_F(CmMainTest, RedirectorRefusals) {
  struct Case {
    uint32_t status;
    bool retried;
  } cases[] = {{0x20000999, true}, {0x200007DE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fresh();
    ScriptedSessionServer server({});
    ScriptedRedirector redirector([&](size_t n, const RedirectorRequest& r) {
      if (n > 0) return ScriptedRedirector::GoAhead(r, server.port());
      RedirectorReply refusal;
      refusal.status = c.status;
      refusal.message = "busy\r\n[forged] line";
      refusal.redirectorToken = 77;
      return ScriptedRedirector::Encode(r, refusal);
    });
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    const uint32_t rc = Open(s, ctx);
    EXPECT_THAT(lines_, ::testing::Contains("Redir token = 77."));
    const std::string log = SessionLog();
    EXPECT_THAT(log, HasSubstr("busy??[forged] line"));
    EXPECT_THAT(log, Not(HasSubstr("\n[forged]")));
    if (c.retried) {
      EXPECT_EQ(rc, 0u);
      ASSERT_EQ(redirector.requests().size(), 2u);
      EXPECT_EQ(redirector.requests()[1].redirectorFailures, 1u);
      EXPECT_EQ(redirector.requests()[1].requestNumber, 2u);
      EXPECT_EQ(waits_.size(), 1u);
    } else {
      EXPECT_EQ(rc, c.status);
      EXPECT_EQ(ctx.kind(), CallContext::kLiteral);
      EXPECT_EQ(redirector.requests().size(), 1u);
      EXPECT_TRUE(waits_.empty());
    }
    session_.reset();
  }
}

// A long wait asked by the redirector is reported, waited without the connection, and then the
// server is reached; an absurd one is cut to an hour and the cut logged.
TEST_F(CmMainTest, RedirectorWaits) {
  struct Case {
    uint32_t seconds;
    uint32_t waitedMs;
  } cases[] = {{90, 90000}, {0xFFFFFFFF, 3600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Fresh();
    ScriptedSessionServer server({});
    ScriptedRedirector redirector(ToServer(server, c.seconds));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u);
    EXPECT_EQ(waits_, std::vector<uint32_t>{c.waitedMs});
    // Event 9 with the notice and the seconds, then the connection goes before the wait.
    const auto& ev = progress_.events;
    auto notice = std::find_if(ev.begin(), ev.end(),
                               [](const auto& e) { return e.event == CommEvent::kWaitingToRetry; });
    ASSERT_NE(notice, ev.end());
    EXPECT_EQ(notice->waitSeconds, c.waitedMs / 1000);
    EXPECT_EQ(notice->failure, code::kKeyAgreementBroken);
    EXPECT_TRUE(std::any_of(notice, ev.end(),
                            [](const auto& e) { return e.event == CommEvent::kDisconnected; }));
    EXPECT_EQ(server.logins().size(), 1u);
    EXPECT_EQ(SessionLog().find("waiting 3600 s") != std::string::npos, c.seconds > 3600);
    session_.reset();
  }
}

// Numbers that would give a known or weak key are refused at once, without a retry even with no
// retry limit.
TEST_F(CmMainTest, HostileKeyRepliesAreRefusedWithoutRetry) {
  GroupNumber p{};
  for (size_t i = 0; i < p.size(); ++i) {
    p[i] = static_cast<uint8_t>(std::stoi(std::string(kGroupPrimeHex + 2 * i, 2), nullptr, 16));
  }
  GroupNumber pMinus1 = p;
  pMinus1.back() -= 1;
  GroupNumber one{};
  one.back() = 1;
  GroupNumber allOnes;  // 2^1024 - 1, divisible by 3
  allOnes.fill(0xFF);
  GroupNumber small{};  // 512 bits
  std::copy(p.begin() + 64, p.end(), small.begin() + 64);
  small[64] |= 0x80;
  struct Case {
    const char* name;
    std::function<void(KeyReply&)> change;
  } cases[] = {
      {"y 0", [](KeyReply& r) { r.serverPublic.fill(0); }},
      {"y 1", [&](KeyReply& r) { r.serverPublic = one; }},
      {"y p-1", [&](KeyReply& r) { r.serverPublic = pMinus1; }},
      {"even p", [&](KeyReply& r) { r.prime = pMinus1; }},
      {"composite p", [&](KeyReply& r) { r.prime = allOnes; }},
      {"512-bit p", [&](KeyReply& r) { r.prime = small; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ScriptedSessionServer server({.keyReply = [&](size_t, KeyReply& r) { c.change(r); }});
    ScriptedRedirector redirector(ToServer(server));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    EXPECT_EQ(Open(s, ctx), code::kCertificateRejected);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(server.logins().empty());
    EXPECT_TRUE(waits_.empty());
    session_.reset();
  }
}

// Without random bits there is no login: nothing is sent in their place and nothing retried.
TEST_F(CmMainTest, FailingRandomSourceFailsTheLogin) {
  ScriptedSessionServer server({});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  {
    FailingRandomSource failing;
    EXPECT_EQ(Open(s, ctx), code::kKeyAgreementBroken);
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(server.logins().empty());
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(s.state(), 0u);
}

// A host that does not allow the connection is asked before anything is sent.
TEST_F(CmMainTest, HostPermissionIsAskedFirst) {
  ScriptedRedirector redirector(
      [](size_t, const RedirectorRequest& r) { return ScriptedRedirector::GoAhead(r, 1); });
  holder_.settings.redirPort = redirector.port();
  std::vector<uint32_t> asked;
  CmMainSetup setup;
  setup.progress = &progress_;
  setup.settings = &holder_;
  setup.permission = [&](uint32_t type) {
    asked.push_back(type);
    return 0;
  };
  CallContext ctx;
  ASSERT_EQ(CmMain::Create(ctx, std::move(setup), session_), 0u);
  EXPECT_EQ(Open(*session_, ctx), code::kPermissionRefused);
  EXPECT_EQ(asked, std::vector<uint32_t>{2});
  EXPECT_TRUE(redirector.requests().empty());
}

// A login the server refuses for good ends the attempt; the next connection is asked after a
// failed one with the failure counted in the redirector request.
TEST_F(CmMainTest, RefusedLoginsAndTheirCounters) {
  ScriptedSessionServer server({.loginStatus = [](size_t connection, const LoginRequest&) {
    return connection == 0 ? 0x20000999u : 0u;
  }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  ASSERT_EQ(redirector.requests().size(), 2u);
  EXPECT_EQ(redirector.requests()[1].serverFailures, 1u);
  EXPECT_EQ(redirector.requests()[1].lastError, 0x20000999u);
  EXPECT_EQ(server.keyRequests()[1].serverFailures, 1u);
  session_.reset();
  waits_.clear();

  ScriptedSessionServer refusing(
      {.loginStatus = [](size_t, const LoginRequest&) { return 0x200007DEu; }});
  ScriptedRedirector redirector2(ToServer(refusing));
  CmMain& s2 = Make(redirector2.port());
  CallContext ctx2;
  EXPECT_EQ(Open(s2, ctx2), 0x200007DEu);
  EXPECT_EQ(refusing.connections(), 1u);
  EXPECT_TRUE(waits_.empty());
}

// Each lost connection costs one of the session's ten reconnections; the eleventh loss is
// returned as it is.
TEST_F(CmMainTest, ElevenLostConnectionsEndTheRetries) {
  ScriptedSessionServer server({.request = [](ServerTurn&) { return false; }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  std::array<uint8_t, 36> quota{};
  std::array<uint8_t, 40> reply{};
  const CommRequest request{wire::kAccountQuota, quota.data(), 36, reply.data(), 40};
  EXPECT_EQ(s.ExchangeWithRetry(ctx, request), code::kConnectionClosed);
  EXPECT_EQ(s.reconnectCount(), 11u);
  EXPECT_EQ(server.connections(), 11u);
  EXPECT_EQ(server.requestTypes().size(), 11u);
  EXPECT_EQ(redirector.requests().size(), 11u);
  EXPECT_EQ(s.loginCount(), 11u);
}

// A chunk cut after the server stored 100000 bytes goes on from there once the server says so;
// the server gets every byte once, enciphered on a plain connection although it allowed clear.
TEST_F(CmMainTest, UploadResumesAtTheServersPosition) {
  test::MappedDrive drive(u'U');
  const auto data = Bytes(300000, 1);
  drive.dir().write("chunk.bin", std::string(data.begin(), data.end()));
  std::vector<uint8_t> stored;
  std::vector<uint32_t> flags;
  ScriptedSessionServer server({.keyReply = [](size_t, KeyReply& r) { r.plainDataAllowed = true; },
                                .request =
                                    [&](ServerTurn& t) {
                                      std::lock_guard<std::mutex> lock(peerData_);
                                      CallContext c;
                                      UploadChunkRequest rq;
                                      EXPECT_EQ(DecodeUploadChunkRequest(c, t.request.payload, rq),
                                                0u);
                                      flags.push_back(rq.flags);
                                      EXPECT_EQ(rq.chunkNumber, 3u);
                                      if (t.connection == 0)
                                        return AnswerUpload(t, 0, stored, 100000);
                                      return AnswerUpload(t, stored.size(), stored);
                                    }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  ASSERT_EQ(
      s.UploadSection(ctx, 1, s.setDescriptor(), 3, drive("chunk.bin"), 0, data.size(), false), 0u)
      << std::hex << ctx.GetCode();
  std::lock_guard<std::mutex> lock(peerData_);
  EXPECT_EQ(flags,
            (std::vector<uint32_t>{kTransferEnciphered, kTransferEnciphered | kTransferResumed}));
  EXPECT_EQ(stored, data);
  EXPECT_EQ(s.reconnectCount(), 1u);
}

// A server position beyond the transfer, or a confirmation short of what was sent, is a server
// that lost bytes: refused, and not retried.
TEST_F(CmMainTest, UploadPositionsOutsideTheTransferAreRefused) {
  test::MappedDrive drive(u'U');
  const auto data = Bytes(50000, 2);
  drive.dir().write("chunk.bin", std::string(data.begin(), data.end()));
  struct Case {
    const char* name;
    std::function<bool(ServerTurn&, std::vector<uint8_t>&)> answer;
    size_t connections;
  } cases[] = {
      {"position beyond the count",
       [&](ServerTurn& t, std::vector<uint8_t>& stored) {
         if (t.connection == 0) return AnswerUpload(t, 0, stored, 1000);
         return AnswerUpload(t, data.size() + 1, stored);
       },
       2},
      {"short confirmation",
       [](ServerTurn& t, std::vector<uint8_t>& stored) {
         return AnswerUpload(t, 0, stored, UINT64_MAX, 8);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<uint8_t> stored;
    ScriptedSessionServer server({.request = [&](ServerTurn& t) {
      std::lock_guard<std::mutex> lock(peerData_);
      return c.answer(t, stored);
    }});
    ScriptedRedirector redirector(ToServer(server));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u);
    EXPECT_EQ(s.UploadSection(ctx, 1, 5, 1, drive("chunk.bin"), 0, data.size(), true),
              code::kFrameBadLength);
    EXPECT_EQ(server.connections(), c.connections);
    session_.reset();
  }
}

// A 1 MiB download cut at 400000 bytes goes on from the partial file's end and ends whole; a
// partial file that shrank below the transfer's start begins again from that start.
TEST_F(CmMainTest, DownloadsResumeByAppending) {
  test::MappedDrive drive(u'U');
  const auto file = Bytes(1 << 20, 3);
  std::vector<uint64_t> offsets;
  ScriptedSessionServer server({.request = [&](ServerTurn& t) {
    CallContext c;
    DownloadFileRequest rq;
    EXPECT_EQ(DecodeDownloadFileRequest(c, t.request.payload, rq), 0u);
    std::lock_guard<std::mutex> lock(peerData_);
    offsets.push_back(rq.offset);
    if (t.connection == 0) return AnswerDownload(t, file, 400000);
    return AnswerDownload(t, file);
  }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  ASSERT_EQ(s.DownloadWholeFile(ctx, drive("cat.vdb"), "cat.vdb", false, false), 0u)
      << std::hex << ctx.GetCode();
  EXPECT_EQ(drive.dir().read("cat.vdb"), std::string(file.begin(), file.end()));
  {
    std::lock_guard<std::mutex> lock(peerData_);
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_GT(offsets[1], 300000u);  // the whole blocks received before the cut
    EXPECT_LE(offsets[1], 400000u);
    offsets.clear();
  }
  session_.reset();

  // Continuing a 16384-byte target: the first attempt is cut, and its partial file then shrinks
  // to 100 bytes; the second attempt asks from the target's end again.
  drive.dir().write("t.bin", std::string(file.begin(), file.begin() + 16384));
  ScriptedSessionServer shrinking({.request = [&](ServerTurn& t) {
    CallContext c;
    DownloadFileRequest rq;
    EXPECT_EQ(DecodeDownloadFileRequest(c, t.request.payload, rq), 0u);
    std::lock_guard<std::mutex> lock(peerData_);
    offsets.push_back(rq.offset);
    if (t.connection > 0) return AnswerDownload(t, file);
    return AnswerDownload(t, file, 16384 + 8192 + 10);
  }});
  // The partial file shrinks while the client asks the redirector again.
  ScriptedRedirector redirector2([&](size_t n, const RedirectorRequest& r) {
    if (n == 1) std::filesystem::resize_file(drive.host("t.bin.part"), 100);
    return ScriptedRedirector::GoAhead(r, shrinking.port());
  });
  CmMain& s2 = Make(redirector2.port());
  ASSERT_EQ(Open(s2, ctx), 0u);
  ASSERT_EQ(s2.ContinueDownload(ctx, drive("t.bin"), "t.bin", false, false), 0u)
      << std::hex << ctx.GetCode();
  {
    std::lock_guard<std::mutex> lock(peerData_);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{16384, 16384}));
  }
  EXPECT_EQ(drive.dir().read("t.bin"), std::string(file.begin(), file.end()));
  EXPECT_THAT(SessionLog(), HasSubstr("starts anew"));
}

// A server job: started, polled while it runs, started again when the server forgot it; a
// validate reply counts only with its done flag, and the polls are limited.
TEST_F(CmMainTest, ServerJobsArePolledToTheirEnd) {
  std::vector<uint32_t> statuses = {0x200008AF, 0x200008AE, 0};
  size_t poll = 0;
  ScriptedSessionServer server({.request = [&](ServerTurn& t) {
    CallContext c;
    if (t.request.type == wire::kUndiffPoll && poll < statuses.size() && statuses[poll++] != 0) {
      return t.io.SendErrorReply(c, statuses[poll - 1], "job") == 0;
    }
    return t.io.SendReply(c, 0, nullptr, 0) == 0;
  }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  std::vector<uint8_t> payload, reply;
  ASSERT_EQ(EncodeUndiffRequest(ctx, UndiffRequest{"1234.VDF"}, payload), 0u);
  ASSERT_EQ(s.RunServerJob(ctx, ServerJob::kUndiff, payload, 0, reply), 0u);
  EXPECT_EQ(server.requestTypes(), (std::vector<uint32_t>{50, 51, 50, 51, 51}));
  EXPECT_THAT(lines_, ::testing::IsSupersetOf({"Undiff RPC Retry.", "Undiff Return Timeout 2"}));

  EXPECT_EQ(CmMain::ValidatePolls(0), 40u);
  EXPECT_EQ(CmMain::ValidatePolls(204800ull * 100), 100u);
}

TEST_F(CmMainTest, ValidateNeedsTheDoneFlagAndItsMark) {
  struct Case {
    uint16_t mark;
    uint32_t code;
    size_t polls;
  } cases[] = {{0xAAAB, 0x200008AE, 40}, {0xAAAC, code::kBadJobRecord, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    Fresh();
    ScriptedSessionServer server({.request = [&](ServerTurn& t) {
      CallContext x;
      std::vector<uint8_t> out;
      if (t.request.type == wire::kValidatePoll) {
        EXPECT_EQ(EncodeValidatePollReply(x, ValidatePollReply{}, out), 0u);
        out[0] = static_cast<uint8_t>(c.mark);
        out[1] = static_cast<uint8_t>(c.mark >> 8);
      }
      return t.io.SendReply(x, 0, out.data(), static_cast<uint32_t>(out.size())) == 0;
    }});
    ScriptedRedirector redirector(ToServer(server));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u);
    std::vector<uint8_t> payload, reply;
    ValidateRequest rq;
    rq.chunk = true;
    rq.chunkByte = 1;
    ASSERT_EQ(EncodeValidateRequest(ctx, rq, payload), 0u);
    EXPECT_EQ(
        s.RunServerJob(ctx, ServerJob::kValidate, payload, CmMain::ValidatePolls(1 << 20), reply),
        c.code);
    const auto types = server.requestTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), wire::kValidatePoll),
              static_cast<long>(c.polls));
    session_.reset();
  }
}

// A prepared download cut by a lost connection goes on where the local bytes end: the next
// request counts only the bytes this transfer received, not those the caller kept when it asked to
// resume, and those kept bytes stay in front. Without resume whatever the target held is replaced.
TEST_F(CmMainTest, PreparedDownloadsResume) {
  test::MappedDrive drive(u'U');
  const auto file = Bytes(600000, 4);
  const auto held = Bytes(5000, 5);
  struct Case {
    const char* name;
    bool resume;
    const char* heldIn;  // the local file that holds `held` before the download
  } cases[] = {
      {"anew over an old target", false, "p.vdb"},
      {"resumed after the target's bytes", true, "p.vdb"},
      {"resumed after a partial file's bytes", true, "p.vdb.part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::filesystem::remove(drive.host("p.vdb"));
    drive.dir().write(c.heldIn, std::string(held.begin(), held.end()));
    std::vector<DownloadPreparedRequest> requests;
    ScriptedSessionServer server({.request = [&](ServerTurn& t) {
      CallContext x;
      DownloadPreparedRequest rq;
      EXPECT_EQ(DecodeDownloadPreparedRequest(x, t.request.payload, rq), 0u);
      {
        std::lock_guard<std::mutex> lock(peerData_);
        requests.push_back(rq);
      }
      return AnswerDownload(t, file, t.connection == 0 ? 250000 : UINT64_MAX);
    }});
    ScriptedRedirector redirector(ToServer(server));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u);
    ASSERT_EQ(s.DownloadPrepared(ctx, 3, 0x01D9000012345678, drive("p.vdb"), c.resume, false), 0u)
        << std::hex << ctx.GetCode();
    std::string expected = c.resume ? std::string(held.begin(), held.end()) : std::string();
    expected.append(file.begin(), file.end());
    const std::string got = drive.dir().read("p.vdb");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(std::filesystem::exists(drive.host("p.vdb.part")));
    std::lock_guard<std::mutex> lock(peerData_);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].setNumber, 3u);
    EXPECT_EQ(requests[0].setDescriptor, 0x01D9000012345678u);
    EXPECT_EQ(requests[0].bytesReceived, 0u);
    EXPECT_GT(requests[1].bytesReceived, 0u);  // the whole blocks received before the cut
    EXPECT_LE(requests[1].bytesReceived, 250000u);
    session_.reset();
  }
}

// The restore-start and file-preparation jobs: start and polls carry the caller's payload, a job
// the server forgot is started again, a poll of a running job is logged with its wait text, and
// the last poll's reply comes back (a restore's packages still to come; a preparation has none).
TEST_F(CmMainTest, RestoreStartAndPrepareFileJobs) {
  CallContext x;
  std::vector<uint8_t> restorePayload, preparePayload, packages;
  ASSERT_EQ(
      EncodeRestoreJobRequest(x, wire::kRestoreStart, RestoreJobRequest{0x1234}, restorePayload),
      0u);
  ASSERT_EQ(EncodePrepareRequest(x, PrepareRequest{0x01D9000012345678, 3}, preparePayload), 0u);
  ASSERT_EQ(EncodeRestorePollReply(x, RestorePollReply{5}, packages), 0u);
  struct Case {
    ServerJob job;
    uint32_t start, poll;
    std::vector<uint8_t> payload, answer;
    const char* retryText;
  } cases[] = {
      {ServerJob::kRestoreStart, wire::kRestoreStart, wire::kRestorePoll, restorePayload, packages,
       "Restore Start RPC Retry."},
      {ServerJob::kPrepareFile,
       wire::kPrepareStart,
       wire::kPreparePoll,
       preparePayload,
       {},
       "Remote File RPC Retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryText);
    Fresh();
    const std::vector<uint32_t> statuses = {0x200008AF, 0x200008AE, 0};
    size_t polls = 0;
    std::vector<std::vector<uint8_t>> payloads;
    ScriptedSessionServer server({.request = [&](ServerTurn& t) {
      CallContext y;
      std::lock_guard<std::mutex> lock(peerData_);
      payloads.push_back(t.request.payload);
      if (t.request.type != c.poll) return t.io.SendReply(y, 0, nullptr, 0) == 0;
      const uint32_t status = statuses[std::min(polls++, statuses.size() - 1)];
      if (status != 0) return t.io.SendErrorReply(y, status, "job") == 0;
      return t.io.SendReply(y, 0, c.answer.data(), static_cast<uint32_t>(c.answer.size())) == 0;
    }});
    ScriptedRedirector redirector(ToServer(server));
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    ASSERT_EQ(Open(s, ctx), 0u);
    std::vector<uint8_t> reply;
    ASSERT_EQ(s.RunServerJob(ctx, c.job, c.payload, 0, reply), 0u) << std::hex << ctx.GetCode();
    EXPECT_EQ(reply, c.answer);
    EXPECT_EQ(server.requestTypes(),
              (std::vector<uint32_t>{c.start, c.poll, c.start, c.poll, c.poll}));
    EXPECT_THAT(lines_, ::testing::IsSupersetOf({c.retryText, "Remote File Return Timeout 2"}));
    std::lock_guard<std::mutex> lock(peerData_);
    EXPECT_EQ(payloads, std::vector<std::vector<uint8_t>>(5, c.payload));
    session_.reset();
  }
}

// The notice of a received message file reaches the server with its origin and name; a name too
// long for its field is refused before anything is sent.
TEST_F(CmMainTest, NoticeOfAReceivedMessage) {
  std::vector<MessageReceivedRequest> notices;
  ScriptedSessionServer server({.request = [&](ServerTurn& t) {
    CallContext x;
    MessageReceivedRequest rq;
    EXPECT_EQ(DecodeMessageReceivedRequest(x, t.request.payload, rq), 0u);
    {
      std::lock_guard<std::mutex> lock(peerData_);
      notices.push_back(rq);
    }
    return t.io.SendReply(x, 0, nullptr, 0) == 0;
  }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  CallContext ctx;
  ASSERT_EQ(Open(s, ctx), 0u);
  ASSERT_EQ(s.PostNotice(ctx, 7, "msg0001.txt"), 0u);
  ASSERT_EQ(s.PostNotice(ctx, 0, std::string(30, 'n')), 0u);
  EXPECT_EQ(s.PostNotice(ctx, 1, std::string(31, 'n')), code::kInvalidArgument);
  EXPECT_EQ(server.requestTypes(),
            (std::vector<uint32_t>{wire::kMessageReceived, wire::kMessageReceived}));
  std::lock_guard<std::mutex> lock(peerData_);
  EXPECT_EQ(notices, (std::vector<MessageReceivedRequest>{{true, "msg0001.txt"},
                                                          {false, std::string(30, 'n')}}));
}

// With "RequireTls" set, a plain connection is refused before anything is sent, and the refusal
// logged; over TLS the session logs in.
TEST_F(CmMainTest, RequireTlsRefusesAPlainConnection) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Fresh();
    options::SetTransferLimit(1);
    ASSERT_TRUE(RegWriteDword(regkey::kConnection, regkey::kRequireTls, 1));
    if (tls) UseTls();
    const size_t logBefore = SessionLog().size();
    const CmTlsContext* peerTls = tls ? Tls().server.get() : nullptr;
    ScriptedSessionServer server({}, peerTls);
    ScriptedRedirector redirector(ToServer(server), peerTls);
    CmMain& s = Make(redirector.port());
    CallContext ctx;
    EXPECT_EQ(Open(s, ctx), tls ? 0u : code::kRedirectorUnreachable);
    EXPECT_EQ(redirector.requests().size(), tls ? 1u : 0u);
    EXPECT_EQ(server.connections(), tls ? 1u : 0u);
    EXPECT_EQ(SessionLog().find("without TLS was refused", logBefore) != std::string::npos, !tls);
    session_.reset();
  }
}

// The session's life: one at a time, requests only when logged in, a logout before the end
// when the server refused the last request.
TEST_F(CmMainTest, LifeOfASession) {
  ScriptedSessionServer server({.request = [](ServerTurn& t) {
    CallContext c;
    if (t.request.type == wire::kAccountQuota) {
      return t.io.SendErrorReply(c, 0x200007E2, "no account") == 0;
    }
    return t.io.SendReply(c, 0, nullptr, 0) == 0;
  }});
  ScriptedRedirector redirector(ToServer(server));
  CmMain& s = Make(redirector.port());
  {
    CallContext ctx;
    std::unique_ptr<CmMain> second;
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.settings = &holder_;
    EXPECT_EQ(CmMain::Create(ctx, setup, second), code::kSecondSession);
    EXPECT_FALSE(second);
  }
  CallContext ctx;
  const CommRequest logout{wire::kLogout, nullptr, 0, nullptr, 0};
  EXPECT_EQ(s.Exchange(ctx, logout, false), code::kSessionNotReady);
  EXPECT_EQ(Utf16ToUtf8(ctx.text(1)), "0");
  ASSERT_EQ(Open(s, ctx), 0u);
  std::array<uint8_t, 36> quota{};
  std::array<uint8_t, 40> reply{};
  const CommRequest request{wire::kAccountQuota, quota.data(), 36, reply.data(), 40};
  EXPECT_EQ(s.ExchangeWithRetry(ctx, request), 0x200007E2u);
  EXPECT_TRUE(s.serverRefused());
  EXPECT_EQ(s.reconnectCount(), 0u);
  session_.reset();
  EXPECT_EQ(server.requestTypes(), (std::vector<uint32_t>{wire::kAccountQuota, wire::kLogout}));

  // The count went back: a new session can be made.
  Make(redirector.port());
  EXPECT_NE(session_, nullptr);
}

// A cancel during a back-off wait (the session's own sliced sleep) ends the attempt at once.
TEST_F(CmMainTest, CancelDuringAWait) {
  CmMain& s = Make(ClosedPort(), true);
  test::CancelLater later(progress_, 300);
  CallContext ctx;
  EXPECT_EQ(Open(s, ctx), code::kCommCancelled);
  EXPECT_EQ(s.state(), 0u);
  EXPECT_EQ(progress_.Waits().size(), 1u);
}

// An emulation name with a drive letter that is no letter is refused before anything starts.
TEST_F(CmMainTest, EmulationDriveMustBeALetter) {
  std::u16string(u"EMULATIONx1").copy(holder_.settings.redirName, 11);
  CmMain& s = Make(0);
  CallContext ctx;
  EXPECT_EQ(Open(s, ctx), code::kRedirectorUnreachable);
  EXPECT_FALSE(s.emulation());
}

}  // namespace
}  // namespace bueng
