// TLS over the transport in both roles on loopback, with certificates made at run time: round
// trips, the certificate checks as a table, the protocol floor, the handshake's deadline, and the
// receive failures that the session tells apart, plain and with TLS.
#include "comm/CmTls.h"

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/EngineCodes.h"
#include "comm/CmWSock.h"
#include "comm/LoopbackPeer.h"
#include "support/TestCa.h"

namespace bueng {
namespace {

using test::CertFiles;
using test::CertShape;
using test::FlagProgress;
using test::LoopbackPeer;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a server-role context from a certificate and key file. A failure is recorded as a test
// failure, but the function still returns whatever c holds.
std::unique_ptr<CmTlsContext> ServerContext(const CertFiles& files) {
  CallContext ctx;
  std::unique_ptr<CmTlsContext> c;
  EXPECT_EQ(CmTlsContext::CreateServer(ctx, files.cert, files.key, c), 0u);
  return c;
}

// Each test gets its own test authority and a client context created in SetUp; Options points the
// client transport at both.
class TlsTest : public test::SessionLogTest {
 protected:
  void SetUp() override {
    SessionLogTest::SetUp();
    CallContext ctx;
    ASSERT_EQ(CmTlsContext::CreateClient(ctx, client_), 0u);
  }
  // TLS is switched on and the only trusted issuer is ca_'s certificate file. A non-empty domain
  // becomes the service domain, which the table below shows lets a certificate named inside that
  // domain pass even when it does not match the host dialled.
  CmWSockOptions Options(const std::string& domain = "") const {
    CmWSockOptions o;
    o.tls = true;
    o.tlsContext = client_.get();
    o.caFile = ca_.caFile();
    o.serviceDomain = domain;
    return o;
  }
  test::TestCa ca_;
  std::unique_ptr<CmTlsContext> client_;
};

class TlsRoundTrip : public TlsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsRoundTrip, BothRolesCarryTheBytes) {
  const std::string host = GetParam();
  // The listener needs an address, so "localhost" is served on 127.0.0.1. The client still dials
  // the name, so the host-name check sees "localhost".
  const std::string listenOn = host == "localhost" ? "127.0.0.1" : host;
  // Hosts without the address, such as a machine with no IPv6 loopback, skip this test instead of
  // failing it.
  if (!test::CanListenOn(listenOn)) GTEST_SKIP() << "no " << listenOn << " on this machine";
  auto server = ServerContext(ca_.Server());
  // One mebibyte is sent with a pattern that repeats every 253 bytes, so bytes delivered out of
  // place or at a shifted offset would not compare equal.
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
  // The peer echoes exactly data.size() bytes back, then expects the client's close as the end of
  // the session.
  LoopbackPeer peer(listenOn, server.get(), [&](CmWSock& s) {
    CallContext c;
    EXPECT_TRUE(s.secure());
    std::vector<uint8_t> in(data.size());
    EXPECT_EQ(s.Receive(c, 10000, in.data(), in.size(), nullptr), 0u);
    EXPECT_EQ(s.Send(c, 10000, in.data(), in.size()), 0u);
    uint8_t more = 0;
    // The client's orderly close ends the session.
    EXPECT_EQ(s.Receive(c, 10000, &more, 1, nullptr), code::kConnectionClosed);
    EXPECT_EQ(s.Close(c), 0u);
  });
  FlagProgress progress;
  CmWSock client(progress, Options());
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, host, peer.port()), 0u);
  EXPECT_TRUE(client.secure());
  EXPECT_EQ(client.Send(ctx, 10000, data.data(), data.size()), 0u);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(client.Receive(ctx, 10000, back.data(), back.size(), nullptr), 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(client.Close(ctx), 0u);
  // Join waits for the peer thread, so its expectations and acceptCode are final before they are
  // checked.
  peer.Join();
  EXPECT_EQ(peer.acceptCode, 0u);
  const std::string log = SessionLog();
  // A trusted, matching certificate must leave neither an unprotected-session line nor any warning
  // in the log.
  EXPECT_THAT(log, Not(HasSubstr("not protected")));
  EXPECT_THAT(log, Not(HasSubstr("warning")));
}

INSTANTIATE_TEST_SUITE_P(Hosts, TlsRoundTrip, ::testing::Values("localhost", "127.0.0.1", "::1"));

