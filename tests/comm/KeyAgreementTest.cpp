// Key agreement between the two roles, the refusal of numbers a peer must not send, and a fixed
// vector of the key folded from a known shared secret.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <memory>
#include <string>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "comm/KeyAgreement.h"

namespace bueng {
namespace {

// Writes bn big-endian and zero-padded into the 128 bytes of a GroupNumber. BN_bn2binpad returns
// -1 when the number needs more bytes than that, so the check fails on any value wider than 1024
// bits.
GroupNumber Number(const BIGNUM* bn) {
  GroupNumber out{};
  EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())), 128);
  return out;
}

GroupNumber Prime() {
  BIGNUM* p = nullptr;
  // BN_hex2bn returns the count of hex digits it read, and 0 when it cannot parse kGroupPrimeHex.
  EXPECT_GT(BN_hex2bn(&p, kGroupPrimeHex), 0);
  const GroupNumber out = Number(p);
  BN_free(p);
  return out;
}

// p + delta (delta may be negative), as 128 bytes.
GroupNumber PrimePlus(int delta) {
  GroupNumber n = Prime();
  int carry = delta;
  // Adds delta to the last, least significant byte and carries toward the front. With a byte of
  // 0x00 and carry -1, v is -1, the byte becomes 0xFF and carry = -1 >> 8 = -1, so a borrow keeps
  // moving left until some byte absorbs it.
  for (size_t i = n.size(); i-- > 0 && carry != 0;) {
    const int v = n[i] + carry;
    n[i] = static_cast<uint8_t>(v & 0xFF);
    carry = v >> 8;
  }
  return n;
}

// The number whose last byte, the least significant in this big-endian form, is v, with every
// other byte zero.
GroupNumber Small(uint8_t v) {
  GroupNumber n{};
  n.back() = v;
  return n;
}

// A fresh server's offer: the prime, the generator and the server's public value, which a client
// then checks.
KeyReply Offered() {
  ServerKeyAgreement server;
  KeyReply reply;
  CallContext ctx;
  EXPECT_EQ(server.Offer(ctx, reply), 0u);
  return reply;
}

TEST(KeyAgreement, TheServerOffersTheRfc2409Group) {
  // The expected prime comes from OpenSSL's own copy of the 1024-bit RFC 2409 group, so the check
  // does not rest on kGroupPrimeHex.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_get_rfc2409_prime_1024(nullptr), BN_free);
  const KeyReply reply = Offered();
  EXPECT_EQ(reply.prime, Number(p.get()));
  EXPECT_EQ(reply.generator, Small(2));
}

TEST(KeyAgreement, BothRolesDeriveTheSameKey) {
  CallContext ctx;
  ServerKeyAgreement server;
  KeyReply reply;
  ASSERT_EQ(server.Offer(ctx, reply), 0u);
  GroupNumber clientPublic{}, secondPublic{};
  SessionKey clientKey{}, serverKey{}, secondKey{};
  ASSERT_EQ(AgreeAsClient(ctx, reply, clientPublic, clientKey), 0u);
  // The server finishes with the client's public value. Equal keys show that both sides reached
  // the same shared secret.
  ASSERT_EQ(server.Finish(ctx, clientPublic, serverKey), 0u);
  EXPECT_EQ(clientKey, serverKey);
  // Every agreement draws a fresh secret.
  ASSERT_EQ(AgreeAsClient(ctx, reply, secondPublic, secondKey), 0u);
  EXPECT_NE(secondPublic, clientPublic);
  EXPECT_NE(secondKey, clientKey);
}

