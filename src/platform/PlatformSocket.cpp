/*
 * Provides TCP client and server sockets over nonblocking POSIX descriptors, and turns every
 * blocking step into a poll loop bounded by a deadline and an optional cancel callback. Host names
 * are resolved by getaddrinfo on a detached thread, so the caller can stop waiting at its
 * deadline; address literals are parsed directly. A Socket owns one descriptor (fd_, -1 when
 * closed), the last error code (error_) and a flag that marks accepted connections (server_).
 * Connect or Listen plus Accept open it, SendAll, ReceiveAll and ReceiveSome move data, and
 * CloseGracefully or Close end it. Each operation first asks netfaults whether to fail with a
 * code, to only wait instead of transferring, or to cut sending after some number of bytes.
 */
#include "platform/PlatformSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/SocketFaults.h"

namespace bueng::platform {
namespace {

using netfaults::NetOp;

// Applied by ApplyOptions to every connected or accepted socket: keepalive probes start after a
// minute without traffic.
constexpr int kKeepAliveIdleSeconds = 60;
// CloseGracefully discards incoming data in 200-byte reads and stops after 64 KiB in total, so a
// peer that keeps sending cannot hold the close open until the drain deadline.
constexpr size_t kDrainChunk = 200;
constexpr size_t kDrainLimit = 64 * 1024;

// Milliseconds left until `deadline`, rounded up, at most `cap`; 0 when it has passed.
int MsLeft(NetDeadline deadline, uint32_t cap) {
  const auto now = NetClock::now();
  if (now >= deadline) return 0;
  // Rounding up keeps a nonzero wait until the deadline has truly passed, because callers treat 0
  // as timed out. For example, 1500 µs left gives 2499 / 1000 = 2 ms, and 1 µs left gives 1 ms.
  // With 3 s left and a cap of 500, the answer is 500.
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count() + 999;
  return static_cast<int>(std::min<int64_t>(left / 1000, cap));
}

bool WouldBlock(int err) {
  // EINTR counts as would-block, so an interrupted call is retried after a wait instead of
  // failing.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

void FillAddress(const sockaddr* sa, socklen_t len, NetAddress& out) {
  // Resetting first zeroes any bytes past `len`. An address longer than the storage is truncated
  // to it.
  out = NetAddress{};
  const socklen_t n = std::min<socklen_t>(len, sizeof(out.storage));
  std::memcpy(out.storage, sa, n);
  out.length = n;
}

// What the caller and the lookup worker share; each holds a reference, the last one frees it.
struct Lookup {
  std::mutex lock;
  std::condition_variable doneSignal;
  bool done = false;
  int result = 0;
  std::vector<NetAddress> addresses;
};

// Keeps only IPv4 and IPv6 results and publishes them under the lock. The caller may already have
// returned on timeout or cancel; the shared Lookup then stays alive until this worker drops its
// reference, and the result is discarded.
void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& name, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  std::vector<NetAddress> found;
  if (rc == 0) {
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      NetAddress a;
      FillAddress(ai->ai_addr, ai->ai_addrlen, a);
      found.push_back(a);
    }
    freeaddrinfo(list);
  }
  std::lock_guard<std::mutex> guard(lookup->lock);
  lookup->result = rc;
  lookup->addresses = std::move(found);
  lookup->done = true;
  lookup->doneSignal.notify_all();
}

}  // namespace

NetDeadline NetDeadlineAfter(uint32_t ms) {
  return NetClock::now() + std::chrono::milliseconds(ms);
}

bool NetAddress::IsIpv6() const {
  // An address shorter than sockaddr_in6, including an empty one, never counts as IPv6.
  return length >= sizeof(sockaddr_in6) &&
         reinterpret_cast<const sockaddr*>(storage)->sa_family == AF_INET6;
}

std::string NetAddress::HostText() const {
  char text[INET6_ADDRSTRLEN] = {};
  const auto* sa = reinterpret_cast<const sockaddr*>(storage);
  // Any family other than AF_INET6 is formatted as IPv4.
  if (length == 0) return std::string();
  if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage)->sin6_addr, text,
              sizeof(text));
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage)->sin_addr, text,
              sizeof(text));
  }
  return text;
}

