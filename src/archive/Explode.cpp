// The bounded implode decoder.
#include "archive/Explode.h"

#include <array>

#include "archive/ImplodeFormat.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "Explode";

// A canonical code as the decoder walks it: how many codes each length has, and the symbols in
// code order (by length, then by symbol).
struct CodeTable {
  std::array<uint16_t, implode::kMaxCodeBits + 1> count{};
  std::array<uint16_t, implode::kLiteralSymbols> symbol{};  // the largest table's size
};

template <size_t Symbols, size_t N>
constexpr CodeTable MakeTable(const std::array<uint8_t, N>& compact) {
  const auto lengths = implode::ExpandCodeLengths<Symbols>(compact);
  CodeTable table;
  for (uint8_t len : lengths) ++table.count[len];
  std::array<uint16_t, implode::kMaxCodeBits + 2> offset{};
  for (unsigned len = 1; len <= implode::kMaxCodeBits; ++len)
    offset[len + 1] = static_cast<uint16_t>(offset[len] + table.count[len]);
  for (size_t s = 0; s < Symbols; ++s)
    table.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  return table;
}

constexpr auto kLiteralTable = MakeTable<implode::kLiteralSymbols>(implode::kLiteralCodeLengths);
constexpr auto kLengthTable = MakeTable<implode::kLengthSymbols>(implode::kLengthCodeLengths);
constexpr auto kDistanceTable = MakeTable<implode::kDistanceSymbols>(implode::kDistanceCodeLengths);

// Bits of the stream, lowest bit of each byte first. A read past the input fails.
class BitInput {
 public:
  explicit BitInput(std::span<const uint8_t> in) : in_(in) {}

  bool Bits(unsigned n, unsigned& value) {
    while (count_ < n) {
      if (pos_ == in_.size()) return false;
      buffer_ |= static_cast<uint32_t>(in_[pos_++]) << count_;
      count_ += 8;
    }
    value = buffer_ & ((1u << n) - 1);
    buffer_ >>= n;
    count_ -= n;
    return true;
  }

  // One symbol of a table; false when the input runs out (the tables are complete codes, so
  // every bit pattern is some symbol).
  bool Decode(const CodeTable& table, unsigned& symbol) {
    unsigned code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= implode::kMaxCodeBits; ++len) {
      unsigned bit = 0;
      if (!Bits(1, bit)) return false;
      code |= bit ^ 1u;
      const unsigned count = table.count[len];
      if (code - first < count) {
        symbol = table.symbol[(index + (code - first)) % implode::kLiteralSymbols];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t buffer_ = 0;
  unsigned count_ = 0;
};

}  // namespace

bool Explode(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  (void)kModule;
  produced = 0;
  if (in.size() < implode::kHeaderBytes) return false;
  const uint8_t literalMode = in[0];
  const uint8_t dictionaryBits = in[1];
  if (literalMode != implode::kLiteralsRaw && literalMode != implode::kLiteralsCoded) return false;
  if (dictionaryBits < implode::kMinDictionaryBits || dictionaryBits > implode::kMaxDictionaryBits)
    return false;
  BitInput bits(in.subspan(implode::kHeaderBytes));
  for (;;) {
    unsigned isCopy = 0;
    if (!bits.Bits(1, isCopy)) return false;
    if (!isCopy) {
      unsigned literal = 0;
      const bool got = literalMode == implode::kLiteralsCoded ? bits.Decode(kLiteralTable, literal)
                                                              : bits.Bits(8, literal);
      if (!got || produced == out.size()) return false;
      out[produced++] = static_cast<uint8_t>(literal);
      continue;
    }
    unsigned symbol = 0, extra = 0;
    if (!bits.Decode(kLengthTable, symbol)) return false;
    if (!bits.Bits(implode::kLengthExtraBits[symbol], extra)) return false;
    const size_t length = implode::kLengthBase[symbol] + extra;
    if (length == implode::kEndLength) return true;
    const unsigned lowBits =
        length == implode::kShortestCopy ? implode::kShortCopyDistanceBits : dictionaryBits;
    unsigned low = 0;
    if (!bits.Decode(kDistanceTable, symbol) || !bits.Bits(lowBits, low)) return false;
    const size_t distance = (static_cast<size_t>(symbol) << lowBits) + low + 1;
    if (distance > produced || length > out.size() - produced) return false;
    // Byte by byte: a copy may overlap the bytes it produces.
    for (size_t i = 0; i < length; ++i, ++produced) out[produced] = out[produced - distance];
  }
}

}  // namespace bueng
