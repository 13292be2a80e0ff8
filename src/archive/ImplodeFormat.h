// Constants of the legacy implode stream, shared by the decoder (Explode) and the test encoder.
//
// The three code tables are given in compact form: each byte stands for ((n - 1) << 4) | bits,
// that is n successive symbols whose codes are `bits` long. Within a table the codes are
// canonical: shorter codes first, equal lengths in symbol order, numbered upwards from zero; the
// stream carries each code's bits inverted, most significant first.
#pragma once
#include <array>
#include <cstdint>

namespace bueng::implode {

// Byte 0: how literals are sent.
inline constexpr uint8_t kLiteralsRaw = 0;    // 8 bits each, lowest first
inline constexpr uint8_t kLiteralsCoded = 1;  // through the literal code
// Byte 1: the number of low distance bits, and so the history the stream may reach back into.
inline constexpr uint8_t kMinDictionaryBits = 4;  // 1 KiB
inline constexpr uint8_t kMaxDictionaryBits = 6;  // 4 KiB
inline constexpr size_t kHeaderBytes = 2;

// Copy lengths: the length code's symbol gives a base and a number of extra bits that follow.
inline constexpr unsigned kShortestCopy = 2;  // its distance has only 2 low bits
inline constexpr unsigned kShortCopyDistanceBits = 2;
inline constexpr unsigned kEndLength = 519;  // the length that ends the stream
inline constexpr unsigned kLongestCopy = kEndLength - 1;
inline constexpr std::array<uint16_t, 16> kLengthBase = {3,  2,  4,  5,  6,  7,  8,   9,
                                                         10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr std::array<uint8_t, 16> kLengthExtraBits = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             1, 2, 3, 4, 5, 6, 7, 8};
// The distance code gives the high 6 bits of (distance - 1).
inline constexpr unsigned kDistanceSymbols = 64;
inline constexpr unsigned kLiteralSymbols = 256;
inline constexpr unsigned kLengthSymbols = 16;
inline constexpr unsigned kMaxCodeBits = 13;

inline constexpr std::array<uint8_t, 98> kLiteralCodeLengths = {
    11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
inline constexpr std::array<uint8_t, 6> kLengthCodeLengths = {2, 35, 36, 53, 38, 23};
inline constexpr std::array<uint8_t, 7> kDistanceCodeLengths = {2, 20, 53, 230, 247, 151, 248};

// Expands a compact table into one code length per symbol.
template <size_t Symbols, size_t N>
constexpr std::array<uint8_t, Symbols> ExpandCodeLengths(const std::array<uint8_t, N>& compact) {
  std::array<uint8_t, Symbols> lengths{};
  size_t symbol = 0;
  for (uint8_t b : compact)
    for (unsigned n = (b >> 4) + 1u; n > 0 && symbol < Symbols; --n)
      lengths[symbol++] = static_cast<uint8_t>(b & 15);
  return lengths;
}

}  // namespace bueng::implode
