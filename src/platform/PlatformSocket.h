// TCP sockets of the platform layer, both roles: name resolution that a cancel can interrupt, a
// non-blocking connect polled in steps, exact sends and receives against a deadline, an orderly
// close with a bounded drain, and listen/accept for the server role. IPv4 and IPv6.
//
// Every socket is non-blocking and close-on-exec; every wait is a `poll` of at most one second
// (500 ms for the connect) after which the caller's cancel check is asked; every send uses
// MSG_NOSIGNAL, so a peer that resets never raises SIGPIPE in the host. Results are a status the
// caller turns into its own codes; the errno of a failure is kept for logs.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bueng::platform {

using NetClock = std::chrono::steady_clock;
using NetDeadline = NetClock::time_point;

// A deadline `ms` milliseconds from now.
NetDeadline NetDeadlineAfter(uint32_t ms);

// Asked between waits; true stops the operation with kCancelled. May be empty.
using NetCancel = std::function<bool()>;

enum class NetStatus {
  kOk,
  kTimedOut,   // the deadline passed first
  kClosed,     // the peer closed the connection (end of stream)
  kFailed,     // a system error (reset, refused, unreachable, ...): see Socket::lastError
  kCancelled,  // the cancel check said stop
  kNotFound,   // a name that could not be resolved
  kNoSocket,   // no socket could be created (descriptors or memory exhausted)
};

// An IPv4 or IPv6 socket address with its port, opaque to callers.
struct NetAddress {
  alignas(8) uint8_t storage[28] = {};  // room for the largest (IPv6) form
  uint32_t length = 0;
  bool IsIpv6() const;
  // "a.b.c.d" or "x:y::z", without the port.
  std::string HostText() const;
};

// A dotted IPv4 or an IPv6 literal as an address, without a lookup ("255.255.255.255" is an
// address like any other). False when `name` is not a literal.
bool ParseAddressLiteral(const std::string& name, uint16_t port, NetAddress& out);

// The addresses of `name` in the resolver's order: a literal at once, a host name looked up on a
// worker thread while the caller polls in 500 ms steps, asking `cancel` after each. A cancel or
// the deadline leaves the worker to end on its own; it owns its half of a shared record and
// touches nothing else. kNotFound for an empty or unknown name.
NetStatus ResolveHost(const std::string& name, uint16_t port, NetDeadline deadline,
                      const NetCancel& cancel, std::vector<NetAddress>& out);

// Socket buffer sizes of a connection: 32768 bytes each unless the line is throttled, when they
// are set to 0 (the kernel's minimum), so that the pause after a transfer governs the rate.
inline constexpr int kNetBufferBytes = 32768;

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  // The errno of the last failure (0 when none).
  int lastError() const { return error_; }
  // True on a socket that was accepted by a listener (the server role).
  bool serverSide() const { return server_; }

  // Creates a socket for `to` with keep-alive, no send delay and both buffers `bufferBytes`
  // (negative: the system's default), and connects it, waiting in `stepMs` steps and asking
  // `cancel` after each, until `deadline` (kTimedOut). A refused or failed connect is kFailed.
  NetStatus Connect(const NetAddress& to, int bufferBytes, NetDeadline deadline,
                    const NetCancel& cancel, uint32_t stepMs = 500);

  // Sends all n bytes. `sent` (optional) holds the count that went out, also after a failure.
  // Waits are sliced at `sliceMs` (at most 1000).
  NetStatus SendAll(const uint8_t* data, size_t n, NetDeadline deadline, const NetCancel& cancel,
                    size_t* sent, uint32_t sliceMs = 1000);
  // Receives exactly n bytes; `got` (optional) holds the count that arrived.
  NetStatus ReceiveAll(uint8_t* buffer, size_t n, NetDeadline deadline, const NetCancel& cancel,
                       size_t* got);
  // Receives between 1 and n bytes: what is there, after waiting for the first.
  NetStatus ReceiveSome(uint8_t* buffer, size_t n, NetDeadline deadline, const NetCancel& cancel,
                        size_t* got, uint32_t sliceMs = 1000);
  // Waits until the socket takes data (kOk) or the deadline passes.
  NetStatus WaitWritable(NetDeadline deadline, const NetCancel& cancel);

  // Sets both buffer sizes; the receive buffer size as the system reports it (-1 on failure).
  void SetBufferSizes(int bytes);
  int ReceiveBufferSize() const;

  // Orderly close: shuts the sending direction, then reads and drops what the peer still sends,
  // 200 bytes at a time, until the peer closes, an error, a cancel, or `drainMs` in all; then
  // closes the socket.
  void CloseGracefully(uint32_t drainMs, const NetCancel& cancel);
  // Closes at once.
  void Close();

  // Server role. Binds a listening socket to `at` (port 0: one the system picks).
  NetStatus Listen(const NetAddress& at, int backlog);
  // The port the socket is bound to (0 when unknown).
  uint16_t LocalPort() const;
  // The connected peer's address without its port ("" when unknown): a server's log and its
  // limits per client address.
  std::string PeerHostText() const;
  // Waits for a connection until `deadline` and sets `out` to it (same options as Connect).
  NetStatus Accept(NetDeadline deadline, const NetCancel& cancel, int bufferBytes, Socket& out);

 private:
  enum class Wait { kReady, kNothing, kError };
  // One poll of at most `ms` for reading or writing; a hang-up counts as ready.
  Wait PollOnce(bool forWrite, int ms);
  // Waits in slices of at most `sliceMs`, asking `cancel` after each; a stalled operation
  // only lets the slices pass.
  NetStatus WaitFor(bool forWrite, bool stalled, NetDeadline deadline, const NetCancel& cancel,
                    uint32_t sliceMs = 1000);
  NetStatus ReceiveUpTo(uint8_t* buffer, size_t n, NetDeadline deadline, const NetCancel& cancel,
                        size_t* got, uint32_t sliceMs);
  NetStatus Fail(int err);
  void ApplyOptions(int bufferBytes);

  int fd_ = -1;
  int error_ = 0;
  bool server_ = false;
};

}  // namespace bueng::platform