// Each case starts a fresh server with one certificate and connects a fresh client to it.
TEST_F(TlsTest, CertificateChecks) {
  test::TestCa otherCa;
  CertShape expired;
  expired.notBeforeDays = -10;
  expired.notAfterDays = -1;
  CertShape expiredSelfSigned = expired;
  expiredSelfSigned.selfSigned = true;
  CertShape selfSigned;
  selfSigned.selfSigned = true;
  CertShape wrongName;
  wrongName.commonName = "wrong.invalid";
  wrongName.altNames = {"DNS:wrong.invalid"};
  auto named = [](const std::string& dns) {
    CertShape s;
    s.commonName = dns;
    s.altNames = {"DNS:" + dns};
    return s;
  };
  CertShape commonNameOnly;
  commonNameOnly.commonName = "vault.example.test";
  commonNameOnly.altNames = {};

  // code is the expected result of Connect. The cases show that an expired but otherwise trusted
  // certificate only logs a warning, while the same expiry on an untrusted chain is rejected. A
  // domain suffix must match at its dot ("evilexample.test" fails), and the domain never excuses
  // an untrusted chain.
  struct Case {
    const char* name;
    CertFiles cert;
    const char* host;
    const char* domain;
    uint32_t code;
    const char* logged;  // a line the log must hold, or null
  } cases[] = {
      {"trusted", ca_.Server(), "localhost", "", 0, nullptr},
      {"trusted by address", ca_.Server(), "127.0.0.1", "", 0, nullptr},
      {"self-signed", ca_.Make("self", selfSigned), "localhost", "", code::kCertificateRejected,
       "self-signed certificate. "},
      {"other authority", otherCa.Server(), "localhost", "", code::kCertificateRejected,
       "unable to get local issuer certificate. "},
      {"wrong name", ca_.Make("wrong", wrongName), "localhost", "", code::kCertificateRejected,
       "Server certificate host name is incorrect."},
      {"name for another address", ca_.Server(), "127.0.0.2", "", code::kCertificateRejected,
       "Server certificate host name is incorrect."},
      {"expired", ca_.Make("expired", expired), "localhost", "", 0,
       "SSL certificate warning: certificate has expired. "},
      {"expired and untrusted", ca_.Make("expired-self", expiredSelfSigned), "localhost", "",
       code::kCertificateRejected, nullptr},
      {"in the service domain", ca_.Make("in", named("backup.example.test")), "127.0.0.1",
       ".example.test", 0, nullptr},
      {"the bare domain", ca_.Make("bare", named("example.test")), "127.0.0.1", ".example.test", 0,
       nullptr},
      {"common name in the domain", ca_.Make("cn", commonNameOnly), "127.0.0.1", ".example.test", 0,
       nullptr},
      {"ends with the domain without its dot", ca_.Make("evil", named("evilexample.test")),
       "127.0.0.1", ".example.test", code::kCertificateRejected,
       "Server certificate host name is incorrect."},
      {"shorter than the domain", ca_.Make("short", named("test")), "127.0.0.1", ".example.test",
       code::kCertificateRejected, "Server certificate host name is incorrect."},
      {"domain does not excuse an untrusted chain", otherCa.Make("o", named("a.example.test")),
       "127.0.0.1", ".example.test", code::kCertificateRejected, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.host) == "127.0.0.2" && !test::CanListenOn("127.0.0.2")) continue;
    auto server = ServerContext(c.cert);
    LoopbackPeer peer(std::string(c.host) == "127.0.0.2" ? "127.0.0.2" : "127.0.0.1", server.get(),
                      nullptr);
    FlagProgress progress;
    CmWSock client(progress, Options(c.domain));
    CallContext ctx;
    EXPECT_EQ(client.Connect(ctx, c.host, peer.port()), c.code);
    EXPECT_EQ(client.connected(), c.code == 0);
    if (c.code != 0) {
      // A failed connect must be attributed to the transport module in the call context.
      EXPECT_STREQ(ctx.module(), "CmWSock");
    }
    if (c.logged != nullptr) {
      EXPECT_THAT(SessionLog(), HasSubstr(c.logged));
    }
    // Only a connected client is closed; a failed Connect leaves nothing to close.
    if (c.code == 0) {
      EXPECT_EQ(client.Close(ctx), 0u);
    }
  }
}

