// Fault injection for the sockets of the platform layer, in the style of the file seams: fail the
// n-th connect, accept, send or receive with a chosen errno, cut a connection after a number of
// bytes sent, or stall an operation (it then waits as if the peer never answered, until its
// deadline or a cancel). A seam can be limited to the connecting side (client) or the accepting
// side (server), since tests run both ends in one process. Process-wide; nothing is armed unless
// a test arms it.
#pragma once
#include <cstdint>

namespace bueng::platform::netfaults {

enum class NetOp { Connect, Accept, Send, Receive };
// Which sockets a seam applies to: those that connected, those that were accepted, or both.
enum class Side { Any, Client, Server };

// Counting from now, the n-th call (n >= 1) of `op` on `side` fails with `err`.
void Arm(NetOp op, uint32_t n, int err, Side side = Side::Any);
// Every later call of `op` on `side` waits without result until its deadline or a cancel.
void ArmStall(NetOp op, Side side = Side::Any);
// Sockets of `side` send `bytes` more bytes in all; the send that passes the limit sends up to
// it, then the connection is shut down both ways and the send fails with ECONNRESET.
void ArmCut(uint64_t bytes, Side side = Side::Any);
// Disarms every seam.
void Reset();

// Called by the layer before the real call: 0 to go on, else the errno to fail with.
int Hit(NetOp op, bool server);
// True when `op` is stalled for this side.
bool Stalled(NetOp op, bool server);
// How many more bytes this side may send before the cut (UINT64_MAX when no cut is armed).
uint64_t BytesBeforeCut(bool server);
// Counts bytes this side sent against the cut.
void NoteSent(uint64_t n, bool server);

// Disarms every seam when it goes out of scope.
class ScopedReset {
 public:
  ScopedReset() = default;
  ~ScopedReset() { Reset(); }
  ScopedReset(const ScopedReset&) = delete;
  ScopedReset& operator=(const ScopedReset&) = delete;
};

}  // namespace bueng::platform::netfaults
