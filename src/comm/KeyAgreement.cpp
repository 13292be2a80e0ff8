/*
 * Runs Diffie-Hellman for both roles on OpenSSL BIGNUMs, with each call's numbers held in a
 * Numbers bundle that frees them on return. The client path draws a secret, then
 * AgreeAsClientWithSecret loads and checks the server's p, g and y before Derive computes g^x and
 * y^x and folds the shared value into the key. The server path needs Offer before Finish: Offer
 * keeps its drawn exponent in `secret_` and reports the fixed group and g^b. Finish rebuilds the
 * same group, checks the client's A and derives with that same exponent. OpenSSL failures map to
 * kOutOfMemory, rejected numbers to kCertificateRejected.
 */
#include "comm/KeyAgreement.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>

#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "KeyAgreement";

namespace {

struct BnFree {
  // BN_clear_free zeroes a number before freeing it, so exponents and shared values do not stay in
  // freed memory.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

constexpr int kGroupBits = 8 * wire::kGroupBytes;

// The numbers of one agreement and the working space of OpenSSL.
struct Numbers {
  // The context and the secret-bearing numbers (x, shared) come from OpenSSL's secure heap; the
  // public numbers use the ordinary one.
  BnCtx work{BN_CTX_secure_new()};
  Bn p{BN_new()}, g{BN_new()}, peer{BN_new()}, x{BN_secure_new()}, mine{BN_new()},
      shared{BN_secure_new()}, pMinus1{BN_new()};
  // Any failed allocation makes callers report kOutOfMemory before loading anything.
  bool ok() const { return work && p && g && peer && x && mine && shared && pMinus1; }
};

bool Load(const GroupNumber& bytes, BIGNUM* bn) {
  // BN_bin2bn reads big-endian bytes, so leading zero bytes are allowed.
  return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn) != nullptr;
}

bool Store(const BIGNUM* bn, GroupNumber& bytes) {
  // BN_bn2binpad zero-pads on the left to the full width and returns -1 when the number does not
  // fit, which the size comparison catches.
  return BN_bn2binpad(bn, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

// 1 < v < p - 1: neither 0, 1 nor p - 1 (which give a known secret), nor anything from p up.
bool Inside(const BIGNUM* v, const Numbers& n) {
  return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, n.pMinus1.get()) < 0;
}

// Sets p - 1 for a p that was loaded.
bool PrepareBounds(Numbers& n) {
  // This must run before Inside, which compares against pMinus1.
  return BN_copy(n.pMinus1.get(), n.p.get()) && BN_sub_word(n.pMinus1.get(), 1);
}

// base^x mod p into out, in constant time.
bool PowerOfSecret(BIGNUM* out, const BIGNUM* base, Numbers& n) {
  // The flag is set on x before every exponentiation, including when x was just reloaded.
  BN_set_flags(n.x.get(), BN_FLG_CONSTTIME);
  return BN_mod_exp_mont_consttime(out, base, n.x.get(), n.p.get(), n.work.get(), nullptr) == 1;
}

// A fresh secret exponent of 320 bits, its top bit set.
bool DrawSecret(std::span<uint8_t, kSecretExponentBytes> secret) {
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return false;
  // The first byte is the most significant one for BN_bin2bn, so every exponent has exactly 320
  // bits.
  secret[0] |= 0x80;
  return true;
}

// The key folded from peer^x and, when asked for, g^x; the group and the peer's value already
// loaded and checked.
uint32_t Derive(CallContext& ctx, Numbers& n, std::span<const uint8_t> secret,
                GroupNumber* myPublic, SessionKey& key) {
  if (!BN_bin2bn(secret.data(), static_cast<int>(secret.size()), n.x.get()))
    return BU_FAIL(ctx, code::kOutOfMemory);
  GroupNumber shared{};
  // The server passes null here, since it already sent g^b from Offer.
  if (myPublic && (!PowerOfSecret(n.mine.get(), n.g.get(), n) || !Store(n.mine.get(), *myPublic)))
    return BU_FAIL(ctx, code::kOutOfMemory);
  if (!PowerOfSecret(n.shared.get(), n.peer.get(), n) || !Store(n.shared.get(), shared))
    return BU_FAIL(ctx, code::kOutOfMemory);
  key = FoldSharedSecret(shared);
  // Only the local copy needs wiping; the BIGNUM holding the shared value is cleared when Numbers
  // goes.
  OPENSSL_cleanse(shared.data(), shared.size());
  return 0;
}

}  // namespace

SessionKey FoldSharedSecret(const GroupNumber& shared) {
  SessionKey key{};
  // Byte i goes to key[i % 8]: bytes 0, 8, ..., 120 XOR into key[0], and likewise for the other
  // seven key bytes.
  for (size_t i = 0; i < shared.size(); ++i) key[i % key.size()] ^= shared[i];
  return key;
}

namespace testing {

uint32_t AgreeAsClientWithSecret(CallContext& ctx, const KeyReply& reply,
                                 std::span<const uint8_t> secret, GroupNumber& clientPublic,
                                 SessionKey& key) {
  Numbers n;
  if (!n.ok() || !Load(reply.prime, n.p.get()) || !Load(reply.generator, n.g.get()) ||
      !Load(reply.serverPublic, n.peer.get()))
    return BU_FAIL(ctx, code::kOutOfMemory);
  // The cheap size and parity checks come first and the primality test comes last; 1024 bits means
  // the top byte of p is nonzero.
  if (BN_num_bits(n.p.get()) != kGroupBits || !BN_is_odd(n.p.get()))
    return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "p");
  if (!PrepareBounds(n)) return BU_FAIL(ctx, code::kOutOfMemory);
  if (!Inside(n.g.get(), n)) return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "g");
  if (!Inside(n.peer.get(), n)) return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "y");
  // BN_check_prime returns -1 on an internal error, 0 for composite and 1 for prime.
  const int prime = BN_check_prime(n.p.get(), n.work.get(), nullptr);
  if (prime < 0) return BU_FAIL(ctx, code::kOutOfMemory);
  if (prime == 0) return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "p");
  BU_TRY(ctx, Derive(ctx, n, secret, &clientPublic, key));
  return 0;
}

}  // namespace testing

