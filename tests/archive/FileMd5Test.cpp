/*
 * Checks the MD5 helpers against known digests: the one-shot block hash, a running state fed one
 * byte at a time, copies and moves of that state, a 64-bit fold of a digest, a stored record of a
 * digest plus a 64-bit value, and sealing a buffer whose last 16 bytes receive the digest of the
 * bytes before them. Hex turns raw bytes into the lower-case text of the expected values, so each
 * check compares strings. The seal checks share one CallContext, whose module() names FileMd5
 * after a refused call.
 */
#include "archive/FileMd5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {
namespace {

// Each byte becomes two characters, high nibble first: 0x9a gives "9a". n defaults to the digest
// length, and the stored-record check passes a longer n.
std::string Hex(const uint8_t* d, size_t n = kMd5Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// Pairs an input string with its expected digest in lower-case hex.
struct Vector {
  const char* input;
  const char* md5;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(FileMd5, BlockAndStateMatchRfc1321Vectors) {
  for (const Vector& v : kRfc1321) {
    SCOPED_TRACE(v.input);
    // The length comes from strlen, so the first vector hashes zero bytes.
    const size_t n = std::strlen(v.input);
    uint8_t out[kMd5Bytes];
    Md5OfBlock(v.input, static_cast<uint32_t>(n), out);
    EXPECT_EQ(Hex(out), v.md5);

    // Byte by byte through a running state, looking at it halfway without disturbing it.
    Md5State state;
    // One byte per Update passes every buffer boundary. The Peek at i == n / 2 must not finish or
    // reset the state, or the final digest below would not match.
    for (size_t i = 0; i < n; ++i) {
      state.Update(v.input + i, 1);
      if (i == n / 2) (void)state.Peek();
    }
    // bytes() counts the input so far. Peek leaves it as it is and Finish sets it back to zero,
    // which the following checks rely on.
    EXPECT_EQ(state.bytes(), n);
    EXPECT_EQ(Hex(state.Peek().data()), v.md5);
    EXPECT_EQ(Hex(state.Finish().data()), v.md5);
    // Finishing starts the state over.
    EXPECT_EQ(state.bytes(), 0u);
    // After the reset, finishing again with no input must give the digest of the empty string, the
    // first vector.
    EXPECT_EQ(Hex(state.Finish().data()), kRfc1321[0].md5);
  }
}

// b is copied after the 8 bytes "message ", so a and b share that prefix and differ only in their
// last 6 bytes; a ends as the "message digest" vector.
TEST(FileMd5, CopiedStateContinuesIndependently) {
  Md5State a;
  a.Update("message ", 8);
  Md5State b(a);
  a.Update("digest", 6);
  b.Update("DIGEST", 6);
  EXPECT_EQ(Hex(a.Peek().data()), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_NE(a.Peek(), b.Peek());

  Md5State c;
  c.Update("junk", 4);
  c = a;  // assignment replaces the running computation
  EXPECT_EQ(c.Peek(), a.Peek());
  // 14 = 8 + 6, the bytes a had received, so assignment carries the byte count as well as the
  // digest state.
  EXPECT_EQ(c.bytes(), 14u);

  Md5State moved(std::move(a));
  EXPECT_EQ(Hex(moved.Peek().data()), "f96b697d7cb7938d525a2f31aaf161d0");
  a.Update("a", 1);  // a moved-from state is fresh
  EXPECT_EQ(Hex(a.Peek().data()), "0cc175b9c0f1b6a831c399e269772661");
}

// The fold XORs the digest's two 8-byte halves, each read little-endian: bytes 0..7 of MD5("abc")
// reversed give 0xb04fd23c98500190, and bytes 8..15 give 0x727fe1287d3f96d6.
TEST(FileMd5, FoldAndStoredDigestResult) {
  // MD5("abc") = 90 01 50 98 3c d2 4f b0 | d6 96 3f 7d 28 e1 7f 72
  EXPECT_EQ(FoldedMd5("abc", 3), 0xb04fd23c98500190ull ^ 0x727fe1287d3f96d6ull);

  // The stored form is the 16 digest bytes followed by the 64-bit value little-endian, so
  // 0x0102030405060708 appears as 08 07 .. 01. Loading it must give back an equal result.
  DigestResult r{Md5Of("abc", 3), 0x0102030405060708ull};
  uint8_t stored[kDigestResultBytes];
  StoreDigestResult(r, stored);
  EXPECT_EQ(Hex(stored, kDigestResultBytes),
            "900150983cd24fb0d6963f7d28e17f72"
            "0807060504030201");
  EXPECT_EQ(LoadDigestResult(stored), r);
}

TEST(FileMd5, SealBufferAndVerify) {
  CallContext ctx;
  // 33 bytes: 17 of data, then 16 zero bytes for the seal. SealBuffer fills them with the MD5 of
  // the first 17 bytes and also copies that digest to out.
  std::vector<uint8_t> buf(17 + 16, 0);
  std::memcpy(buf.data(), "message digest + ", 17);
  uint8_t out[kMd5Bytes] = {};
  ASSERT_EQ(SealBuffer(ctx, buf.data(), buf.size(), out), 0u);
  Md5Digest expected = Md5Of(buf.data(), 17);
  EXPECT_EQ(0, std::memcmp(buf.data() + 17, expected.data(), kMd5Bytes));
  EXPECT_EQ(0, std::memcmp(out, expected.data(), kMd5Bytes));
  EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), buf.size()), 0u);

  // Flipping the low bit of any byte, in the data or in the seal, must be reported as a mismatch.
  // The flip is undone before the next index, so each pass damages one byte only.
  for (size_t i = 0; i < buf.size(); ++i) {
    buf[i] ^= 0x01;
    EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), buf.size()), code::kDigestMismatch) << i;
    buf[i] ^= 0x01;
  }

  // 17 bytes is the shortest: one byte of data.
  uint8_t one[17] = {'a'};
  // Called here without an out buffer; the seal lands in one[1..16].
  ASSERT_EQ(SealBuffer(ctx, one, sizeof one), 0u);
  EXPECT_EQ(Hex(one + 1), "0cc175b9c0f1b6a831c399e269772661");

  // Lengths up to 16 leave no data byte before the seal. Both calls refuse them and record FileMd5
  // as the module.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}}) {
    EXPECT_EQ(SealBuffer(ctx, buf.data(), n), code::kTooShortForDigest) << n;
    EXPECT_STREQ(ctx.module(), "FileMd5");
    EXPECT_EQ(VerifySealedBuffer(ctx, buf.data(), n), code::kTooShortForDigest) << n;
  }
}

}  // namespace
}  // namespace bueng
