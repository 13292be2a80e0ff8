// The socket transport in both roles over real loopback connections: round trips, peers that
// stall, reset, trickle or close mid-message, cancels, time-outs and the throttle's pause.
#include "comm/CmWSock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/EngineCodes.h"
#include "comm/CmListener.h"
#include "comm/LoopbackPeer.h"
#include "platform/PlatformSocket.h"
#include "platform/SocketFaults.h"
#include "platform/Utf.h"

namespace bueng {
namespace {

using test::CancelLater;
using test::FlagProgress;
using test::LoopbackPeer;
using ::testing::HasSubstr;

// Byte i is (i × 7 + i / 251) mod 256, so the bytes run 0, 7, 14, … and byte 251 is 222 rather
// than 221. The drift stops the sequence from repeating every 256 bytes, so data echoed at a
// shifted offset does not compare equal.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Converts the context's text slot 1 from UTF-16, so cases can compare it with narrow literals.
std::string Text1(const CallContext& ctx) {
  return Utf16ToUtf8(ctx.text(1));
}

// Each row expects elapsed × (100 − percent) / percent, so the transfer takes its percent of the
// time: 300 ms at 25 % gives 300 × 75 / 25 = 900 ms. Zero elapsed time and percents of 0, 100 or
// more give no pause. The 1 % row (9900 ms) shows that long pauses stop at 5000 ms.
TEST(ThrottlePause, FollowsTheShareOfTheLine) {
  struct Case {
    uint64_t elapsedMs;
    uint32_t percent;
    uint32_t pauseMs;
  } cases[] = {
      {400, 50, 400},  // half the line: as long again
      {100, 1, 5000},  // 1 %: 9900 ms, capped
      {300, 25, 900},  //
      {99, 99, 1},     //
      {400, 0, 0},     // 0 and 100: no throttling
      {400, 100, 0},   //
      {400, 101, 0},   //
      {0, 50, 0},      //
      {10'000'000, 99, kMaxThrottlePauseMs},
  };
  // The streamed operands name the failing row in the message.
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottlePauseMs(c.elapsedMs, c.percent), c.pauseMs)
        << c.elapsedMs << " ms at " << c.percent << " %";
  }
}

class TransportTest : public test::SessionLogTest {
 protected:
  // Holds a scoped reset of the network fault seam for each test's lifetime, so stalls, cuts and
  // failures a test arms are tied to that test.
  platform::netfaults::ScopedReset faults_;
};

// Parameterised by loopback address literal, so both address families run the same round trip.
class RoundTrip : public TransportTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoundTrip, PlainBothRoles) {
  const std::string address = GetParam();
  // Skipped where that family has no loopback, such as a machine without IPv6.
  if (!test::CanListenOn(address)) GTEST_SKIP() << "no " << address << " on this machine";
  const std::vector<uint8_t> data = Pattern(300000);
  // The handler runs on the peer's thread: it reads exactly data.size() bytes, echoes them and
  // closes. The client's Send finishes only while the peer drains it, and the client's Receive
  // then gets the same bytes back.
  LoopbackPeer peer(address, nullptr, [&](CmWSock& s) {
    CallContext c;
    std::vector<uint8_t> in(data.size());
    // A null count pointer asks for the whole buffer, so the call returns only when all bytes are
    // in.
    EXPECT_EQ(s.Receive(c, 10000, in.data(), in.size(), nullptr), 0u);
    EXPECT_EQ(s.Send(c, 10000, in.data(), in.size()), 0u);
    EXPECT_EQ(s.Close(c), 0u);
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, address, peer.port()), 0u);
  EXPECT_FALSE(client.secure());
  EXPECT_EQ(client.peerAddress(), address);
  EXPECT_EQ(client.Send(ctx, 10000, data.data(), data.size()), 0u);
  std::vector<uint8_t> back(data.size());
  size_t got = 0;
  // With a count pointer the number of bytes read is reported as well; here it must equal the full
  // 300000.
  EXPECT_EQ(client.Receive(ctx, 10000, back.data(), back.size(), &got), 0u);
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(client.Close(ctx), 0u);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.Close(ctx), 0u);  // harmless when closed
  // Joined before acceptCode is read, so the peer thread's result is complete.
  peer.Join();
  EXPECT_EQ(peer.acceptCode, 0u);
  // A plain connection writes this notice to the session log.
  EXPECT_THAT(SessionLog(), HasSubstr("is not protected by TLS"));
}

