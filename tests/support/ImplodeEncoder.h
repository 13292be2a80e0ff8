// A test-only implode encoder: greedy matching over the whole history the dictionary size allows,
// so that tests can round-trip data through Explode and build package chunks and legacy blocks.
// Nothing in the engine writes imploded data.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/ImplodeFormat.h"

namespace bueng::testing {

// Encodes in one pass. At each position it takes the longest match found at any distance the
// window allows, or else a single literal. On equal lengths the smaller distance wins, because
// only a strictly longer match replaces the best one.
class ImplodeEncoder {
 public:
  // literalMode: implode::kLiteralsRaw or kLiteralsCoded; dictionaryBits: 4..6.
  static std::vector<uint8_t> Encode(std::span<const uint8_t> data, uint8_t literalMode,
                                     uint8_t dictionaryBits) {
    // out_ starts with two header bytes, the literal mode and the dictionary bits, ahead of the
    // bit stream.
    ImplodeEncoder e;
    e.out_ = {literalMode, dictionaryBits};
    // The window is 64 << dictionaryBits: 1024 bytes for 4 bits, 2048 for 5, 4096 for 6.
    const size_t window = size_t{64} << dictionaryBits;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t bestLen = 0, bestDist = 0;
      const size_t maxLen = std::min<size_t>(implode::kLongestCopy, data.size() - pos);
      // A distance shorter than the match length is allowed. With dist 1, a run of equal bytes is
      // covered by one copy of the byte just before it.
      for (size_t dist = 1; dist <= std::min(pos, window); ++dist) {
        size_t len = 0;
        while (len < maxLen && data[pos + len] == data[pos + len - dist]) ++len;
        // A two-byte match is dropped if its distance is beyond what the short-copy low bits plus
        // a distance code can express.
        if (len == 2 && dist > (size_t{64} << implode::kShortCopyDistanceBits)) continue;
        if (len > bestLen) bestLen = len, bestDist = dist;
        if (bestLen == maxLen) break;
      }
      if (bestLen >= implode::kShortestCopy) {
        e.Copy(bestLen, bestDist, dictionaryBits);
        pos += bestLen;
      } else {
        // A literal is flagged by a 0 bit and a copy by a 1 bit, which Length writes.
        e.Put(0, 1);
        if (literalMode == implode::kLiteralsCoded)
          e.Code(Literal(), data[pos]);
        else
          e.Put(data[pos], 8);
        ++pos;
      }
    }
    // The end marker is sent as a copy length, and it has no distance after it.
    e.Length(implode::kEndLength);
    // Pending bits that don't fill a byte are flushed, padded with zero high bits.
    if (e.count_) e.out_.push_back(static_cast<uint8_t>(e.buffer_));
    return e.out_;
  }

 private:
  void Copy(size_t length, size_t distance, uint8_t dictionaryBits) {
    Length(length);
    // Only the shortest copy uses the fixed short low-bit count. Example: dictionaryBits 4, length
    // 3 and distance 100 give 99 >> 4 = 6 through the distance code, then 99 & 15 = 3 in 4 raw
    // bits.
    const unsigned low =
        length == implode::kShortestCopy ? implode::kShortCopyDistanceBits : dictionaryBits;
    Code(Distance(), static_cast<unsigned>((distance - 1) >> low));
    Put(static_cast<unsigned>((distance - 1) & ((1u << low) - 1)), low);
  }

  struct Codes {
    std::vector<uint8_t> length;
    std::vector<uint16_t> code;
  };
  template <size_t Symbols, size_t N>
  static Codes Canonical(const std::array<uint8_t, N>& compact) {
    const auto lengths = implode::ExpandCodeLengths<Symbols>(compact);
    // Symbols of length 0 keep code 0 and emit no bits.
    Codes c{std::vector<uint8_t>(lengths.begin(), lengths.end()), std::vector<uint16_t>(Symbols)};
    // Codes are canonical. Shorter codes come first, and within one length they go in symbol
    // order. The running value doubles at each new length.
    unsigned next = 0;
    for (unsigned len = 1; len <= implode::kMaxCodeBits; ++len) {
      for (size_t s = 0; s < Symbols; ++s)
        if (lengths[s] == len) c.code[s] = static_cast<uint16_t>(next++);
      next <<= 1;
    }
    return c;
  }
  static const Codes& Literal() {
    // Built once, on first use, from the compact length table.
    static const Codes c = Canonical<implode::kLiteralSymbols>(implode::kLiteralCodeLengths);
    return c;
  }
  static const Codes& LengthCodes() {
    static const Codes c = Canonical<implode::kLengthSymbols>(implode::kLengthCodeLengths);
    return c;
  }
  static const Codes& Distance() {
    static const Codes c = Canonical<implode::kDistanceSymbols>(implode::kDistanceCodeLengths);
    return c;
  }

  void Length(size_t length) {
    Put(1, 1);
    // Scans from the highest symbol down. The first base whose extra-bit range holds the length is
    // chosen.
    for (unsigned s = implode::kLengthSymbols; s-- > 0;) {
      const unsigned base = implode::kLengthBase[s];
      const unsigned extra = implode::kLengthExtraBits[s];
      if (length >= base && length - base < (1u << extra)) {
        Code(LengthCodes(), s);
        Put(static_cast<unsigned>(length - base), extra);
        return;
      }
    }
  }
  // A code's bits inverted, most significant first.
  void Code(const Codes& codes, unsigned symbol) {
    for (unsigned i = codes.length[symbol]; i-- > 0;) Put(((codes.code[symbol] >> i) & 1u) ^ 1u, 1);
  }
  // Packs the low n bits of value least significant first into the current byte. buffer_ never
  // holds more than 7 bits between calls.
  void Put(unsigned value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      buffer_ |= ((value >> i) & 1u) << count_;
      if (++count_ == 8) {
        out_.push_back(static_cast<uint8_t>(buffer_));
        buffer_ = 0;
        count_ = 0;
      }
    }
  }

  std::vector<uint8_t> out_;
  unsigned buffer_ = 0;
  unsigned count_ = 0;
};

}  // namespace bueng::testing
