// The archive cipher: AES-256-CBC blocks with their IVs, the legacy DES forms and the
// hexadecimal DES texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "archive/DesCipher.h"
#include "archive/Encrypt.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {
namespace {

constexpr ArchiveKey kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallContext ctx;
    ASSERT_EQ(aes_.SetKey(ctx, kKey), 0u);
  }
  void TearDown() override { testing::ResetIvSource(); }
  std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(AesPayloadBytes(plain.size()) + 5);
    size_t n = 0;
    CallContext ctx;
    EXPECT_EQ(aes_.EncryptBlock(ctx, plain, out, n), 0u);
    out.resize(n);
    return out;
  }
  AesBlockCipher aes_;
};

TEST(ArchiveKeyTest, FoldsTheTokenInHalf) {
  const uint8_t token[16] = {1,    2,    3,    4,    5,    6,    7,    8,
                             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const ArchiveKey want = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  EXPECT_EQ(ArchiveKeyOf(token), want);
}

TEST_F(CipherTest, PayloadLengthsAndRoundTrip) {
  struct Case {
    size_t n, payload;
  } cases[] = {{1, 32}, {15, 32}, {16, 32}, {17, 48}, {32, 48}, {33, 64}, {2048, 2064}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<uint8_t> plain = Bytes(c.n);
    const std::vector<uint8_t> enc = Encrypt(plain);
    ASSERT_EQ(enc.size(), c.payload);
    EXPECT_EQ(AesPayloadBytes(c.n), c.payload);
    std::vector<uint8_t> back(enc.size());
    size_t n = 0;
    CallContext ctx;
    ASSERT_EQ(aes_.DecryptBlock(ctx, enc, back, n), 0u);
    ASSERT_EQ(n, enc.size() - 16);
    EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), c.n));
    // The filler of the last piece is zeros.
    for (size_t i = c.n; i < n; ++i) EXPECT_EQ(back[i], 0) << i;
  }
}

// The payload is standard AES-256-CBC with the key repeated four times and the IV in front: any
// other implementation of the format reads it.
TEST_F(CipherTest, PayloadIsStandardCbcUnderTheRepeatedKey) {
  const std::vector<uint8_t> plain = Bytes(40);
  const std::vector<uint8_t> enc = Encrypt(plain);
  uint8_t key32[32];
  for (int i = 0; i < 32; ++i) key32[i] = kKey[i % 8];
  std::vector<uint8_t> padded(plain);
  padded.resize(48, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key32, enc.data()), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> want(48);
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(c, want.data(), &n, padded.data(), 48), 1);
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(std::vector<uint8_t>(enc.begin() + 16, enc.end()), want);
}

TEST_F(CipherTest, EqualBlocksGetDifferentIvsAndTheSeamRepeatsThem) {
  const std::vector<uint8_t> plain = Bytes(100);
  const std::vector<uint8_t> a = Encrypt(plain), b = Encrypt(plain);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 16),
            std::vector<uint8_t>(b.begin(), b.begin() + 16));
  EXPECT_NE(a, b);
  testing::UseDeterministicIvs(42);
  const std::vector<uint8_t> c = Encrypt(plain), d = Encrypt(plain);
  testing::UseDeterministicIvs(42);
  EXPECT_EQ(Encrypt(plain), c);
  EXPECT_EQ(Encrypt(plain), d);
  EXPECT_NE(c, d);
}

TEST_F(CipherTest, RefusedInputs) {
  CallContext ctx;
  std::vector<uint8_t> out(4096);
  size_t n = 0;
  // Encipher: no data, no room, no key, a failing IV source.
  EXPECT_EQ(aes_.EncryptBlock(ctx, {}, out, n), code::kEncipherFailed);
  EXPECT_EQ(aes_.EncryptBlock(ctx, Bytes(17), std::span<uint8_t>(out.data(), 47), n),
            code::kEncipherFailed);
  AesBlockCipher unkeyed;
  EXPECT_EQ(unkeyed.EncryptBlock(ctx, Bytes(17), out, n), code::kEncipherFailed);
  testing::FailIvSource(true);
  EXPECT_EQ(aes_.EncryptBlock(ctx, Bytes(17), out, n), code::kEncipherFailed);
  testing::FailIvSource(false);
  // Decipher: shorter than the IV, not whole AES blocks, no key.
  for (size_t m : {0, 8, 15, 17, 40}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(aes_.DecryptBlock(ctx, Bytes(m), out, n), code::kWrongKey);
  }
  EXPECT_EQ(unkeyed.DecryptBlock(ctx, Bytes(32), out, n), code::kWrongKey);
  // An IV alone deciphers to nothing.
  ASSERT_EQ(aes_.DecryptBlock(ctx, Bytes(16), out, n), 0u);
  EXPECT_EQ(n, 0u);
}