// IPv4 and IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(Families, RoundTrip, ::testing::Values("127.0.0.1", "::1"));

TEST_F(TransportTest, ConnectFailuresHaveTheirCodes) {
  // Listening on port 0 makes the system pick a free port. The listener is destroyed at the end of
  // the block, so closedPort names a port where nothing listens and connects to it fail.
  uint16_t closedPort = 0;
  {
    CallContext c;
    CmListener l;
    ASSERT_EQ(l.Listen(c, "127.0.0.1", 0), 0u);
    closedPort = l.port();
  }
  struct Case {
    const char* host;
    uint16_t port;
    bool requireTls;
    uint32_t code;
    // Expected text in slot 1; nullptr skips the check, so the plain connect-failure row leaves it
    // unchecked.
    const char* text1;
  } cases[] = {
      {"", 1, false, code::kHostNotResolved, ""},
      {"no-such-host.invalid", 1, false, code::kHostNotResolved, "no-such-host.invalid"},
      {"127.0.0.1", closedPort, false, code::kConnectFailed, nullptr},
      {"127.0.0.1", closedPort, true, code::kConnectFailed, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    FlagProgress progress;
    CmWSockOptions options;
    // Only the last row requires TLS. Its failure carries the host in text slot 1, and it is the
    // row expected to log the refusal checked at the end.
    options.requireTls = c.requireTls;
    CmWSock client(progress, options);
    CallContext ctx;
    EXPECT_EQ(client.Connect(ctx, c.host, c.port), c.code) << c.host;
    // Every failure, whether resolving or connecting, is attributed to the CmWSock module.
    EXPECT_STREQ(ctx.module(), "CmWSock");
    if (c.text1 != nullptr) {
      EXPECT_EQ(Text1(ctx), c.text1);
    }
    EXPECT_FALSE(client.connected());
  }
  EXPECT_THAT(SessionLog(), HasSubstr("without TLS was refused"));
}

TEST_F(TransportTest, FaultSeamFailsTheConnect) {
  LoopbackPeer peer("127.0.0.1", nullptr, nullptr);
  // Arms one client-side connect failure with ECONNREFUSED. The second Connect on the same object
  // succeeds, showing the fault is spent after one use and a failed Connect leaves the object able
  // to connect again.
  platform::netfaults::Arm(platform::netfaults::NetOp::Connect, 1, ECONNREFUSED,
                           platform::netfaults::Side::Client);
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  EXPECT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), code::kConnectFailed);
  EXPECT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
}

// A listener whose accept queue is full drops further connection requests unanswered, as a host
// that is down would, without leaving loopback. False when the system answers them anyway.
bool BlackHole(CmListener& listener, std::vector<platform::Socket>& queued) {
  CallContext ctx;
  // A failed Listen counts as no black hole, so the caller skips rather than fails.
  if (listener.Listen(ctx, "127.0.0.1", 0, 0) != 0) return false;
  platform::NetAddress at;
  EXPECT_TRUE(platform::ParseAddressLiteral("127.0.0.1", listener.port(), at));
  for (int i = 0; i < 8; ++i) {
    platform::Socket s;
    // Each attempt gets 300 ms. The first one still unanswered after that shows the queue is full
    // and further requests are being dropped.
    const platform::NetStatus st = s.Connect(at, -1, platform::NetDeadlineAfter(300), {});
    if (st == platform::NetStatus::kTimedOut) return true;
    // Answered sockets are kept open in the caller's vector so they go on filling the queue;
    // closing them would free room and let the client under test connect.
    queued.push_back(std::move(s));
  }
  // Eight answered connects mean this system keeps answering.
  return false;
}

