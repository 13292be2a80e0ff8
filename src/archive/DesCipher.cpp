/*
 * Wraps OpenSSL's low-level DES in CBC mode for three uses: one-shot deciphering of whole blocks
 * and zero-filled enciphering, upper-case hexadecimal texts built on that enciphering, and a keyed
 * chain object whose chaining value carries from one call to the next. The one-shot functions go
 * through DesCbc, which builds a fresh key schedule and an all-zero IV on each call and wipes both
 * afterwards, so those calls share no state. DesCbcChain instead keeps its schedule and chaining
 * value in fixed byte arrays, and SetKey must come before any Encipher or Decipher.
 */
#include "archive/DesCipher.h"

// OpenSSL 3 keeps DES out of its default provider; its low-level functions still work and are
// deprecated. This file is their one user.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstring>
#include <vector>

#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "DesCipher";

namespace {

// DES-CBC with an all-zero IV over whole blocks; out may equal in.
void DesCbc(const uint8_t* in, uint8_t* out, size_t n, const ArchiveKey& key, bool encrypt) {
  // The 8 archive key bytes are copied into OpenSSL's block type, and both the schedule and this
  // copy are cleansed before returning.
  DES_cblock k;
  std::memcpy(k, key.data(), sizeof k);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&k, &schedule);
  DES_cblock iv = {};
  DES_ncbc_encrypt(in, out, static_cast<long>(n), &schedule, &iv,
                   encrypt ? DES_ENCRYPT : DES_DECRYPT);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(k, sizeof k);
}

// Gives -1 for any character outside 0-9, a-f and A-F, and DecryptFromHex rejects the whole text
// on it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint32_t DecryptLegacyBlock(CallContext& ctx, std::span<const uint8_t> in, std::span<uint8_t> out,
                            const ArchiveKey& key) {
  if (in.empty() || in.size() % kDesBlockBytes != 0 || out.size() < in.size())
    return BU_FAIL(ctx, code::kWrongKey);
  DesCbc(in.data(), out.data(), in.size(), key, false);
  return 0;
}

uint32_t EncryptLegacyBlock(CallContext& ctx, std::span<const uint8_t> in, std::span<uint8_t> out,
                            size_t& outLen, const ArchiveKey& key) {
  outLen = 0;
  // Rounds up to a multiple of 8 by masking, which works because 8 is a power of two: 13 bytes
  // give 20 & ~7 = 16, of which 3 are zero fill.
  const size_t whole = (in.size() + kDesBlockBytes - 1) & ~(kDesBlockBytes - 1);
  if (out.size() < whole) return BU_FAIL(ctx, code::kHexEncipherFailed);
  // Empty input succeeds with outLen 0 and nothing written, which is how EncryptToHex returns an
  // empty text.
  if (whole == 0) return 0;
  std::memcpy(out.data(), in.data(), in.size());
  std::memset(out.data() + in.size(), 0, whole - in.size());
  DesCbc(out.data(), out.data(), whole, key, true);
  outLen = whole;
  return 0;
}

uint32_t EncryptToHex(CallContext& ctx, std::string& hex, std::span<const uint8_t> data,
                      const ArchiveKey& key) {
  hex.clear();
  // Sized to exactly the rounded length, so EncryptLegacyBlock's room check cannot fail here.
  std::vector<uint8_t> buf((data.size() + kDesBlockBytes - 1) & ~(kDesBlockBytes - 1));
  size_t n = 0;
  BU_TRY(ctx, EncryptLegacyBlock(ctx, data, buf, n, key));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    hex.push_back(kDigits[buf[i] >> 4]);
    hex.push_back(kDigits[buf[i] & 15]);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return 0;
}

uint32_t DecryptFromHex(CallContext& ctx, std::string_view hex, std::span<uint8_t> out,
                        size_t& outLen, const ArchiveKey& key) {
  outLen = 0;
  const size_t n = hex.size() / 2;
  // Each DES block takes 16 digits, so the text length must be a multiple of 16; for example, 32
  // digits give n = 16 bytes.
  if (hex.size() % (2 * kDesBlockBytes) != 0 || n > out.size())
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "hexadecimal DES text");
  // Digits are parsed and deciphered in a scratch buffer, so `out` stays untouched when a bad
  // digit turns up partway through.
  std::vector<uint8_t> buf(n);
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, "hexadecimal DES text");
    buf[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (n) {
    DesCbc(buf.data(), buf.data(), n, key, false);
    std::memcpy(out.data(), buf.data(), n);
    OPENSSL_cleanse(buf.data(), n);
  }
  outLen = n;
  return 0;
}

// Guarantees that the 128-byte, 8-aligned array in the class is large and aligned enough for the
// schedule that the casts below point at.
static_assert(sizeof(DES_key_schedule) == 128, "DesCbcChain keeps the schedule opaquely");
static_assert(alignof(DES_key_schedule) <= 8);

DesCbcChain::~DesCbcChain() {
  OPENSSL_cleanse(schedule_, sizeof schedule_);
  OPENSSL_cleanse(chain_, sizeof chain_);
}

void DesCbcChain::SetKey(const uint8_t (&key)[kDesBlockBytes]) {
  DES_cblock k;
  std::memcpy(k, key, sizeof k);
  DES_set_key_unchecked(&k, reinterpret_cast<DES_key_schedule*>(schedule_));
  OPENSSL_cleanse(k, sizeof k);
  keyed_ = true;
  // A new key always starts again from the all-zero chaining value.
  Reset();
}

void DesCbcChain::Reset() {
  std::memset(chain_, 0, sizeof chain_);
}

bool DesCbcChain::Encipher(uint8_t* data, size_t n) {
  if (!keyed_ || n % kDesBlockBytes != 0) return false;
  // DES_ncbc_encrypt writes the last cipher block back into chain_, so the next call continues the
  // same chain until Reset.
  if (n)
    DES_ncbc_encrypt(data, data, static_cast<long>(n),
                     reinterpret_cast<DES_key_schedule*>(schedule_),
                     reinterpret_cast<DES_cblock*>(chain_), DES_ENCRYPT);
  return true;
}

bool DesCbcChain::Decipher(uint8_t* data, size_t n) {
  if (!keyed_ || n % kDesBlockBytes != 0) return false;
  if (n)
    DES_ncbc_encrypt(data, data, static_cast<long>(n),
                     reinterpret_cast<DES_key_schedule*>(schedule_),
                     reinterpret_cast<DES_cblock*>(chain_), DES_DECRYPT);
  return true;
}

}  // namespace bueng

#pragma GCC diagnostic pop