bool ParseAddressLiteral(const std::string& name, uint16_t port, NetAddress& out) {
  // Dotted IPv4 text is tried before IPv6. A false answer means the name is not a literal and must
  // go to the resolver. The port is stored in network byte order.
  sockaddr_in v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    FillAddress(reinterpret_cast<sockaddr*>(&v4), sizeof(v4), out);
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    FillAddress(reinterpret_cast<sockaddr*>(&v6), sizeof(v6), out);
    return true;
  }
  return false;
}

NetStatus ResolveHost(const std::string& name, uint16_t port, NetDeadline deadline,
                      const NetCancel& cancel, std::vector<NetAddress>& out) {
  out.clear();
  // An empty name is reported as not found without starting a lookup.
  if (name.empty()) return NetStatus::kNotFound;
  NetAddress literal;
  if (ParseAddressLiteral(name, port, literal)) {
    out.push_back(literal);
    return NetStatus::kOk;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread captures its own copies of name and port and shares only the Lookup, so it never
    // reads the caller's memory after ResolveHost returns.
    std::thread([lookup, name, port] { RunLookup(lookup, name, port); }).detach();
  } catch (...) {
    return NetStatus::kFailed;
  }
  std::unique_lock<std::mutex> guard(lookup->lock);
  for (;;) {
    if (lookup->done) break;
    // Waits of at most 500 ms mean cancel is polled at least twice a second. `done` is checked
    // after every wake, which also covers spurious wakeups.
    const int ms = MsLeft(deadline, 500);
    if (ms == 0) return NetStatus::kTimedOut;
    lookup->doneSignal.wait_for(guard, std::chrono::milliseconds(ms));
    if (lookup->done) break;
    if (cancel && cancel()) return NetStatus::kCancelled;
  }
  // A getaddrinfo error and a result with no IPv4 or IPv6 entry both answer kNotFound.
  if (lookup->result != 0 || lookup->addresses.empty()) return NetStatus::kNotFound;
  out = lookup->addresses;
  return NetStatus::kOk;
}

Socket::~Socket() {
  Close();
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), server_(other.server_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    server_ = other.server_;
  }
  return *this;
}

// Records the error code for the caller and always answers kFailed.
NetStatus Socket::Fail(int err) {
  error_ = err;
  return NetStatus::kFailed;
}

// Failures to set options are ignored. A negative bufferBytes keeps the kernel's buffer sizes.
// TCP_NODELAY sends small writes at once.
void Socket::ApplyOptions(int bufferBytes) {
  int on = 1;
  (void)setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  int idle = kKeepAliveIdleSeconds;
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (bufferBytes >= 0) SetBufferSizes(bufferBytes);
}

void Socket::SetBufferSizes(int bytes) {
  if (fd_ < 0) return;
  (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

int Socket::ReceiveBufferSize() const {
  int v = 0;
  socklen_t len = sizeof(v);
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) return -1;
  return v;
}

Socket::Wait Socket::PollOnce(bool forWrite, int ms) {
  pollfd p{};
  p.fd = fd_;
  p.events = forWrite ? POLLOUT : POLLIN;
  const int rc = poll(&p, 1, ms);
  // An interrupted poll counts as "nothing yet", so WaitFor re-checks the deadline and the cancel
  // callback.
  if (rc < 0) return errno == EINTR ? Wait::kNothing : Wait::kError;
  if (rc == 0) return Wait::kNothing;
  // Errors and hang-ups count as ready: the transfer that follows reports them.
  return (p.revents & POLLNVAL) != 0 ? Wait::kError : Wait::kReady;
}

NetStatus Socket::WaitFor(bool forWrite, bool stalled, NetDeadline deadline,
                          const NetCancel& cancel, uint32_t sliceMs) {
  // Slices are at most sliceMs long. With a deadline 1200 ms away and a 500 ms slice, it waits
  // 500, 500 and 200 ms, then answers kTimedOut. When stalled, it only sleeps and never reports
  // ready, so it ends by timeout or cancel. A cancel is checked before readiness and wins over it.
  for (;;) {
    const int ms = MsLeft(deadline, sliceMs);
    if (ms == 0) return NetStatus::kTimedOut;
    Wait w = Wait::kNothing;
    if (stalled) {
      (void)poll(nullptr, 0, ms);
    } else {
      w = PollOnce(forWrite, ms);
    }
    // POLLNVAL does not set errno, so a zero errno is reported as EBADF.
    if (w == Wait::kError) return Fail(errno != 0 ? errno : EBADF);
    if (cancel && cancel()) return NetStatus::kCancelled;
    if (w == Wait::kReady) return NetStatus::kOk;
  }
}

NetStatus Socket::Connect(const NetAddress& to, int bufferBytes, NetDeadline deadline,
                          const NetCancel& cancel, uint32_t stepMs) {
  Close();
  error_ = 0;
  server_ = false;
  const auto* sa = reinterpret_cast<const sockaddr*>(to.storage);
  // Socket creation failure answers kNoSocket instead of kFailed. Options are applied before
  // connect so the buffer sizes are in place during the handshake.
  fd_ = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) {
    error_ = errno;
    return NetStatus::kNoSocket;
  }
  ApplyOptions(bufferBytes);
  if (const int err = netfaults::Hit(NetOp::Connect, false); err != 0) {
    Close();
    return Fail(err);
  }
  // A nonblocking connect normally answers EINPROGRESS. Writability then means the attempt has
  // finished, and SO_ERROR tells whether it succeeded (for example, ECONNREFUSED). Every failure
  // path closes the descriptor.
  if (connect(fd_, sa, to.length) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    Close();
    return Fail(err);
  }
  const bool stalled = netfaults::Stalled(NetOp::Connect, false);
  const NetStatus st = WaitFor(true, stalled, deadline, cancel, stepMs);
  if (st != NetStatus::kOk) {
    Close();
    return st;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    Close();
    return Fail(err);
  }
  return NetStatus::kOk;
}

