// The platform layer's sockets on loopback: literals, resolution, connect and accept with
// deadlines, exact transfers, the bounded close, and the fault seams.
#include "platform/PlatformSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/SocketFaults.h"

namespace bueng::platform {
namespace {

using netfaults::NetOp;
using netfaults::Side;

// A connected pair on loopback: `client` connected, `server` accepted.
struct Pair {
  Socket listener;
  Socket client;
  Socket server;
  // Binds the listener to port 0 so the system picks a free port, then reads that port back
  // through LocalPort for the client's target. Connect runs on this thread before Accept, so the
  // pending connection has to wait in the listen backlog of 4. The method returns false early only
  // when the literal does not parse or Listen fails, which is how the caller detects a missing
  // IPv6 stack. Later failures are reported by the EXPECTs and by the final validity check.
  bool Open(const char* literal = "127.0.0.1") {
    NetAddress at;
    if (!ParseAddressLiteral(literal, 0, at) || listener.Listen(at, 4) != NetStatus::kOk) {
      return false;
    }
    NetAddress to;
    EXPECT_TRUE(ParseAddressLiteral(literal, listener.LocalPort(), to));
    EXPECT_EQ(client.Connect(to, kNetBufferBytes, NetDeadlineAfter(5000), {}), NetStatus::kOk);
    EXPECT_EQ(listener.Accept(NetDeadlineAfter(5000), {}, kNetBufferBytes, server), NetStatus::kOk);
    return client.valid() && server.valid();
  }
};

class PlatformSocketTest : public ::testing::Test {
 protected:
  netfaults::ScopedReset faults_;
};

TEST_F(PlatformSocketTest, LiteralsNeedNoLookup) {
  struct Case {
    const char* name;
    bool literal;
    bool v6;
  } cases[] = {
      {"127.0.0.1", true, false}, {"255.255.255.255", true, false}, {"::1", true, true},
      {"fe80::1", true, true},    {"localhost", false, false},      {"", false, false},
      {"1.2.3", false, false},    {"127.0.0.1 ", false, false},
  };
  // Parsing must take the whole string or nothing: "1.2.3", a trailing space, "localhost" and the
  // empty string are all refused. For each accepted literal, HostText gives back exactly the text
  // it came from.
  for (const Case& c : cases) {
    NetAddress a;
    EXPECT_EQ(ParseAddressLiteral(c.name, 80, a), c.literal) << c.name;
    if (c.literal) {
      EXPECT_EQ(a.IsIpv6(), c.v6) << c.name;
      EXPECT_EQ(a.HostText(), c.name);
    }
  }
  std::vector<NetAddress> found;
  // Given a literal, ResolveHost returns that single address without a lookup, so a short deadline
  // is enough.
  EXPECT_EQ(ResolveHost("255.255.255.255", 80, NetDeadlineAfter(1000), {}, found), NetStatus::kOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].HostText(), "255.255.255.255");
}

TEST_F(PlatformSocketTest, ResolvesNamesAndRefusesEmptyOrUnknownOnes) {
  std::vector<NetAddress> found;
  // Real lookups get a long deadline because they may go to a resolver. The empty name and a name
  // under .invalid both come back as kNotFound rather than kFailed.
  EXPECT_EQ(ResolveHost("localhost", 80, NetDeadlineAfter(10000), {}, found), NetStatus::kOk);
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(ResolveHost("", 80, NetDeadlineAfter(1000), {}, found), NetStatus::kNotFound);
  EXPECT_EQ(ResolveHost("no-such-host.invalid", 80, NetDeadlineAfter(10000), {}, found),
            NetStatus::kNotFound);
}

TEST_F(PlatformSocketTest, ExactTransfersInBothFamilies) {
  for (const char* literal : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(literal);
    Pair p;
    if (!p.Open(literal)) {
      if (std::string(literal) == "::1") continue;  // no IPv6 on this machine
      FAIL();
    }
    // The pattern is the index times 13, mod 256; index 20 gives 260, stored as 4. Sending runs on
    // its own thread so that both ends make progress on the 1 MiB buffer at the same time.
    std::vector<uint8_t> out(1 << 20), in(out.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13);
    std::thread sender([&] {
      size_t sent = 0;
      EXPECT_EQ(p.client.SendAll(out.data(), out.size(), NetDeadlineAfter(10000), {}, &sent),
                NetStatus::kOk);
      EXPECT_EQ(sent, out.size());
    });
    size_t got = 0;
    EXPECT_EQ(p.server.ReceiveAll(in.data(), in.size(), NetDeadlineAfter(10000), {}, &got),
              NetStatus::kOk);
    sender.join();
    EXPECT_EQ(got, in.size());
    EXPECT_EQ(in, out);
  }
}

TEST_F(PlatformSocketTest, ReceiveTellsTimeOutFromClose) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const uint8_t ten[10] = {};
  ASSERT_EQ(p.server.SendAll(ten, sizeof(ten), NetDeadlineAfter(1000), {}, nullptr),
            NetStatus::kOk);
  uint8_t in[24];
  size_t got = 0;
  // ReceiveAll wants 24 bytes but only 10 arrive. It reports kTimedOut and still counts the 10
  // bytes it did get in `got`.
  EXPECT_EQ(p.client.ReceiveAll(in, sizeof(in), NetDeadlineAfter(200), {}, &got),
            NetStatus::kTimedOut);
  EXPECT_EQ(got, 10u);
  p.server.Close();
  // Once the peer has closed, ReceiveSome returns kClosed well inside its deadline, so a close is
  // told apart from a timeout.
  EXPECT_EQ(p.client.ReceiveSome(in, sizeof(in), NetDeadlineAfter(1000), {}, &got),
            NetStatus::kClosed);
}

