/*
 * Produces values 0..32767 from a 32-bit linear congruential state that lives in one atomic shared
 * by all callers.
 */
#include "base/CRand.h"

#include <atomic>
#include <chrono>

namespace bueng {
namespace {

// Lies outside every 32-bit state, so it marks a sequence that has not been seeded yet.
constexpr uint64_t kUnseeded = UINT64_MAX;
std::atomic<uint64_t> g_state{kUnseeded};

uint32_t Step(uint32_t state) {
  return state * 214013u + 2531011u;
}

}  // namespace

uint32_t CRandNext() {
  uint64_t current = g_state.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t state =
        current == kUnseeded
            ? static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())
            : static_cast<uint32_t>(current);
    const uint32_t next = Step(state);
    // On failure, current is reloaded and the step is retried; for example Step(0) is 2531011,
    // which yields 38.
    if (g_state.compare_exchange_weak(current, next, std::memory_order_relaxed))
      return (next >> 16) & kCRandMax;
  }
}

void CRandSeed(uint32_t seed) {
  g_state.store(seed, std::memory_order_relaxed);
}

}  // namespace bueng
