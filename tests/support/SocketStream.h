// A CmStream over a connected socket descriptor, for tests of the framing until the transport's
// own classes run them: exact sends and receives with poll-sliced time-outs, MSG_NOSIGNAL, cancel
// checks between slices and a shutdown on Close. It owns the descriptor. MakeSocketPair gives two
// connected ends (a Unix stream pair: a real socket, the kernel's buffers and all).
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "comm/CmStream.h"
#include "comm/TransferProgress.h"

namespace bueng::test {

class SocketStream final : public CmStream {
 public:
  static constexpr uint32_t kTimedOut = 0x200003EA;
  static constexpr uint32_t kBroken = 0x200003E9;

  explicit SocketStream(int fd, TransferProgress* progress = nullptr)
      : fd_(fd), progress_(progress) {}
  ~SocketStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  uint32_t Send(CallContext& ctx, uint32_t timeoutMs, const uint8_t* data, size_t n) override {
    return Move(ctx, timeoutMs, const_cast<uint8_t*>(data), n, nullptr, true);
  }
  uint32_t Receive(CallContext& ctx, uint32_t timeoutMs, uint8_t* buffer, size_t n,
                   size_t* received) override {
    return Move(ctx, timeoutMs, buffer, n, received, false);
  }
  uint32_t Close(CallContext&) override {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    return 0;
  }
  int fd() const { return fd_; }

 private:
  static constexpr char kModule[] = "SocketStream";

  uint32_t Move(CallContext& ctx, uint32_t timeoutMs, uint8_t* p, size_t n, size_t* moved,
                bool send) {
    size_t done = 0;
    if (moved) *moved = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < n) {
      if (fd_ < 0) return BU_FAIL(ctx, kBroken);
      if (progress_ && progress_->CheckCancel()) return BU_FAIL(ctx, 0x20000002);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return BU_FAIL(ctx, kTimedOut);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      pollfd pfd{fd_, static_cast<short>(send ? POLLOUT : POLLIN), 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (ready < 0 && errno != EINTR) return BU_FAIL(ctx, kBroken);
      if (ready <= 0) continue;
      const ssize_t r = send ? ::send(fd_, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::recv(fd_, p + done, n - done, MSG_DONTWAIT);
      if (r > 0) {
        done += static_cast<size_t>(r);
        if (moved) *moved = done;
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return BU_FAIL(ctx, kBroken);
      }
    }
    return 0;
  }

  int fd_;
  TransferProgress* progress_;
};

// Two connected ends: first the client's, then the server's.
inline std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> MakeSocketPair(
    TransferProgress* clientProgress = nullptr, TransferProgress* serverProgress = nullptr) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<SocketStream>(fds[0], clientProgress),
          std::make_unique<SocketStream>(fds[1], serverProgress)};
}

}  // namespace bueng::test