TEST_F(PlatformSocketTest, RefusedConnectAndAcceptDeadline) {
  Socket listener;
  NetAddress at;
  ASSERT_TRUE(ParseAddressLiteral("127.0.0.1", 0, at));
  ASSERT_EQ(listener.Listen(at, 4), NetStatus::kOk);
  const uint16_t port = listener.LocalPort();
  ASSERT_NE(port, 0);
  Socket none;
  // With nothing connecting, Accept gives up with kTimedOut at its 50 ms deadline.
  EXPECT_EQ(listener.Accept(NetDeadlineAfter(50), {}, -1, none), NetStatus::kTimedOut);
  // Closing the listener frees the port, so the Connect below is refused. It reports kFailed,
  // keeps ECONNREFUSED in lastError, and leaves the socket invalid.
  listener.Close();
  NetAddress to;
  ASSERT_TRUE(ParseAddressLiteral("127.0.0.1", port, to));
  Socket s;
  EXPECT_EQ(s.Connect(to, -1, NetDeadlineAfter(5000), {}), NetStatus::kFailed);
  EXPECT_EQ(s.lastError(), ECONNREFUSED);
  EXPECT_FALSE(s.valid());
}

TEST_F(PlatformSocketTest, CloseOfATricklingPeerIsBounded) {
  Pair p;
  ASSERT_TRUE(p.Open());
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const uint8_t b = 1;
    // `stop` is atomic because this thread reads it while the test thread sets it. The loop also
    // ends as soon as a send fails after the client has gone.
    while (!stop) {
      if (p.server.SendAll(&b, 1, NetDeadlineAfter(100), {}, nullptr) != NetStatus::kOk) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The peer sends a byte every 20 ms and so never goes quiet. CloseGracefully must still return
  // once its 300 ms budget is spent.
  p.client.CloseGracefully(300, {});  // returns although the peer never stops
  EXPECT_FALSE(p.client.valid());
  stop = true;
  trickler.join();
}

TEST_F(PlatformSocketTest, CancelIsAskedAfterEachSlice) {
  Pair p;
  ASSERT_TRUE(p.Open());
  int asked = 0;
  uint8_t in[4];
  // The callback answers true only on its second call. With the trailing 50 as the slice length,
  // ReceiveSome ends with kCancelled long before the 60 s deadline.
  const NetCancel cancel = [&] { return ++asked == 2; };
  EXPECT_EQ(p.client.ReceiveSome(in, sizeof(in), NetDeadlineAfter(60000), cancel, nullptr, 50),
            NetStatus::kCancelled);
  EXPECT_EQ(asked, 2);
}

TEST_F(PlatformSocketTest, SeamsFailStallAndCut) {
  Pair p;
  ASSERT_TRUE(p.Open());
  const uint8_t data[100] = {};
  uint8_t in[100];
  // The second send of the client fails; the server's are not counted.
  netfaults::Arm(NetOp::Send, 2, EPIPE, Side::Client);
  // The client's sends at the next three calls are its 1st, 2nd and 3rd: the 2nd fails with EPIPE
  // and the 3rd works again. The server therefore receives exactly 2 bytes, from the 1st and 3rd
  // sends.
  EXPECT_EQ(p.server.SendAll(data, 1, NetDeadlineAfter(1000), {}, nullptr), NetStatus::kOk);
  EXPECT_EQ(p.client.SendAll(data, 1, NetDeadlineAfter(1000), {}, nullptr), NetStatus::kOk);
  EXPECT_EQ(p.client.SendAll(data, 1, NetDeadlineAfter(1000), {}, nullptr), NetStatus::kFailed);
  EXPECT_EQ(p.client.lastError(), EPIPE);
  EXPECT_EQ(p.client.SendAll(data, 1, NetDeadlineAfter(1000), {}, nullptr), NetStatus::kOk);
  size_t got = 0;
  ASSERT_EQ(p.server.ReceiveAll(in, 2, NetDeadlineAfter(1000), {}, &got), NetStatus::kOk);

  // A stalled receive sees nothing until its deadline and leaves the data where it is.
  netfaults::ArmStall(NetOp::Receive, Side::Server);
  // Under the stall, the queued byte is not seen before the 100 ms deadline. After Reset, the same
  // byte is read.
  EXPECT_EQ(p.client.SendAll(data, 1, NetDeadlineAfter(1000), {}, nullptr), NetStatus::kOk);
  EXPECT_EQ(p.server.ReceiveSome(in, 1, NetDeadlineAfter(100), {}, &got), NetStatus::kTimedOut);
  netfaults::Reset();
  EXPECT_EQ(p.server.ReceiveSome(in, 1, NetDeadlineAfter(1000), {}, &got), NetStatus::kOk);
  EXPECT_EQ(got, 1u);

  // Cutting after 30 bytes makes the 100-byte SendAll stop with 30 sent and ECONNRESET. The server
  // reads those 30 bytes, then sees kClosed.
  netfaults::ArmCut(30, Side::Client);
  size_t sent = 0;
  EXPECT_EQ(p.client.SendAll(data, sizeof(data), NetDeadlineAfter(1000), {}, &sent),
            NetStatus::kFailed);
  EXPECT_EQ(sent, 30u);
  EXPECT_EQ(p.client.lastError(), ECONNRESET);
  EXPECT_EQ(p.server.ReceiveAll(in, sizeof(in), NetDeadlineAfter(1000), {}, &got),
            NetStatus::kClosed);
  EXPECT_EQ(got, 30u);
}

}  // namespace
}  // namespace bueng::platform
