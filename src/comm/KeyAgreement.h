// Key agreement of a session, both roles: Diffie-Hellman over the server's 1024-bit group, the
// session key folded from the shared secret. Secret exponents are 320 random bits, exponentiation
// runs in constant time, and each side checks the peer's numbers before it uses them.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "comm/LoginRecords.h"

namespace bueng {

class CallContext;

using SessionKey = std::array<uint8_t, 8>;

// The group the server offers: the 1024-bit MODP group of RFC 2409 (Oakley group 2), g = 2.
inline constexpr char kGroupPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF";
inline constexpr uint8_t kGroupGenerator = 2;
// Bytes of a secret exponent (320 bits).
inline constexpr size_t kSecretExponentBytes = 40;

// The session key: the XOR of the sixteen 8-byte blocks of the 128-byte shared secret.
SessionKey FoldSharedSecret(const GroupNumber& shared);

// Client role: checks the group and public value of a key reply (p of 1024 bits, odd and prime;
// 1 < g < p-1; 1 < y < p-1), draws a secret exponent x and gives g^x mod p for the key
// confirmation and the session key folded from y^x mod p. Numbers refused: 0x20000428 (not
// retried). No random bits: 0x20000422.
[[nodiscard]] uint32_t AgreeAsClient(CallContext& ctx, const KeyReply& reply,
                                     GroupNumber& clientPublic, SessionKey& key);

// Server role: the group, a secret exponent drawn when the key reply is made, the key once the
// client's public value came. The secret is wiped when the object goes.
class ServerKeyAgreement {
 public:
  ServerKeyAgreement() = default;
  ~ServerKeyAgreement();
  ServerKeyAgreement(const ServerKeyAgreement&) = delete;
  ServerKeyAgreement& operator=(const ServerKeyAgreement&) = delete;

  // Fills the reply's generator, prime and public value. No random bits: 0x20000422.
  [[nodiscard]] uint32_t Offer(CallContext& ctx, KeyReply& reply);
  // Checks the client's public value A (1 < A < p-1, and A in the subgroup the generator makes)
  // and gives the session key folded from A^b mod p. Refused: 0x20000428.
  [[nodiscard]] uint32_t Finish(CallContext& ctx, const GroupNumber& clientPublic, SessionKey& key);

 private:
  std::array<uint8_t, kSecretExponentBytes> secret_{};
  bool offered_ = false;
};

namespace testing {
// AgreeAsClient with a given exponent in place of a drawn one.
[[nodiscard]] uint32_t AgreeAsClientWithSecret(CallContext& ctx, const KeyReply& reply,
                                               std::span<const uint8_t> secret,
                                               GroupNumber& clientPublic, SessionKey& key);
}  // namespace testing

}  // namespace bueng