uint32_t AgreeAsClient(CallContext& ctx, const KeyReply& reply, GroupNumber& clientPublic,
                       SessionKey& key) {
  std::array<uint8_t, kSecretExponentBytes> secret{};
  if (!DrawSecret(secret)) return BU_FAIL(ctx, code::kKeyAgreementBroken);
  const uint32_t rc = testing::AgreeAsClientWithSecret(ctx, reply, secret, clientPublic, key);
  // The exponent is wiped whether or not the agreement succeeded.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (rc != 0) return BU_TRACE(ctx);
  return 0;
}

ServerKeyAgreement::~ServerKeyAgreement() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

uint32_t ServerKeyAgreement::Offer(CallContext& ctx, KeyReply& reply) {
  // Cleared first, so a failed Offer leaves Finish refusing.
  offered_ = false;
  if (!DrawSecret(secret_)) return BU_FAIL(ctx, code::kKeyAgreementBroken);
  Numbers n;
  // BN_hex2bn takes a BIGNUM** and fills an existing number when given one, hence the local
  // pointer.
  BIGNUM* p = n.p.get();
  if (!n.ok() || !BN_hex2bn(&p, kGroupPrimeHex) || !BN_set_word(n.g.get(), kGroupGenerator) ||
      !BN_bin2bn(secret_.data(), static_cast<int>(secret_.size()), n.x.get()) ||
      !PowerOfSecret(n.mine.get(), n.g.get(), n) || !Store(n.p.get(), reply.prime) ||
      !Store(n.g.get(), reply.generator) || !Store(n.mine.get(), reply.serverPublic))
    return BU_FAIL(ctx, code::kOutOfMemory);
  offered_ = true;
  return 0;
}

uint32_t ServerKeyAgreement::Finish(CallContext& ctx, const GroupNumber& clientPublic,
                                    SessionKey& key) {
  // Calling Finish without a successful Offer has no exponent to use and is refused.
  if (!offered_) return BU_FAIL(ctx, code::kInvalidArgument);
  Numbers n;
  BIGNUM* p = n.p.get();
  Bn q(BN_new()), residue(BN_new());
  if (!n.ok() || !q || !residue || !BN_hex2bn(&p, kGroupPrimeHex) ||
      !BN_set_word(n.g.get(), kGroupGenerator) || !Load(clientPublic, n.peer.get()) ||
      !PrepareBounds(n))
    return BU_FAIL(ctx, code::kOutOfMemory);
  if (!Inside(n.peer.get(), n)) return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "A");
  // The generator 2 is a quadratic residue of this safe prime, so every honest A is one too:
  // A^((p-1)/2) = 1. Anything else lies in the subgroup of order 2 or outside.
  if (!BN_rshift1(q.get(), n.pMinus1.get()) ||
      !BN_mod_exp(residue.get(), n.peer.get(), q.get(), n.p.get(), n.work.get()))
    return BU_FAIL(ctx, code::kOutOfMemory);
  if (!BN_is_one(residue.get())) return BU_FAIL_TEXTS(ctx, code::kCertificateRejected, "A");
  BU_TRY(ctx, Derive(ctx, n, secret_, nullptr, key));
  return 0;
}

}  // namespace bueng
