// The reference server in-process on 127.0.0.1 when things break: connections cut at byte after
// byte of a whole conversation (login with key agreement, a check-in that makes a set, usage,
// logout), on the client's side and on the server's; and store writes that fail (a full disk, an
// I/O error) while the server makes a set, keeps a declared quota change or confirms a new token.
// Afterwards the server must be consistent and serve the next client as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "base/EngineCodes.h"
#include "comm/AccountRecords.h"
#include "comm/CheckInRecords.h"
#include "platform/Faults.h"
#include "platform/SocketFaults.h"
#include "platform/Utf.h"
#include "server/SrvServer.h"
#include "server/SrvSets.h"
#include "server/StoreKeys.h"
#include "session/CmMain.h"
#include "session/TransportState.h"
#include "support/TempDir.h"

namespace bueng {
namespace {

namespace nf = platform::netfaults;
namespace ff = platform::faults;

class FixedClock final : public StoreClock {
 public:
  uint64_t NowMs() const override { return 1700000000000; }
};

// A set descriptor's check-in from an open session (not retried).
// One request (not retried); the code, the reply and the server's text with a refusal.
uint32_t Call(CmMain& s, uint32_t type, const std::vector<uint8_t>& payload, uint32_t replyBytes,
              std::string* text = nullptr, std::vector<uint8_t>* reply = nullptr) {
  std::vector<uint8_t> in(replyBytes);
  CommRequest rq{type, payload.data(), static_cast<uint32_t>(payload.size()), in.data(),
                 replyBytes};
  CallContext ctx;
  const uint32_t rc = s.Exchange(ctx, rq, false);
  if (rc != 0 && text) {
    char16_t describe[600];
    ctx.Describe(describe, 600, false);
    *text = Utf16ToUtf8(describe);
  }
  if (reply) *reply = std::move(in);
  return rc;
}

// A set descriptor's check-in from an open session.
uint32_t CheckIn(CmMain& s, uint64_t descriptor, CheckInReply* reply = nullptr,
                 std::string* text = nullptr) {
  CallContext ctx;
  std::vector<uint8_t> out, in;
  EXPECT_EQ(EncodeCheckInRequest(ctx, CheckInRequest{descriptor}, out), 0u);
  const uint32_t rc = Call(s, wire::kCheckIn, out, 1034, text, &in);
  if (rc == 0 && reply) {
    EXPECT_EQ(DecodeCheckInReply(ctx, in, *reply), 0u);
  }
  return rc;
}

std::vector<uint8_t> UsagePayload() {
  std::vector<uint8_t> out;
  CallContext ctx;
  EXPECT_EQ(EncodeUsageRequest(ctx, UsageRequest{"srv"}, out), 0u);
  return out;
}

class SrvReliabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SrvConfig c;
    c.stateDir = dir_.path();
    c.redirector = {"127.0.0.1", 0};
    c.session = {"127.0.0.1", 0};
    c.tls = false;
    SrvServerOptions options;
    options.clock = &clock_;
    options.log = [](std::string_view) {};
    server_ = std::make_unique<SrvServer>(std::move(c), std::move(options));
    CallContext ctx;
    ASSERT_EQ(server_->Start(ctx), 0u) << std::hex << ctx.GetCode();
    SrvAccount account;
    ASSERT_EQ(server_->accounts().Add(ctx, "erin", 0, account, token_), 0u);
    machineId_ = account.machineId;
  }
  void TearDown() override {
    nf::Reset();
    ff::Reset();
    session_.reset();
    server_.reset();
  }

  // The engine's client session for `setName`. Waits before retries are not slept, and the
  // line is mended by then: a cut breaks one attempt, the retry goes through.
  CmMain& Client(const std::u16string& setName) {
    session_.reset();
    holder_ = ConnectionSettingsHolder{};
    ConnectionSettings& s = holder_.settings;
    s.connectionType = 2;
    std::u16string(u"127.0.0.1").copy(s.redirName, 9);
    s.redirPort = server_->redirectorPort();
    s.machineId = machineId_;
    std::copy(token_.begin(), token_.end(), s.accessToken);
    CmMainSetup setup;
    setup.progress = &progress_;
    setup.identity = u"srvrel";
    setup.clientName = setName;
    setup.settings = &holder_;
    CallContext ctx;
    EXPECT_EQ(CmMain::Create(ctx, std::move(setup), session_), 0u);
    session_->SetWait([](TransferProgress& p, uint32_t) {
      nf::Reset();
      return p.CheckCancel();
    });
    return *session_;
  }

