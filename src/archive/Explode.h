// The decoder of the legacy implode compression (the older clients' compressed blocks and the
// chunks of package files). The output is bounded by the caller: it never writes past `out`, so
// a short stream cannot expand beyond the size its block or chunk states.
//
// Stream layout: byte 0 is the literal mode (0 = literals stored as 8 raw bits, 1 = literals
// Shannon-Fano coded), byte 1 the dictionary size as 4, 5 or 6 (1, 2 or 4 KiB of history); then
// a bit stream read from the lowest bit of each byte up. Each item starts with a flag bit: 0 = a
// literal, 1 = a copy of a length (coded, 2..518; the length 519 ends the stream) and a distance
// (coded high part and 2 or dictionary-size raw low bits). Codes are canonical Shannon-Fano codes
// sent with their bits inverted, most significant first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace bueng {

// Expands the imploded stream `in` into `out`. True when the stream is well formed and ends with
// its end code within `in`; `produced` then holds the number of bytes written. False for an
// unknown literal mode or dictionary size, a code that is not in the tables, a distance reaching
// before the first byte, input that runs out before the end code, or output that would pass the
// end of `out` (the caller's stated size); `produced` then holds the bytes written before the
// fault. Callers that expect an exact size compare `produced` with it.
[[nodiscard]] bool Explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced);

}  // namespace bueng