TEST_F(TransportTest, CancelEndsABlackHoledConnectAtTheNextStep) {
  CmListener listener;
  std::vector<platform::Socket> queued;
  // queued must outlive the Connect below for the queue to stay full.
  if (!BlackHole(listener, queued)) GTEST_SKIP() << "a full accept queue still answers here";
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  {
    // Arranges for progress to be cancelled 300 ms in, while Connect waits on the unanswered
    // request. The block bounds the helper's lifetime before the count is checked.
    CancelLater cancel(progress, 300);
    EXPECT_EQ(client.Connect(ctx, "127.0.0.1", listener.port()), code::kCommCancelled);
  }
  // The first look at the cancel after it was set ended the wait.
  EXPECT_EQ(progress.checksAfterCancel, 1);
  EXPECT_FALSE(client.connected());
}

TEST_F(TransportTest, StalledConnectSeamRunsIntoTheConnectDeadline) {
  LoopbackPeer peer("127.0.0.1", nullptr, nullptr);
  // The client-side connect is made to stall. The 200 ms connect time-out ends it with
  // kConnectFailed, not a time-out code, and after the reset the same object connects.
  platform::netfaults::ArmStall(platform::netfaults::NetOp::Connect,
                                platform::netfaults::Side::Client);
  FlagProgress progress;
  CmWSockOptions options;
  options.connectTimeoutMs = 200;
  CmWSock client(progress, options);
  CallContext ctx;
  EXPECT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), code::kConnectFailed);
  platform::netfaults::Reset();
  EXPECT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
}