  // The whole conversation of a backup client: login, a check-in that makes the set, usage and
  // logout. The descriptor the redirector issued, 0 when none came.
  uint64_t Converse(const std::u16string& setName) {
    CmMain& s = Client(setName);
    CallContext ctx;
    if (s.Open(ctx, 2, 3, 0) != 0) return s.setDescriptor();
    if (CheckIn(s, s.setDescriptor()) == 0 && Call(s, wire::kAccountUsage, UsagePayload(), 16) == 0)
      (void)s.CloseSession(ctx);
    return s.setDescriptor();
  }

  std::vector<SrvSet> Sets() {
    SrvSets sets(server_->store());
    std::vector<SrvSet> all;
    CallContext ctx;
    EXPECT_EQ(sets.List(ctx, machineId_, all), 0u);
    return all;
  }

  bool Idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->activeConnections() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  test::TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<SrvServer> server_;
  SrvToken token_{};
  uint32_t machineId_ = 0;
  ConnectionSettingsHolder holder_;
  TransferProgress progress_;
  std::unique_ptr<CmMain> session_;
};

// A cut after every n-th byte one side sends, over the whole conversation: the client fails or
// reconnects as it will; then the server has ended the connection, the account's sets hold each
// name once under its own id, the set is free for a fresh session, the descriptor the cut client
// was issued is bound to that set and no other, and the server serves the next client as usual.
TEST_F(SrvReliabilityTest, CutAtEveryPhaseLeavesTheServerConsistent) {
  struct Case {
    const char* name;
    nf::Side side;
    bool server;
  } cases[] = {{"client", nf::Side::Client, false}, {"server", nf::Side::Server, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes this side sends in a whole conversation.
    constexpr uint64_t kLarge = 1ull << 40;
    nf::ArmCut(kLarge, c.side);
    ASSERT_NE(Converse(u"Measure" + Utf8ToUtf16(c.name)), 0u);
    const uint64_t total = kLarge - nf::BytesBeforeCut(c.server);
    nf::Reset();
    ASSERT_GT(total, 100u);
    ASSERT_TRUE(Idle());

    for (uint64_t n = 1; n <= total; n += 37) {
      SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(total));
      const std::u16string name = u"Cut" + Utf8ToUtf16(std::to_string(++round));
      nf::ArmCut(n, c.side);
      const uint64_t cutDescriptor = Converse(name);
      session_.reset();
      nf::Reset();
      ASSERT_TRUE(Idle()) << "a cut connection is still served";

      // A fresh session logs in on the set, makes or finds it, and may bind the cut client's
      // descriptor to it again.
      CmMain& fresh = Client(name);
      CallContext ctx;
      ASSERT_EQ(fresh.Open(ctx, 2, 3, 0), 0u) << std::hex << ctx.GetCode();
      CheckInReply reply;
      ASSERT_EQ(CheckIn(fresh, fresh.setDescriptor(), &reply), 0u);
      if (cutDescriptor != 0) {
        EXPECT_EQ(CheckIn(fresh, cutDescriptor), 0u);
      }
      EXPECT_EQ(Call(fresh, wire::kAccountUsage, UsagePayload(), 16), 0u);
      ASSERT_EQ(fresh.CloseSession(ctx), 0u);

      std::set<uint16_t> ids;
      std::set<std::u16string> names;
      uint16_t idOfName = 0;
      for (const SrvSet& s : Sets()) {
        EXPECT_GE(s.id, 1u);
        EXPECT_TRUE(ids.insert(s.id).second) << "set id " << s.id << " twice";
        EXPECT_TRUE(names.insert(s.name).second) << "a set name twice";
        if (s.name == name) idOfName = s.id;
      }
      EXPECT_NE(idOfName, 0u);
      EXPECT_EQ(reply.setNumber, idOfName);

      // The cut client's descriptor is this set's now: another set's check-in is refused it.
      if (cutDescriptor != 0) {
        CmMain& other = Client(u"Other");
        ASSERT_EQ(other.Open(ctx, 2, 3, 0), 0u);
        EXPECT_EQ(CheckIn(other, cutDescriptor), kSrvNotOfAccount);
        ASSERT_EQ(other.CloseSession(ctx), 0u);
      }
    }
  }
}

