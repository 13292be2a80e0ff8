/*
 * Derives archive keys, hands out 16-byte IVs, and enciphers or deciphers archive blocks with
 * AES-256-CBC with padding off. NextIv serves IVs from a per-thread pool that RAND_bytes refills,
 * unless the testing switches make it fail or draw from a splitmix64 generator shared under a
 * mutex. AesBlockCipher creates its two EVP contexts in SetKey and loads the widened key there.
 * Each block call then only resets the IV, so SetKey must succeed before any EncryptBlock or
 * DecryptBlock.
 */
#include "archive/Encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/StrUtil.h"

namespace bueng {

static constexpr const char kModule[] = "Encrypt";

namespace {

// Largest plain block the cipher takes: its payload length must fit 16 bits.
constexpr size_t kMaxPlainBytes = 65535 - 31;
// One refill serves 256 IVs of 16 bytes each.
constexpr size_t kIvPoolBytes = 4096;

// Read by NextIv on every call; gFailIvs is checked first, so a failing source wins over the
// deterministic one.
std::atomic<bool> gDeterministic{false};
std::atomic<bool> gFailIvs{false};
std::mutex gSeamMutex;
// Generator state; it is read and advanced only while gSeamMutex is held.
uint64_t gSeamState = 0;

// splitmix64: the test source; only its repeatability matters.
uint64_t NextSeamWord() {
  // The caller must hold gSeamMutex. Each call adds the fixed increment before mixing, so the
  // whole sequence depends only on the seed.
  uint64_t z = (gSeamState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct IvPool {
  uint8_t bytes[kIvPoolBytes];
  // Starting full means the first NextIv on each thread refills the pool.
  size_t used = kIvPoolBytes;
  ~IvPool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

void ExpandKey(const ArchiveKey& key, uint8_t (&out)[kAesKeyBytes]) {
  // Repeats the 8 key bytes four times, so out[j] = key[j % 8]; for example, out[8] and out[24]
  // are both key[0].
  for (size_t j = 0; j < kAesKeyBytes; ++j) out[j] = key[j % kArchiveKeyBytes];
}

}  // namespace

ArchiveKey ArchiveKeyOf(const uint8_t (&token)[kTokenBytes]) {
  ArchiveKey key{};
  FoldKey(key.data(), key.size(), token, kTokenBytes);
  return key;
}

bool NextIv(uint8_t (&iv)[kAesIvBytes]) {
  if (gFailIvs.load(std::memory_order_relaxed)) return false;
  if (gDeterministic.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    for (size_t i = 0; i < kAesIvBytes; i += 8) {
      const uint64_t w = NextSeamWord();
      // Bytes go out lowest first, and two words fill the 16 IV bytes.
      for (size_t b = 0; b < 8; ++b) iv[i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    return true;
  }
  thread_local IvPool pool;
  if (pool.used + kAesIvBytes > kIvPoolBytes) {
    // On failure `used` is left unchanged, so the next call tries the refill again.
    if (RAND_bytes(pool.bytes, static_cast<int>(kIvPoolBytes)) != 1) return false;
    pool.used = 0;
  }
  std::memcpy(iv, pool.bytes + pool.used, kAesIvBytes);
  pool.used += kAesIvBytes;
  return true;
}

AesBlockCipher::AesBlockCipher() = default;

AesBlockCipher::~AesBlockCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

uint32_t AesBlockCipher::SetKey(CallContext& ctx, const ArchiveKey& key) {
  // Cleared first, so a SetKey that fails leaves the cipher refusing work instead of running on
  // the previous key.
  keyed_ = false;
  if (!enc_) enc_ = EVP_CIPHER_CTX_new();
  if (!dec_) dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_) return BU_FAIL(ctx, code::kEncipherFailed);
  uint8_t schedule[kAesKeyBytes];
  ExpandKey(key, schedule);
  // Padding is off in both directions because EncryptBlock zero-fills the last piece itself and
  // DecryptBlock expects whole blocks; this keeps payload lengths at (n + 31) & ~15.
  const bool ok = EVP_EncryptInit_ex(enc_, EVP_aes_256_cbc(), nullptr, schedule, nullptr) == 1 &&
                  EVP_DecryptInit_ex(dec_, EVP_aes_256_cbc(), nullptr, schedule, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(enc_, 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(dec_, 0) == 1;
  OPENSSL_cleanse(schedule, sizeof schedule);
  if (!ok) return BU_FAIL(ctx, code::kEncipherFailed);
  key_ = key;
  keyed_ = true;
  return 0;
}

uint32_t AesBlockCipher::EncryptBlock(CallContext& ctx, std::span<const uint8_t> plain,
                                      std::span<uint8_t> out, size_t& outLen) {
  outLen = 0;
  uint8_t iv[kAesIvBytes];
  if (!NextIv(iv)) return BU_FAIL(ctx, code::kEncipherFailed);
  return EncryptBlock(ctx, plain, iv, out, outLen);
}

uint32_t AesBlockCipher::EncryptBlock(CallContext& ctx, std::span<const uint8_t> plain,
                                      const uint8_t (&iv)[kAesIvBytes], std::span<uint8_t> out,
                                      size_t& outLen) {
  outLen = 0;
  const size_t n = plain.size();
  if (!keyed_ || n == 0 || n > kMaxPlainBytes || out.size() < AesPayloadBytes(n))
    return BU_FAIL(ctx, code::kEncipherFailed);
  std::memcpy(out.data(), iv, kAesIvBytes);
  uint8_t* dst = out.data() + kAesIvBytes;
  const size_t whole = n & ~(kAesBlockBytes - 1);
  int len = 0;
  size_t done = 0;
  // A null cipher and key keep the schedule that SetKey loaded; only the IV is set anew for each
  // block.
  bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, iv) == 1;
  if (ok && whole) {
    ok = EVP_EncryptUpdate(enc_, dst, &len, plain.data(), static_cast<int>(whole)) == 1;
    done += static_cast<size_t>(len);
  }
  // For n = 20, whole is 16 and the 4 remaining bytes are zero-filled to one block, so done
  // becomes 32 and outLen 48, which equals AesPayloadBytes(20).
  if (ok && whole < n) {
    // The last piece, filled up to a whole AES block with zeros.
    uint8_t last[kAesBlockBytes] = {};
    std::memcpy(last, plain.data() + whole, n - whole);
    ok = EVP_EncryptUpdate(enc_, dst + done, &len, last, sizeof last) == 1;
    done += static_cast<size_t>(len);
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(enc_, dst + done, &len) == 1;
    done += static_cast<size_t>(len);
  }
  // With padding off, Final adds no bytes; the length comparison rejects any other outcome.
  if (!ok || kAesIvBytes + done != AesPayloadBytes(n)) return BU_FAIL(ctx, code::kEncipherFailed);
  outLen = kAesIvBytes + done;
  return 0;
}

uint32_t AesBlockCipher::DecryptBlock(CallContext& ctx, std::span<const uint8_t> payload,
                                      std::span<uint8_t> out, size_t& plainLen) {
  plainLen = 0;
  const size_t m = payload.size();
  if (!keyed_ || m < kAesIvBytes || m % kAesBlockBytes != 0 || out.size() < m - kAesIvBytes)
    return BU_FAIL(ctx, code::kWrongKey);
  int len = 0;
  size_t done = 0;
  // The first 16 payload bytes serve as the IV, so a 16-byte payload deciphers to zero plain
  // bytes.
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, payload.data()) == 1;
  if (ok && m > kAesIvBytes) {
    ok = EVP_DecryptUpdate(dec_, out.data(), &len, payload.data() + kAesIvBytes,
                           static_cast<int>(m - kAesIvBytes)) == 1;
    done += static_cast<size_t>(len);
  }
  if (ok) {
    ok = EVP_DecryptFinal_ex(dec_, out.data() + done, &len) == 1;
    done += static_cast<size_t>(len);
  }
  if (!ok || done != m - kAesIvBytes) return BU_FAIL(ctx, code::kWrongKey);
  plainLen = done;
  return 0;
}

namespace testing {

void UseDeterministicIvs(uint64_t seed) {
  std::lock_guard<std::mutex> lock(gSeamMutex);
  gSeamState = seed;
  // The seed is stored under the mutex before the flag is published with release order, which
  // pairs with NextIv's acquire load.
  gDeterministic.store(true, std::memory_order_release);
}

void FailIvSource(bool fail) {
  gFailIvs.store(fail, std::memory_order_relaxed);
}

void ResetIvSource() {
  // The generator state is left as it is; the next UseDeterministicIvs sets a new seed.
  gDeterministic.store(false, std::memory_order_release);
  gFailIvs.store(false, std::memory_order_relaxed);
}

}  // namespace testing

}  // namespace bueng
