// Loopback fixtures of the transport tests: a progress object whose cancel a test sets, a server
// end that accepts one connection on its own thread and runs a test's script on it, and a session
// log in a temporary folder for the lines the transport writes.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/CallContext.h"
#include "base/Logging.h"
#include "comm/CmListener.h"
#include "comm/CmWSock.h"
#include "comm/TransferProgress.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng::test {

// Cancel on demand; counts the checks made after the cancel was set.
class FlagProgress : public TransferProgress {
 public:
  int IsCancelled() override {
    if (!cancel.load()) return 0;
    ++checksAfterCancel;
    return 1;
  }
  std::atomic<bool> cancel{false};
  std::atomic<int> checksAfterCancel{0};
};

// Sets a progress object's cancel from another thread after `ms`.
class CancelLater {
 public:
  CancelLater(FlagProgress& p, int ms)
      : thread_([&p, ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          p.cancel = true;
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

// One accepted connection served by `serve` on its own thread; the destructor waits for it.
class LoopbackPeer {
 public:
  using Serve = std::function<void(CmWSock&)>;
  LoopbackPeer(const std::string& address, const CmTlsContext* tls, Serve serve) {
    CallContext ctx;
    EXPECT_EQ(listener_.Listen(ctx, address, 0), 0u);
    thread_ = std::thread([this, tls, serve = std::move(serve)] {
      CallContext c;
      CmWSock conn(progress_, CmWSockOptions{});
      acceptCode = listener_.Accept(c, 10000, tls, 10000, conn);
      if (acceptCode == 0 && serve) serve(conn);
    });
  }
  ~LoopbackPeer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::atomic<uint32_t> acceptCode{0};

 private:
  CmListener listener_;
  TransferProgress progress_;
  std::thread thread_;
};

// True when the machine can listen on `address` (no ::1 without IPv6).
inline bool CanListenOn(const std::string& address) {
  CallContext ctx;
  CmListener l;
  return l.Listen(ctx, address, 0) == 0;
}

// A session log in a temporary folder mapped as drive N.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::SetDriveRoot(u"N", tmp_.path().c_str()), 0u);
    CallContext ctx;
    ASSERT_EQ(CreateSessionLog(ctx, u"N:\\net.SLG", true), 0u);
  }
  void TearDown() override {
    CallContext ctx;
    (void)CloseSessionLog(ctx);
    (void)platform::SetDriveRoot(u"N", nullptr);
  }
  std::string SessionLog() {
    CallContext ctx;
    (void)FlushSessionLog(ctx);
    return tmp_.read("net.SLG");
  }
  TempDir tmp_;
};

}  // namespace bueng::test
