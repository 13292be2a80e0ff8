// MD5 digests: the running state, block digests, folded 64-bit identities, the digest result of
// a whole file, and sealed files and buffers (data followed by the MD5 of that data in the last
// 16 bytes).
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace bueng {

class CallContext;
class DiskFile;
class Progress;

inline constexpr size_t kMd5Bytes = 16;
// A digest result as stored at the start of a file digest record: 16-byte MD5, u64 byte count.
inline constexpr size_t kDigestResultBytes = kMd5Bytes + 8;
// The shortest sealed file or buffer: one byte of data and the 16-byte digest.
inline constexpr size_t kMinSealedBytes = kMd5Bytes + 1;

using Md5Digest = std::array<uint8_t, kMd5Bytes>;

// The running MD5 computation. Copying a state copies the computation, so a caller can hand a
// running state to an operation that continues it. The count of bytes hashed is kept alongside.
// Construction and copying allocate: when that fails std::bad_alloc is thrown, as for any other
// allocation of the engine.
class Md5State {
 public:
  Md5State();
  ~Md5State();
  Md5State(const Md5State& other);
  Md5State& operator=(const Md5State& other);
  // A moved-from state is fresh again when next used.
  Md5State(Md5State&& other) noexcept;
  Md5State& operator=(Md5State&& other) noexcept;

  // Starts over with nothing hashed.
  void Reset();
  void Update(const void* data, size_t n);
  // The digest of everything hashed so far; the state itself goes on unchanged.
  Md5Digest Peek() const;
  // The digest of everything hashed so far; the state starts over afterwards.
  Md5Digest Finish();
  // Bytes hashed since the state started.
  uint64_t bytes() const { return bytes_; }

 private:
  EVP_MD_CTX* Context();

  EVP_MD_CTX* ctx_ = nullptr;
  uint64_t bytes_ = 0;
};

// The MD5 of exactly `length` bytes at `data` into out[16]. Cannot fail.
void Md5OfBlock(const void* data, uint32_t length, uint8_t* out);
Md5Digest Md5Of(const void* data, size_t length);

// The 64-bit identity of a digest: its first 8 bytes XOR its last 8, read little-endian.
uint64_t FoldDigest(const uint8_t* md5);
// FoldDigest of the MD5 of a byte string.
uint64_t FoldedMd5(const void* data, size_t length);

// The digest of a file's whole contents and the number of bytes they hold.
struct DigestResult {
  Md5Digest md5{};
  uint64_t bytes = 0;

  bool operator==(const DigestResult&) const = default;
};
// The 24-byte stored form: md5, then bytes as u64 little-endian.
void StoreDigestResult(const DigestResult& result, uint8_t* out);
DigestResult LoadDigestResult(const uint8_t* in);

// Seals a buffer of n bytes: writes the MD5 of its first n - 16 bytes into its last 16 bytes and,
// when out is given, into out[16]. n must be larger than 16, else 0x200008DD.
[[nodiscard]] uint32_t SealBuffer(CallContext& ctx, uint8_t* buffer, size_t n,
                                  uint8_t* out = nullptr);
// Checks a sealed buffer: 0x200008DD when it holds 16 bytes or fewer, 0x2000089B when its last
// 16 bytes differ from the MD5 of the rest.
[[nodiscard]] uint32_t VerifySealedBuffer(CallContext& ctx, const uint8_t* buffer, size_t n);

// The MD5 and byte count of a whole open file, read from its start in reads of up to 32768 bytes
// (smaller when no such buffer can be had; 0x2000089A when not even 1024 bytes can). Unless
// quiet, Progress::File (the file's name, its size, the bytes done) is asked before every read,
// of `progress` when given, else of the current Progress; a nonzero answer is 0x200008B5. The
// position is restored afterwards.
[[nodiscard]] uint32_t DigestFile(CallContext& ctx, DiskFile& file, DigestResult& result,
                                  bool quiet, Progress* progress = nullptr);

// The MD5 of a sealed file's data from `start` up to its last 16 bytes, into out[16]; the
// position of the last 16 bytes into *lastPosition when given. With `running` the digest
// continues that state, which afterwards covers the region as well. When `abort` is given and
// raised before a read: 0x2000089B. A region of 16 bytes or fewer: 0x200008DD. The position is
// left after the region.
[[nodiscard]] uint32_t DigestFileRegion(CallContext& ctx, DiskFile& file, uint64_t start,
                                        uint8_t* out, uint64_t* lastPosition = nullptr,
                                        Md5State* running = nullptr,
                                        const std::atomic<bool>* abort = nullptr);

// Seals an open, writable file whose last 16 bytes are a placeholder: writes the MD5 of the bytes
// from `start` up to them over them, and into out[16] when given. With `running` the state
// continues through the data and the written digest, so that it then covers the whole file. The
// position is restored.
[[nodiscard]] uint32_t SealFile(CallContext& ctx, DiskFile& file, uint64_t start,
                                uint8_t* out = nullptr, Md5State* running = nullptr);

// Checks that a file's last 16 bytes are the MD5 of all bytes before them: 0x2000089B when they
// differ, 0x200008DD when the file holds 16 bytes or fewer. The computed digest goes to out[16]
// whenever it was computed. The position is restored.
[[nodiscard]] uint32_t VerifySealedFile(CallContext& ctx, DiskFile& file, uint8_t* out = nullptr);

namespace testing {
// Digest read buffers larger than this many bytes count as not obtainable (0: no limit), so that
// tests can reach the smaller buffers and the failure.
void LimitDigestBuffers(uint32_t maxBytes);
}  // namespace testing

}  // namespace bueng