NetStatus Socket::SendAll(const uint8_t* data, size_t n, NetDeadline deadline,
                          const NetCancel& cancel, size_t* sent, uint32_t sliceMs) {
  size_t done = 0;
  // The destructor writes the count to *sent on every return path, failures included, so the
  // caller always learns how many bytes went out.
  struct Report {
    size_t* to;
    const size_t& done;
    ~Report() {
      if (to != nullptr) *to = done;
    }
  } report{sent, done};
  if (fd_ < 0) return Fail(ENOTCONN);
  if (const int err = netfaults::Hit(NetOp::Send, server_); err != 0) return Fail(err);
  const bool stalled = netfaults::Stalled(NetOp::Send, server_);
  while (done < n) {
    const uint64_t left = netfaults::BytesBeforeCut(server_);
    // Once the allowed byte count is used up, both directions are shut down and the send fails
    // with ECONNRESET. Before that, each send is capped to the remaining count.
    if (left == 0) {
      (void)shutdown(fd_, SHUT_RDWR);
      return Fail(ECONNRESET);
    }
    if (!stalled) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, left));
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
      // signal.
      const ssize_t r = send(fd_, data + done, want, MSG_NOSIGNAL);
      if (r > 0) {
        done += static_cast<size_t>(r);
        netfaults::NoteSent(static_cast<uint64_t>(r), server_);
        // After a partial send the loop retries at once. Cancel is checked only while bytes
        // remain.
        if (done < n && cancel && cancel()) return NetStatus::kCancelled;
        continue;
      }
      if (r < 0 && !WouldBlock(errno)) return Fail(errno);
    }
    const NetStatus st = WaitFor(true, stalled, deadline, cancel, sliceMs);
    if (st != NetStatus::kOk) return st;
  }
  return NetStatus::kOk;
}

NetStatus Socket::ReceiveAll(uint8_t* buffer, size_t n, NetDeadline deadline,
                             const NetCancel& cancel, size_t* got) {
  size_t done = 0;
  NetStatus st = NetStatus::kOk;
  if (fd_ < 0) {
    st = Fail(ENOTCONN);
  } else if (const int err = netfaults::Hit(NetOp::Receive, server_); err != 0) {
    st = Fail(err);
  }
  while (st == NetStatus::kOk && done < n) {
    size_t one = 0;
    // Reads in 1000 ms wait slices until exactly n bytes arrive. If the peer closes early, the
    // answer is kClosed and *got holds the partial count.
    st = ReceiveUpTo(buffer + done, n - done, deadline, cancel, &one, 1000);
    done += one;
    if (st == NetStatus::kOk && done < n && cancel && cancel()) st = NetStatus::kCancelled;
  }
  if (got != nullptr) *got = done;
  return st;
}

