// The legacy DES-CBC cipher (all-zero IV, 8-byte key, parity bits ignored): archive blocks of old
// clients (flags 0x01 without 0x04), the hexadecimal texts of the dial-up settings and, as a
// running chain, one direction of a server connection's frames. The only user of OpenSSL's
// low-level DES functions; nothing new is enciphered with DES except those hexadecimal texts and
// the frames the wire requires.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archive/Encrypt.h"

namespace bueng {

inline constexpr size_t kDesBlockBytes = 8;

// Deciphers `in` into `out` (at least in.size() bytes). A length of 0 or not a multiple of 8, or
// too small an output: 0x200008A0.
[[nodiscard]] uint32_t DecryptLegacyBlock(CallContext& ctx, std::span<const uint8_t> in,
                                          std::span<uint8_t> out, const ArchiveKey& key);
// Enciphers `in` zero-filled to a multiple of 8 into `out` (at least that many bytes); outLen is
// that length. Old clients' blocks for tests and tools; 0x200004BD when it cannot.
[[nodiscard]] uint32_t EncryptLegacyBlock(CallContext& ctx, std::span<const uint8_t> in,
                                          std::span<uint8_t> out, size_t& outLen,
                                          const ArchiveKey& key);

// The data zero-filled to a multiple of 8, DES-CBC enciphered and written as upper-case
// hexadecimal ("%02X" per byte). Empty data gives an empty text.
[[nodiscard]] uint32_t EncryptToHex(CallContext& ctx, std::string& hex,
                                    std::span<const uint8_t> data, const ArchiveKey& key);
// Parses a text of EncryptToHex and deciphers it into `out`; outLen is the number of bytes
// (a multiple of 8). A text that is not pairs of hexadecimal digits making whole DES blocks, or
// whose bytes do not fit `out`: 0x20000069, and `out` is not written.
[[nodiscard]] uint32_t DecryptFromHex(CallContext& ctx, std::string_view hex,
                                      std::span<uint8_t> out, size_t& outLen,
                                      const ArchiveKey& key);

// One direction of a DES-CBC stream: a key schedule and a chaining value that runs on from one
// call to the next until it is reset to the all-zero initial value. Work is done in place, on
// whole 8-byte blocks only. Not keyed until SetKey; the key material is wiped on destruction.
class DesCbcChain {
 public:
  DesCbcChain() = default;
  ~DesCbcChain();
  DesCbcChain(const DesCbcChain&) = delete;
  DesCbcChain& operator=(const DesCbcChain&) = delete;

  // Builds the schedule from the 8-byte key (parity bits ignored) and resets the chain.
  void SetKey(const uint8_t (&key)[kDesBlockBytes]);
  bool keyed() const { return keyed_; }
  // The chaining value goes back to the all-zero initial value.
  void Reset();
  // Enciphers or deciphers n bytes in place, continuing the chain; false (nothing changed) when
  // the chain is not keyed or n is not a multiple of 8.
  [[nodiscard]] bool Encipher(uint8_t* data, size_t n);
  [[nodiscard]] bool Decipher(uint8_t* data, size_t n);

 private:
  // OpenSSL's DES_key_schedule (16 rounds of two 32-bit words), kept opaque here.
  alignas(8) uint8_t schedule_[128] = {};
  uint8_t chain_[kDesBlockBytes] = {};
  bool keyed_ = false;
};

}  // namespace bueng
