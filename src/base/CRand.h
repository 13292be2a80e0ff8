// The engine's own small pseudo-random generator for the places whose formulas expect the C
// library's rand(): values 0..32767 from a linear congruential sequence. It jitters waits and
// never guards a secret (secrets come from the cryptographic source). The host's rand/srand state
// is never touched. Thread-safe.
#pragma once
#include <cstdint>

namespace bueng {

inline constexpr uint32_t kCRandMax = 32767;

// The next value, 0..kCRandMax. The sequence starts from the monotonic clock at first use.
uint32_t CRandNext();
// Restarts the sequence from `seed` (tests).
void CRandSeed(uint32_t seed);

}  // namespace bueng