NetStatus Socket::ReceiveSome(uint8_t* buffer, size_t n, NetDeadline deadline,
                              const NetCancel& cancel, size_t* got, uint32_t sliceMs) {
  // Returns after the first read that yields any bytes, possibly fewer than n.
  if (got != nullptr) *got = 0;
  if (fd_ < 0) return Fail(ENOTCONN);
  if (const int err = netfaults::Hit(NetOp::Receive, server_); err != 0) return Fail(err);
  return ReceiveUpTo(buffer, n, deadline, cancel, got, sliceMs);
}

NetStatus Socket::ReceiveUpTo(uint8_t* buffer, size_t n, NetDeadline deadline,
                              const NetCancel& cancel, size_t* got, uint32_t sliceMs) {
  if (got != nullptr) *got = 0;
  const bool stalled = netfaults::Stalled(NetOp::Receive, server_);
  for (;;) {
    if (!stalled) {
      const ssize_t r = recv(fd_, buffer, n, 0);
      if (r > 0) {
        if (got != nullptr) *got = static_cast<size_t>(r);
        return NetStatus::kOk;
      }
      // A zero-byte read means the peer closed its sending side.
      if (r == 0) return NetStatus::kClosed;
      if (!WouldBlock(errno)) return Fail(errno);
    }
    const NetStatus st = WaitFor(false, stalled, deadline, cancel, sliceMs);
    if (st != NetStatus::kOk) return st;
  }
}

NetStatus Socket::WaitWritable(NetDeadline deadline, const NetCancel& cancel) {
  if (fd_ < 0) return Fail(ENOTCONN);
  return WaitFor(true, false, deadline, cancel);
}

void Socket::CloseGracefully(uint32_t drainMs, const NetCancel& cancel) {
  if (fd_ < 0) return;
  (void)shutdown(fd_, SHUT_WR);
  const NetDeadline deadline = NetDeadlineAfter(drainMs);
  uint8_t sink[kDrainChunk];
  size_t drained = 0;
  while (drained < kDrainLimit) {
    const ssize_t r = recv(fd_, sink, sizeof(sink), 0);
    if (r > 0) {
      drained += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || !WouldBlock(errno)) break;
    if (WaitFor(false, false, deadline, cancel) != NetStatus::kOk) break;
  }
  Close();
}

void Socket::Close() {
  // Calling Close more than once is harmless, and error_ is left unchanged.
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

NetStatus Socket::Listen(const NetAddress& at, int backlog) {
  Close();
  error_ = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(at.storage);
  fd_ = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return Fail(errno);
  int on = 1;
  (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (sa->sa_family == AF_INET6) (void)setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (bind(fd_, sa, at.length) != 0 || listen(fd_, backlog) != 0) {
    const int err = errno;
    Close();
    return Fail(err);
  }
  return NetStatus::kOk;
}

uint16_t Socket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Answers 0 when closed. After binding to port 0, this reports the port the kernel chose.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string Socket::PeerHostText() const {
  NetAddress peer;
  socklen_t len = sizeof(peer.storage);
  // Answers an empty string when the socket is closed or has no connected peer.
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(peer.storage), &len) != 0)
    return std::string();
  peer.length = len;
  return peer.HostText();
}

NetStatus Socket::Accept(NetDeadline deadline, const NetCancel& cancel, int bufferBytes,
                         Socket& out) {
  // Closing `out` first means `out` is closed on every failure, and the listener's error_ holds
  // the failure code.
  out.Close();
  if (fd_ < 0) return Fail(ENOTCONN);
  if (const int err = netfaults::Hit(NetOp::Accept, true); err != 0) return Fail(err);
  const bool stalled = netfaults::Stalled(NetOp::Accept, true);
  for (;;) {
    if (!stalled) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        out.fd_ = fd;
        out.error_ = 0;
        // Marks the connection as the server side for netfaults and gives it the same options as
        // an outgoing connection.
        out.server_ = true;
        out.ApplyOptions(bufferBytes);
        return NetStatus::kOk;
      }
      // A connection that went away before it was taken is not the listener's failure.
      if (!WouldBlock(errno) && errno != ECONNABORTED && errno != EPROTO) return Fail(errno);
    }
    const NetStatus st = WaitFor(false, stalled, deadline, cancel);
    if (st != NetStatus::kOk) return st;
  }
}

}  // namespace bueng::platform
