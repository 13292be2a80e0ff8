// The account queries against a server on loopback: the credentials of the account are stored and
// used for the login, the usage request carries the set's name, and the replies' values come
// back; a refused login is the query's result.
#include "session/AccountQuery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/CallContext.h"
#include "comm/AccountRecords.h"
#include "settings/BuSettings.h"
#include "settings/EngineOptions.h"
#include "settings/RegistryEmu.h"
#include "settings/RegistryKeys.h"
#include "support/MappedDrive.h"
#include "support/ScriptedServer.h"

namespace bueng {
namespace {

using test::ScriptedRedirector;
using test::ScriptedSessionServer;
using test::ServerTurn;

class AccountQueryTest : public ::testing::Test {
 protected:
  // Each test starts from an empty registry and default options with a transfer limit of 1, and
  // the base directory must exist before SetBaseDirectory accepts it.
  void SetUp() override {
    RegClearAll();
    options::ResetOptions();
    options::SetTransferLimit(1);
    CallContext ctx;
    drive_.dir().mkdir("base");
    ASSERT_EQ(SetBaseDirectory(ctx, drive_("base").c_str()), 0u);
    account_.accountId = u"123";
    account_.setName = u"Main";
    account_.credential = u"00112233445566778899AABBCCDDEEFF";
  }
  void TearDown() override { RegClearAll(); }

  // Points the connection settings at the redirector.
  void UseRedirector(const ScriptedRedirector& r) {
    RegWriteString(regkey::kConnection, regkey::kRedirName, u"127.0.0.1");
    RegWriteDword(regkey::kConnection, regkey::kRedirPort, r.port());
  }

  test::MappedDrive drive_{u'A'};
  AccountCredentials account_;
  // Guards askedName, which the server's thread writes and the test thread reads after the
  // queries.
  std::mutex peerData_;
};

TEST_F(AccountQueryTest, UsageAndQuotaComeFromTheServer) {
  std::string askedName;
  ScriptedSessionServer server({.request = [&](ServerTurn& t) {
    CallContext c;
    std::vector<uint8_t> reply;
    // Only the usage request is decoded, to record the set's name; other request types, such as
    // the logout, get an empty reply.
    if (t.request.type == wire::kAccountUsage) {
      UsageRequest rq;
      EXPECT_EQ(DecodeUsageRequest(c, t.request.payload, rq), 0u);
      std::lock_guard<std::mutex> lock(peerData_);
      askedName = rq.name;
      EXPECT_EQ(EncodeUsageReply(c, UsageReply{5000000000, 1234}, reply), 0u);
    } else if (t.request.type == wire::kAccountQuota) {
      EXPECT_EQ(EncodeQuotaReply(c, QuotaReply{4768, 2}, reply), 0u);
    }
    return t.io.SendReply(c, 0, reply.data(), static_cast<uint32_t>(reply.size())) == 0;
  }});
  // Every redirector request is sent on to the scripted server's port.
  ScriptedRedirector redirector([&](size_t, const RedirectorRequest& r) {
    return ScriptedRedirector::GoAhead(r, server.port());
  });
  UseRedirector(redirector);

  CallContext ctx;
  UsageReply usage;
  ASSERT_EQ(QueryAccountUsage(ctx, account_, usage), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(usage, (UsageReply{5000000000, 1234}));
  QuotaReply quota;
  ASSERT_EQ(QueryAccountQuota(ctx, account_, quota), 0u) << std::hex << ctx.GetCode();
  EXPECT_EQ(quota, (QuotaReply{4768, 2}));

  // The lock makes sure the server thread's write to askedName is visible here.
  std::lock_guard<std::mutex> lock(peerData_);
  EXPECT_EQ(askedName, "Main");
  // Both logins carried the account's machine id and token; each session logged out.
  ASSERT_EQ(server.logins().size(), 2u);
  EXPECT_EQ(server.logins()[0].machineId, 123u);
  EXPECT_EQ(server.logins()[0].accessToken[0], 0x00);
  EXPECT_EQ(server.logins()[0].accessToken[15], 0xFF);
  // Each query opens its own session, so each request is followed by its own logout.
  EXPECT_EQ(server.requestTypes(), (std::vector<uint32_t>{wire::kAccountUsage, wire::kLogout,
                                                          wire::kAccountQuota, wire::kLogout}));
}

TEST_F(AccountQueryTest, ARefusedLoginIsTheResult) {
  ScriptedSessionServer server({.loginStatus = [](size_t, const LoginRequest&) {
    return 0x200007DEu;  // unknown account: not retried
  }});
  ScriptedRedirector redirector([&](size_t, const RedirectorRequest& r) {
    return ScriptedRedirector::GoAhead(r, server.port());
  });
  UseRedirector(redirector);
  CallContext ctx;
  // Preset so the check below shows that a refused query leaves the caller's reply unchanged.
  UsageReply usage{7, 7};
  EXPECT_EQ(QueryAccountUsage(ctx, account_, usage), 0x200007DEu);
  EXPECT_EQ(usage, (UsageReply{7, 7}));
  // A single connection shows that the refused login was not retried.
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace bueng
