// The implode decoder: a stream built by hand from the format, round trips through the test
// encoder in every mode, the bound on its output, and malformed streams.
#include "archive/Explode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ImplodeEncoder.h"

namespace bueng {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Literals raw, 1 KiB dictionary: 'a', 'b', copy 2 from 2 back, copy 6 from 4 back, end.
//   'a'      flag 0, 0x61 lowest bit first    0 10000110
//   'b'      flag 0, 0x62                      0 01000110
//   copy 2   flag 1, length symbol 1 (code 010 of 3 bits, sent inverted: 101), distance symbol
//            0 (code 00, sent 11), 2 low bits of distance-1 = 1            1 101 11 10
//   copy 6   flag 1, length symbol 4 (base 6, code 1010, sent 0101), distance symbol 0 (11), 4 low
//            bits of distance-1 = 3                                        1 0101 11 1100
//   end      flag 1, length symbol 15 (code 1111111, sent 0000000), 8 extra bits 255
//            (264 + 255 = 519)                                             1 0000000 11111111
// Packed from the lowest bit of each byte up: C2 88 ED D5 27 E0 1F.
const Bytes kHandBuilt = {0x00, 0x04, 0xC2, 0x88, 0xED, 0xD5, 0x27, 0xE0, 0x1F};

TEST(Explode, HandBuiltStream) {
  Bytes out(64);
  size_t produced = 0;
  ASSERT_TRUE(Explode(kHandBuilt, out, produced));
  EXPECT_EQ(std::string(out.begin(), out.begin() + produced), "ababababab");

  // Exactly the stated size is enough; one byte less is refused.
  Bytes exact(10);
  EXPECT_TRUE(Explode(kHandBuilt, exact, produced));
  Bytes shortOut(9);
  EXPECT_FALSE(Explode(kHandBuilt, shortOut, produced));
  EXPECT_LE(produced, shortOut.size());
}

Bytes Sample(const std::string& kind, size_t n) {
  Bytes b(n);
  std::mt19937 rng(7);
  for (size_t i = 0; i < n; ++i) {
    if (kind == "zeros")
      b[i] = 0;
    else if (kind == "random")
      b[i] = static_cast<uint8_t>(rng());
    else if (kind == "text")
      b[i] = "the quick brown fox jumps over the lazy dog. "[(i * 7 + i / 45) % 45];
    else
      b[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : i % 5);  // mixed
  }
  return b;
}

TEST(Explode, RoundTripsEveryModeAndDictionary) {
  for (const char* kind : {"zeros", "random", "text", "mixed"})
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{2048}, size_t{9000}})
      for (uint8_t mode : {implode::kLiteralsRaw, implode::kLiteralsCoded})
        for (uint8_t dict = implode::kMinDictionaryBits; dict <= implode::kMaxDictionaryBits;
             ++dict) {
          SCOPED_TRACE(std::string(kind) + " n=" + std::to_string(n) +
                       " mode=" + std::to_string(mode) + " dict=" + std::to_string(dict));
          const Bytes data = Sample(kind, n);
          const Bytes packed = testing::ImplodeEncoder::Encode(data, mode, dict);
          Bytes out(n);
          size_t produced = 99;
          ASSERT_TRUE(Explode(packed, out, produced));
          EXPECT_EQ(produced, n);
          EXPECT_EQ(out, data);
        }
}

// A short stream that would expand far beyond the stated size stops at that size: 2 KiB of
// payload may not become 64 KiB.
TEST(Explode, OutputIsBoundedByTheStatedSize) {
  const Bytes big(65536, 'z');
  const Bytes packed = testing::ImplodeEncoder::Encode(big, implode::kLiteralsCoded, 6);
  ASSERT_LT(packed.size(), 2048u);
  Bytes out(2048 + 16, 0xEE);
  size_t produced = 0;
  EXPECT_FALSE(Explode(packed, std::span<uint8_t>(out).first(2048), produced));
  EXPECT_LE(produced, 2048u);
  for (size_t i = 2048; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST(Explode, MalformedStreamsAreRefused) {
  const Bytes text = ToBytes("abcabcabcabcabcabc hello hello hello");
  const Bytes good = testing::ImplodeEncoder::Encode(text, implode::kLiteralsCoded, 4);
  Bytes badMode = good, badDict = good, dict3 = good, dict7 = good;
  badMode[0] = 2;
  dict3[1] = 3;
  dict7[1] = 7;
  badDict[1] = 0xFF;
  // A copy reaching before the first byte: flag 1, length 3 (code 00, sent 11), distance symbol
  // 0 (sent 11), low bits 0 → distance 1 with nothing produced yet.
  const Bytes tooFarBack = {0x00, 0x04, 0x1F, 0x00};
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"header only", {0x00, 0x04}},
      {"one byte", {0x01}},
      {"literal mode 2", badMode},
      {"dictionary 3", dict3},
      {"dictionary 7", dict7},
      {"dictionary 255", badDict},
      {"distance before the start", tooFarBack},
      {"cut before the end code", Bytes(good.begin(), good.end() - 1)},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"hand-built cut", Bytes(kHandBuilt.begin(), kHandBuilt.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(4096);
    size_t produced = 0;
    EXPECT_FALSE(Explode(c.in, out, produced));
    EXPECT_LE(produced, out.size());
  }
  Bytes out(text.size());
  size_t produced = 0;
  EXPECT_TRUE(Explode(good, out, produced));
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace bueng