TEST_F(TransportTest, ResetPeerFailsTheSendWithoutASignal) {
  // The peer reads only the first byte and returns, closing its end.
  LoopbackPeer peer("127.0.0.1", nullptr, [](CmWSock& s) {
    CallContext c;
    uint8_t one = 0;
    EXPECT_EQ(s.Receive(c, 10000, &one, 1, nullptr), 0u);
    // Closing with unread data resets the connection.
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  // At 16 MiB, the second Send keeps writing into a connection the peer has already closed.
  const std::vector<uint8_t> data = Pattern(16 << 20);
  // One byte goes first so the peer's Receive is satisfied and it closes only after the connection
  // has carried data.
  EXPECT_EQ(client.Send(ctx, 10000, data.data(), 1), 0u);
  peer.Join();
  // The closed peer ends the send with kConnectionClosed. The test running on past this call shows
  // the write did not end the process with a signal.
  EXPECT_EQ(client.Send(ctx, 10000, data.data(), data.size()), code::kConnectionClosed);
  EXPECT_STREQ(ctx.module(), "CmWSock");
}

TEST_F(TransportTest, TricklingPeerCompletesAnExactReceive) {
  const std::vector<uint8_t> data = Pattern(24);
  // Sends 24 single bytes 10 ms apart, about 240 ms in all, so the client's exact Receive sees
  // many partial arrivals and must keep reading until all 24 are in.
  LoopbackPeer peer("127.0.0.1", nullptr, [&](CmWSock& s) {
    CallContext c;
    for (uint8_t b : data) {
      EXPECT_EQ(s.Send(c, 1000, &b, 1), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  std::vector<uint8_t> in(24);
  EXPECT_EQ(client.Receive(ctx, 10000, in.data(), in.size(), nullptr), 0u);
  EXPECT_EQ(in, data);
}

TEST_F(TransportTest, CutConnectionEndsTheReceiveMidMessage) {
  // Armed before the peer exists, so its first send already meets it. The server side's connection
  // is cut after 10 bytes, so its 24-byte send ends with kConnectionClosed.
  platform::netfaults::ArmCut(10, platform::netfaults::Side::Server);
  LoopbackPeer peer("127.0.0.1", nullptr, [](CmWSock& s) {
    CallContext c;
    const std::vector<uint8_t> frame = Pattern(24);
    EXPECT_EQ(s.Send(c, 1000, frame.data(), frame.size()), code::kConnectionClosed);
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  uint8_t in[24];
  size_t got = 0;
  // The receive fails the same way but still reports the 10 bytes that arrived before the cut.
  EXPECT_EQ(client.Receive(ctx, 10000, in, sizeof(in), &got), code::kConnectionClosed);
  EXPECT_EQ(got, 10u);
}

TEST_F(TransportTest, StalledReceiveSeamTimesOutAndLeavesTheData) {
  const std::vector<uint8_t> data = Pattern(24);
  LoopbackPeer peer("127.0.0.1", nullptr, [&](CmWSock& s) {
    CallContext c;
    EXPECT_EQ(s.Send(c, 1000, data.data(), data.size()), 0u);
    uint8_t end = 0;
    EXPECT_EQ(s.Receive(c, 10000, &end, 1, nullptr), 0u);
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  // Armed after Connect so only the receive stalls.
  platform::netfaults::ArmStall(platform::netfaults::NetOp::Receive,
                                platform::netfaults::Side::Client);
  std::vector<uint8_t> in(24);
  // The 200 ms deadline ends the stalled receive. The retry after the reset still gets all 24
  // bytes, so the timed-out call consumed none.
  EXPECT_EQ(client.Receive(ctx, 200, in.data(), in.size(), nullptr), code::kConnectionTimedOut);
  platform::netfaults::Reset();
  EXPECT_EQ(client.Receive(ctx, 10000, in.data(), in.size(), nullptr), 0u);
  EXPECT_EQ(in, data);
  const uint8_t end = 1;
  // The end byte lets the peer's last Receive finish, so its thread can end.
  EXPECT_EQ(client.Send(ctx, 1000, &end, 1), 0u);
}

TEST_F(TransportTest, CancelEndsAWaitingReceive) {
  LoopbackPeer peer("127.0.0.1", nullptr, [](CmWSock& s) {
    CallContext c;
    // The peer waits for a byte the client never sends; its result is ignored because the wait
    // ends with the client's close.
    uint8_t end = 0;
    (void)s.Receive(c, 10000, &end, 1, nullptr);
  });
  FlagProgress progress;
  CmWSock client(progress, CmWSockOptions{});
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  uint8_t in[8];
  {
    CancelLater cancel(progress, 200);
    // 60000 ms is far past the 200 ms cancel, so only the cancel can end this receive.
    EXPECT_EQ(client.Receive(ctx, 60000, in, sizeof(in), nullptr), code::kCommCancelled);
  }
  EXPECT_EQ(progress.checksAfterCancel, 1);
  EXPECT_TRUE(progress.cancelled());
  EXPECT_EQ(client.Close(ctx), 0u);  // a close after a cancel still ends the connection
  EXPECT_FALSE(client.connected());
}

TEST_F(TransportTest, AcceptHasADeadlineAndACancel) {
  CmListener listener;
  CallContext ctx;
  ASSERT_EQ(listener.Listen(ctx, "127.0.0.1", 0), 0u);
  EXPECT_NE(listener.port(), 0);
  FlagProgress progress;
  CmWSock conn(progress, CmWSockOptions{});
  // Nobody connects, so the 100 ms accept deadline runs out; nullptr passes no TLS context, which
  // makes this a plain accept.
  EXPECT_EQ(listener.Accept(ctx, 100, nullptr, 1000, conn), code::kConnectionTimedOut);
  // Set before the call, the cancel, not the 60000 ms deadline, ends the next accept.
  progress.cancel = true;
  EXPECT_EQ(listener.Accept(ctx, 60000, nullptr, 1000, conn), code::kCommCancelled);
  // Listen is given a name here instead of an address literal, and it fails with kHostNotResolved
  // rather than resolving it.
  EXPECT_EQ(listener.Listen(ctx, "localhost", 0), code::kHostNotResolved);
}

TEST_F(TransportTest, ThrottledTransfersStillArrive) {
  const std::vector<uint8_t> data = Pattern(4096);
  LoopbackPeer peer("127.0.0.1", nullptr, [&](CmWSock& s) {
    CallContext c;
    std::vector<uint8_t> in(data.size());
    EXPECT_EQ(s.Receive(c, 10000, in.data(), in.size(), nullptr), 0u);
    EXPECT_EQ(in, data);
  });
  FlagProgress progress;
  CmWSockOptions options;
  // At 90 % the pause is elapsed × 10 / 90, a ninth of each send's time. The peer checks on its
  // own thread that all 4096 bytes arrive unchanged.
  options.bandwidthPercent = 90;
  CmWSock client(progress, options);
  CallContext ctx;
  ASSERT_EQ(client.Connect(ctx, "127.0.0.1", peer.port()), 0u);
  EXPECT_EQ(client.Send(ctx, 10000, data.data(), data.size()), 0u);
}

}  // namespace
}  // namespace bueng
