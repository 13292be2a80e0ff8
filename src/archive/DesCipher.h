// The legacy DES-CBC cipher (all-zero IV, 8-byte key, parity bits ignored): archive blocks of old
// clients (flags 0x01 without 0x04) and the hexadecimal texts of the dial-up settings. The only
// user of OpenSSL's low-level DES functions; nothing new is enciphered with DES except those
// hexadecimal texts.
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

}  // namespace bueng