// A store write that fails while the server changes a record: the client gets a refusal with a
// text, the record stays as it was, and the same request succeeds once the disk is well again.
TEST_F(SrvReliabilityTest, FailedStoreWritesAreRefusedAndPublishNothing) {
  struct Fault {
    const char* name;
    ff::Op op;
    int err;
  } faults[] = {{"full disk", ff::Op::Write, ENOSPC},
                {"write error", ff::Op::Write, EIO},
                {"flush error", ff::Op::Sync, EIO},
                {"create error", ff::Op::Open, ENOSPC},
                {"rename error", ff::Op::Rename, EIO}};
  enum class Change { kMakeSet, kDeclareQuota, kConfirmToken };
  int round = 0;
  for (const Fault& f : faults) {
    for (const Change change : {Change::kMakeSet, Change::kDeclareQuota, Change::kConfirmToken}) {
      SCOPED_TRACE(std::string(f.name) + " change " + std::to_string(static_cast<int>(change)));
      CallContext ctx;
      const std::u16string setName = u"Fault" + Utf8ToUtf16(std::to_string(++round));
      SrvToken newToken{};
      if (change == Change::kConfirmToken) {
        ASSERT_EQ(server_->accounts().RotateToken(ctx, "erin", newToken), 0u);
      }
      std::vector<uint8_t> payload;
      uint32_t type = 0;
      std::string key;
      switch (change) {
        case Change::kMakeSet:
          key = SetsRecordKey(machineId_);
          break;
        case Change::kDeclareQuota:
          type = wire::kAdjustQuota;
          key = DeclaredQuotaRecordKey(machineId_);
          ASSERT_EQ(EncodeAdjustQuotaRequest(ctx, AdjustQuotaRequest{round, "more"}, payload), 0u);
          break;
        case Change::kConfirmToken: {
          type = wire::kConfirmToken;
          key = AccountRecordKey(machineId_);
          ConfirmTokenRequest confirm;
          std::copy(newToken.begin(), newToken.end(), confirm.token.begin());
          ASSERT_EQ(EncodeConfirmTokenRequest(ctx, confirm, payload), 0u);
          break;
        }
      }
      std::string before;
      uint64_t versionBefore = 0;
      (void)server_->store().GetRecord(ctx, key, before, versionBefore);
      ctx.ClearError();

      // "*0" names no set, so that only the change itself writes.
      CmMain& s = Client(change == Change::kMakeSet ? setName : u"*0");
      ASSERT_EQ(s.Open(ctx, 2, 3, 0), 0u) << std::hex << ctx.GetCode();
      ff::Arm(f.op, 1, f.err, true);
      std::string text;
      uint32_t rc = 0;
      if (change == Change::kMakeSet) {
        rc = CheckIn(s, s.setDescriptor(), nullptr, &text);
      } else {
        rc = Call(s, type, payload, 0, &text);
      }
      ff::Reset();
      EXPECT_EQ(rc, code::kInternalError) << std::hex << rc;
      EXPECT_FALSE(text.empty());
      std::string after;
      uint64_t versionAfter = 0;
      (void)server_->store().GetRecord(ctx, key, after, versionAfter);
      ctx.ClearError();
      EXPECT_EQ(versionAfter, versionBefore);
      EXPECT_EQ(after, before);

      // The session goes on, and the change is made now.
      if (change == Change::kMakeSet) {
        CheckInReply reply;
        ASSERT_EQ(CheckIn(s, s.setDescriptor(), &reply), 0u);
        EXPECT_TRUE(reply.setNameFollows);
        EXPECT_EQ(reply.setName, setName);
      } else {
        EXPECT_EQ(Call(s, type, payload, 0), 0u);
      }
      ASSERT_EQ(s.CloseSession(ctx), 0u);
      if (change == Change::kConfirmToken) {
        SrvAccount account;
        ASSERT_EQ(server_->accounts().Get(ctx, machineId_, account), 0u);
        EXPECT_FALSE(account.rotationPending);
        token_ = newToken;
      }
    }
  }
}

}  // namespace
}  // namespace bueng
