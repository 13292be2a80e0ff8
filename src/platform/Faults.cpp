#include "platform/Faults.h"

#include <atomic>
#include <mutex>

namespace bueng::platform::faults {
namespace {

constexpr int kOps = 7;

struct Seam {
  std::atomic<bool> armed{false};
  uint32_t target = 0;
  uint32_t count = 0;
  int err = 0;
  bool repeat = false;
};

struct Seams {
  std::mutex lock;
  Seam seam[kOps];
};

std::atomic<bool> gOpenat2Missing{false};
std::atomic<bool> gNameCaseFolded{false};

Seams& All() {
  static Seams seams;
  return seams;
}

}  // namespace

void Arm(Op op, uint32_t n, int err, bool repeat) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  Seam& seam = s.seam[static_cast<int>(op)];
  seam.target = n == 0 ? 1 : n;
  seam.count = 0;
  seam.err = err;
  seam.repeat = repeat;
  seam.armed.store(true, std::memory_order_release);
}

void Disarm(Op op) {
  Seams& s = All();
  std::lock_guard<std::mutex> guard(s.lock);
  s.seam[static_cast<int>(op)].armed.store(false, std::memory_order_release);
}

void SetOpenat2Missing(bool missing) {
  gOpenat2Missing.store(missing, std::memory_order_relaxed);
}

bool Openat2Missing() {
  return gOpenat2Missing.load(std::memory_order_relaxed);
}

void SetNameCaseFolded(bool folded) {
  gNameCaseFolded.store(folded, std::memory_order_relaxed);
}

bool NameCaseFolded() {
  return gNameCaseFolded.load(std::memory_order_relaxed);
}

void Reset() {
  gOpenat2Missing.store(false, std::memory_order_relaxed);
  gNameCaseFolded.store(false, std::memory_order_relaxed);
  for (int i = 0; i < kOps; ++i) Disarm(static_cast<Op>(i));
}

int Hit(Op op) {
  Seams& s = All();
  Seam& seam = s.seam[static_cast<int>(op)];
  if (!seam.armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!seam.armed.load(std::memory_order_relaxed)) return 0;
  ++seam.count;
  if (seam.count < seam.target) return 0;
  if (!seam.repeat) seam.armed.store(false, std::memory_order_release);
  return seam.err;
}

}  // namespace bueng::platform::faults
