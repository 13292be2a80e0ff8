/*
 * Keeps process-wide fault seams for the socket layer in one mutex-guarded singleton: four seams
 * indexed by NetOp, each with a counted failure and a stall flag, plus one byte cut shared by all
 * sends. The Arm functions set state and raise gAnyArmed. Hit, Stalled, BytesBeforeCut and
 * NoteSent read it, returning at once without the lock while the flag is down. Only Reset lowers
 * the flag, so after a seam has fired, later calls still take the lock until Reset.
 */
#include "platform/SocketFaults.h"

#include <atomic>
#include <mutex>

namespace bueng::platform::netfaults {
namespace {

// One slot per NetOp enumerator; Arm, ArmStall, Hit and Stalled index seam by casting the
// enumerator.
constexpr int kOps = 4;

struct Seam {
  uint32_t target = 0;
  uint32_t count = 0;
  int err = 0;
  Side side = Side::Any;
  bool stall = false;
  Side stallSide = Side::Any;
};

struct Seams {
  std::mutex lock;
  Seam seam[kOps];
  bool cutArmed = false;
  uint64_t cutLeft = 0;
  Side cutSide = Side::Any;
};

// Fast path: nothing armed means no lock is taken on the hot send and receive paths.
std::atomic<bool> gAnyArmed{false};

Seams& All() {
  static Seams seams;
  return seams;
}

bool Applies(Side side, bool server) {
  // Client matches only sockets where server is false, Server only those where it is true.
  return side == Side::Any || (side == Side::Server) == server;
}

}  // namespace

void Arm(NetOp op, uint32_t n, int err, Side side) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  Seam& seam = s.seam[static_cast<int>(op)];
  // An n of 0 is taken as 1, so the very next call fails; arming again restarts the count from
  // zero.
  seam.target = n == 0 ? 1 : n;
  seam.count = 0;
  seam.err = err;
  seam.side = side;
  gAnyArmed.store(true, std::memory_order_release);
}

void ArmStall(NetOp op, Side side) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  Seam& seam = s.seam[static_cast<int>(op)];
  seam.stall = true;
  seam.stallSide = side;
  gAnyArmed.store(true, std::memory_order_release);
}

void ArmCut(uint64_t bytes, Side side) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cutArmed = true;
  s.cutLeft = bytes;
  s.cutSide = side;
  gAnyArmed.store(true, std::memory_order_release);
}

void Reset() {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  for (Seam& seam : s.seam) seam = Seam{};
  s.cutArmed = false;
  s.cutLeft = 0;
  gAnyArmed.store(false, std::memory_order_release);
}

int Hit(NetOp op, bool server) {
  if (!gAnyArmed.load(std::memory_order_acquire)) return 0;
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  Seam& seam = s.seam[static_cast<int>(op)];
  if (seam.target == 0 || !Applies(seam.side, server)) return 0;
  // Only calls on a matching side count: with target 3, the first two return 0, the third returns
  // err and sets target to 0, disarming the seam.
  if (++seam.count != seam.target) return 0;
  seam.target = 0;
  return seam.err;
}

bool Stalled(NetOp op, bool server) {
  if (!gAnyArmed.load(std::memory_order_acquire)) return false;
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  const Seam& seam = s.seam[static_cast<int>(op)];
  return seam.stall && Applies(seam.stallSide, server);
}

uint64_t BytesBeforeCut(bool server) {
  if (!gAnyArmed.load(std::memory_order_acquire)) return UINT64_MAX;
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.cutArmed || !Applies(s.cutSide, server)) return UINT64_MAX;
  return s.cutLeft;
}

void NoteSent(uint64_t n, bool server) {
  if (!gAnyArmed.load(std::memory_order_acquire)) return;
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.cutArmed || !Applies(s.cutSide, server)) return;
  // Saturates at zero: a send larger than what is left leaves 0 rather than wrapping.
  s.cutLeft = n < s.cutLeft ? s.cutLeft - n : 0;
}

}  // namespace bueng::platform::netfaults
