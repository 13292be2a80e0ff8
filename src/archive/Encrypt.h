// The archive cipher: archive keys from access tokens, AES-256-CBC for archive blocks (one cipher
// context per archive, the key schedule made once, a fresh IV per block) and the IV source.
//
// An enciphered block is a 16-byte IV followed by the CBC ciphertext of the plain bytes, the last
// piece filled up to 16 bytes with zeros (no padding block when the length is a multiple of 16).
// Its length is (n + 31) & ~15 for n plain bytes. The AES key is the 8-byte archive key repeated
// four times, so the cipher's effective key is 64 bits (docs/formats/archive-blocks.md).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bueng {

class CallContext;

inline constexpr size_t kArchiveKeyBytes = 8;
inline constexpr size_t kTokenBytes = 16;
inline constexpr size_t kAesBlockBytes = 16;
inline constexpr size_t kAesIvBytes = 16;
inline constexpr size_t kAesKeyBytes = 32;

using ArchiveKey = std::array<uint8_t, kArchiveKeyBytes>;

// The archive key of an access token: byte i is token byte i XOR token byte i + 8.
ArchiveKey ArchiveKeyOf(const uint8_t (&token)[kTokenBytes]);

// The enciphered length of n plain bytes: IV plus n rounded up to whole AES blocks.
constexpr size_t AesPayloadBytes(size_t n) {
  return (n + kAesIvBytes + kAesBlockBytes - 1) & ~(kAesBlockBytes - 1);
}

// Fills 16 bytes with a fresh IV: from the system's cryptographic source (OpenSSL RAND_bytes,
// drawn in pools of 4 KiB per thread), or from the deterministic test source when one is set.
// False when the source failed (the block must then not be written).
[[nodiscard]] bool NextIv(uint8_t (&iv)[kAesIvBytes]);

// AES-256-CBC under one archive key. Not copyable; one object per archive (writer) or per key of
// a key list (reader). Used by one thread at a time.
class AesBlockCipher {
 public:
  AesBlockCipher();
  ~AesBlockCipher();
  AesBlockCipher(const AesBlockCipher&) = delete;
  AesBlockCipher& operator=(const AesBlockCipher&) = delete;

  // Makes the key schedules of the key (0x2000089F when the cipher cannot be set up).
  [[nodiscard]] uint32_t SetKey(CallContext& ctx, const ArchiveKey& key);
  bool HasKey() const { return keyed_; }
  // Forgets the key: the cipher refuses to work until the next SetKey.
  void ClearKey() { keyed_ = false; }
  const ArchiveKey& key() const { return key_; }

  // Writes IV and ciphertext of `plain` (at most 65535 - 31 bytes) into `out`, which must hold
  // AesPayloadBytes(plain.size()) bytes; outLen is that length. Without data, room or key, or when
  // the cipher or the IV source fails: 0x2000089F and nothing usable in `out`.
  [[nodiscard]] uint32_t EncryptBlock(CallContext& ctx, std::span<const uint8_t> plain,
                                      std::span<uint8_t> out, size_t& outLen);
  // The same with an IV the caller drew (NextIv), so that blocks enciphered on several threads
  // take their IVs in the order the caller gave them out.
  [[nodiscard]] uint32_t EncryptBlock(CallContext& ctx, std::span<const uint8_t> plain,
                                      const uint8_t (&iv)[kAesIvBytes], std::span<uint8_t> out,
                                      size_t& outLen);
  // Deciphers a payload (IV and ciphertext) into `out`, which must hold payload.size() - 16
  // bytes; plainLen is that length. A payload shorter than 16 bytes or not a multiple of 16, or a
  // cipher without key: 0x200008A0. A wrong key is not detected here (the block digest does).
  [[nodiscard]] uint32_t DecryptBlock(CallContext& ctx, std::span<const uint8_t> payload,
                                      std::span<uint8_t> out, size_t& plainLen);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  ArchiveKey key_{};
  bool keyed_ = false;
};

namespace testing {
// Makes NextIv deterministic (a counter-driven generator started from `seed`), process-wide,
// until ResetIvSource; the same seed gives the same IVs in the same order.
void UseDeterministicIvs(uint64_t seed);
// Makes every NextIv fail (to show that a block is then not written).
void FailIvSource(bool fail);
void ResetIvSource();
}  // namespace testing

}  // namespace bueng