TEST(KeyAgreement, TheClientRefusesAGroupOrValueOutOfRange) {
  const KeyReply good = Offered();
  GroupNumber allOnes;
  allOnes.fill(0xFF);  // 2^1024 - 1: odd, 1024 bits, divisible by 3
  GroupNumber shortPrime = Prime();
  shortPrime[0] = 0;  // 1016 bits
  struct Case {
    const char* name;
    GroupNumber KeyReply::*field;
    GroupNumber value;
  };
  const Case cases[] = {
      {"p = 0", &KeyReply::prime, Small(0)},
      {"even p", &KeyReply::prime, PrimePlus(-1)},
      {"short p", &KeyReply::prime, shortPrime},
      {"composite p", &KeyReply::prime, allOnes},
      {"g = 0", &KeyReply::generator, Small(0)},
      {"g = 1", &KeyReply::generator, Small(1)},
      {"g = p - 1", &KeyReply::generator, PrimePlus(-1)},
      {"g = p", &KeyReply::generator, Prime()},
      {"y = 0", &KeyReply::serverPublic, Small(0)},
      {"y = 1", &KeyReply::serverPublic, Small(1)},
      {"y = p - 1", &KeyReply::serverPublic, PrimePlus(-1)},
      {"y = p", &KeyReply::serverPublic, Prime()},
  };
  // Each case starts from a good offer and replaces one field through the member pointer, so a
  // refusal can only come from that field.
  for (const Case& c : cases) {
    KeyReply reply = good;
    reply.*c.field = c.value;
    CallContext ctx;
    GroupNumber pub{};
    SessionKey key{};
    EXPECT_EQ(AgreeAsClient(ctx, reply, pub, key), code::kCertificateRejected) << c.name;
  }
}

TEST(KeyAgreement, TheServerRefusesAClientValueOutOfTheGroup) {
  CallContext ctx;
  ServerKeyAgreement server;
  KeyReply reply;
  ASSERT_EQ(server.Offer(ctx, reply), 0u);
  // p - 2 = -2 is no square modulo this prime, so no power of 2.
  for (const auto& [name, value] :
       {std::pair{"0", Small(0)}, std::pair{"1", Small(1)}, std::pair{"p - 1", PrimePlus(-1)},
        std::pair{"p", Prime()}, std::pair{"p - 2", PrimePlus(-2)}}) {
    SessionKey key{};
    EXPECT_EQ(server.Finish(ctx, value, key), code::kCertificateRejected) << name;
  }
  SessionKey key{};
  ServerKeyAgreement notOffered;
  // Finish without an earlier Offer has no secret of its own. It is refused as an argument error,
  // not as a bad peer value.
  EXPECT_EQ(notOffered.Finish(ctx, Small(4), key), code::kInvalidArgument);
}

TEST(KeyAgreement, FoldsAKnownSharedSecret) {
  // y = 01 02 .. 80, x = 0x01234567: y^x mod p computed apart, its sixteen blocks XORed.
  KeyReply reply = Offered();
  // Sets y to the bytes 1 through 128, in order.
  for (size_t i = 0; i < reply.serverPublic.size(); ++i)
    reply.serverPublic[i] = static_cast<uint8_t>(i + 1);
  const uint8_t secret[] = {0x01, 0x23, 0x45, 0x67};
  CallContext ctx;
  GroupNumber pub{};
  SessionKey key{};
  // AgreeAsClientWithSecret takes the client's exponent from secret instead of drawing one, which
  // is what makes the folded key fixed.
  ASSERT_EQ(testing::AgreeAsClientWithSecret(ctx, reply, secret, pub, key), 0u);
  EXPECT_EQ(key, (SessionKey{0xC5, 0x84, 0xA3, 0x1D, 0xF3, 0x10, 0x8C, 0xE5}));

  // The first, eighth and last block set; the blocks keep their byte order.
  GroupNumber shared{};
  // Block 0 gets 01..08, block 15 (bytes 120..127) gets 0x10..0x80, and byte 56, the first byte of
  // block 7, is set to 0xFF.
  for (size_t i = 0; i < 8; ++i) {
    shared[i] = static_cast<uint8_t>(i + 1);
    shared[120 + i] = static_cast<uint8_t>(0x10 * (i + 1));
  }
  shared[56] = 0xFF;
  // Folding XORs the sixteen 8-byte blocks position by position. Byte 0 is 0x01 ^ 0xFF ^ 0x10 =
  // 0xEE. Every other byte i is (i+1) ^ 0x10*(i+1); for example byte 1 is 0x02 ^ 0x20 = 0x22.
  EXPECT_EQ(FoldSharedSecret(shared), (SessionKey{0xEE, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

}  // namespace
}  // namespace bueng