// FIPS 46 known answer: key 133457799BBCDFF1, plain 0123456789ABCDEF (one block, zero IV).
TEST(DesCipherTest, KnownAnswerAndHexTexts) {
  const ArchiveKey key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const std::vector<uint8_t> plain = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  CallContext ctx;
  std::string hex;
  ASSERT_EQ(EncryptToHex(ctx, hex, plain, key), 0u);
  EXPECT_EQ(hex, "85E813540F0AB405");

  std::vector<uint8_t> out(8);
  ASSERT_EQ(
      DecryptLegacyBlock(ctx, std::vector<uint8_t>{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05},
                         out, key),
      0u);
  EXPECT_EQ(out, plain);

  // Longer data is zero-filled to whole blocks and chained; lower-case digits read too.
  const std::vector<uint8_t> text = Bytes(13);
  ASSERT_EQ(EncryptToHex(ctx, hex, text, key), 0u);
  ASSERT_EQ(hex.size(), 32u);
  for (char& c : hex) c = static_cast<char>(std::tolower(c));
  std::vector<uint8_t> back(16, 0xEE);
  size_t n = 0;
  ASSERT_EQ(DecryptFromHex(ctx, hex, back, n, key), 0u);
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(0, std::memcmp(back.data(), text.data(), 13));
  EXPECT_EQ(back[13], 0);
}

TEST(DesCipherTest, MalformedInputsAreRefusedBeforeWriting) {
  const ArchiveKey key = {1, 2, 3, 4, 5, 6, 7, 8};
  CallContext ctx;
  std::vector<uint8_t> out(8, 0xEE);
  size_t n = 99;
  const char* texts[] = {"85E813540F0AB40",                    // odd
                         "85E813540F0AB4",                     // not a whole block
                         "85E813540F0AB4G5",                   // not hexadecimal
                         "85E813540F0AB40585E813540F0AB405"};  // more than the output holds
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(DecryptFromHex(ctx, t, out, n, key), code::kInvalidArgument);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
  }
  for (size_t m : {0, 7, 9}) {
    EXPECT_EQ(DecryptLegacyBlock(ctx, Bytes(m), out, key), code::kWrongKey) << m;
  }
  EXPECT_EQ(DecryptLegacyBlock(ctx, Bytes(16), out, key), code::kWrongKey);  // no room
}

// A running DES-CBC chain: split calls continue one chain (the same bytes as one zero-IV run),
// a reset starts again from the zero IV, and the other direction undoes it.
TEST(DesCbcChainTest, ChainRunsOnUntilReset) {
  const auto plain = Bytes(64, 9);
  std::vector<uint8_t> whole(64);
  size_t n = 0;
  CallContext ctx;
  ASSERT_EQ(EncryptLegacyBlock(ctx, plain, whole, n, kKey), 0u);
  uint8_t key[kDesBlockBytes];
  std::memcpy(key, kKey.data(), sizeof key);
  DesCbcChain enc, dec;
  std::vector<uint8_t> data = plain;
  EXPECT_FALSE(enc.Encipher(data.data(), 8));  // no key yet
  enc.SetKey(key);
  dec.SetKey(key);
  ASSERT_TRUE(enc.Encipher(data.data(), 24));
  ASSERT_TRUE(enc.Encipher(data.data() + 24, 40));
  EXPECT_EQ(data, whole);
  EXPECT_FALSE(enc.Encipher(data.data(), 12));  // not whole blocks
  ASSERT_TRUE(dec.Decipher(data.data(), 16));
  ASSERT_TRUE(dec.Decipher(data.data() + 16, 48));
  EXPECT_EQ(data, plain);
  // Without a reset the chain goes on from the last block; after one it starts again.
  std::vector<uint8_t> again = plain;
  ASSERT_TRUE(enc.Encipher(again.data(), 64));
  EXPECT_NE(again, whole);
  enc.Reset();
  again = plain;
  ASSERT_TRUE(enc.Encipher(again.data(), 64));
  EXPECT_EQ(again, whole);
}

}  // namespace
}  // namespace bueng