// Security level 0 lets the server offer TLS 1.1 at all, and the min and max pins make it offer
// nothing else. The client must refuse, and that refusal surfaces as kCertificateRejected with a
// log line about the missing TLS 1.2.
TEST_F(TlsTest, PeerThatSpeaksOnlyOldProtocolsIsRefused) {
  auto server = ServerContext(ca_.Server());
  SSL_CTX_set_security_level(server->native(), 0);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(server->native(), TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(server->native(), TLS1_1_VERSION), 1);
  LoopbackPeer peer("127.0.0.1", server.get(), nullptr);
  FlagProgress progress;
  CmWSock client(progress, Options());
  CallContext ctx;
  EXPECT_EQ(client.Connect(ctx, "localhost", peer.port()), code::kCertificateRejected);
  peer.Join();
  // The peer's accept fails as well, since no handshake completes on either side.
  EXPECT_NE(peer.acceptCode, 0u);
  EXPECT_THAT(SessionLog(), HasSubstr("no TLS version of 1.2 or newer"));
}

TEST_F(TlsTest, SilentPeerRunsIntoTheHandshakeDeadline) {
  std::atomic<bool> done{false};
  // The peer has no TLS context and its handler only waits, so the client's handshake gets no
  // answer until its 300 ms deadline turns it into kConnectionTimedOut.
  LoopbackPeer peer("127.0.0.1", nullptr, [&](CmWSock&) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  FlagProgress progress;
  CmWSockOptions options = Options();
  options.handshakeTimeoutMs = 300;
  CmWSock client(progress, options);
  CallContext ctx;
  EXPECT_EQ(client.Connect(ctx, "localhost", peer.port()), code::kConnectionTimedOut);
  // Set after Connect returns, this releases the waiting peer handler so its thread can finish.
  done = true;
}

TEST_F(TlsTest, ServerWithoutUsableKeyIsRefused) {
  const CertFiles good = ca_.Server();
  const CertFiles other = ca_.Make("other", CertShape{});
  CallContext ctx;
  std::unique_ptr<CmTlsContext> c;
  // A key that does not belong to the certificate, and a certificate file that does not exist, are
  // both refused as invalid arguments, and c is still null afterwards.
  EXPECT_EQ(CmTlsContext::CreateServer(ctx, good.cert, other.key, c), code::kInvalidArgument);
  EXPECT_EQ(CmTlsContext::CreateServer(ctx, tmp_ / "missing.pem", good.key, c),
            code::kInvalidArgument);
  EXPECT_EQ(c, nullptr);
}

// The two failures of a short receive that the session tells apart: 10 of 24 bytes and then
// silence is a time-out, 10 bytes and then the peer's close is a closed connection.
class ShortReceive : public TlsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShortReceive, TimeOutOrClosed) {
  const bool tls = GetParam();
  // A null context makes the peer speak plain TCP, so one test body covers both transports.
  auto server = tls ? ServerContext(ca_.Server()) : nullptr;
  for (const bool peerCloses : {false, true}) {
    SCOPED_TRACE(peerCloses ? "peer closes" : "peer goes silent");
    std::atomic<bool> done{false};
    LoopbackPeer peer("127.0.0.1", server.get(), [&](CmWSock& s) {
      CallContext c;
      const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      EXPECT_EQ(s.Send(c, 1000, ten, sizeof(ten)), 0u);
      if (peerCloses) {
        EXPECT_EQ(s.Close(c), 0u);
        return;
      }
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    FlagProgress progress;
    CmWSock client(progress, tls ? Options() : CmWSockOptions{});
    CallContext ctx;
    ASSERT_EQ(client.Connect(ctx, "localhost", peer.port()), 0u);
    uint8_t in[24];
    size_t got = 0;
    // The client asks for 24 bytes with a 500 ms limit. In both outcomes got must report the 10
    // bytes that did arrive before the failure.
    EXPECT_EQ(client.Receive(ctx, 500, in, sizeof(in), &got),
              peerCloses ? code::kConnectionClosed : code::kConnectionTimedOut);
    EXPECT_EQ(got, 10u);
    EXPECT_STREQ(ctx.module(), "CmWSock");
    // Releases the silent peer, so the next pass starts without a lingering handler.
    done = true;
  }
}

// Names the two instances "Plain" and "Tls" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ShortReceive, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace bueng
