/*
 * Computes MD5 digests with OpenSSL's EVP interface and applies them to memory buffers and open
 * files. Md5State owns one EVP context and counts the bytes it hashed. The one-shot helpers, the
 * folded 64-bit identity and the sealing functions all build on that state. Sealing puts the MD5
 * of the preceding bytes into the last 16 bytes of a buffer or file. DigestFile and
 * DigestFileRegion read through a buffer from ReadBuffer, and SealFile and VerifySealedFile call
 * DigestFileRegion first and then write or compare the trailing 16 bytes.
 */
#include "base/FileMd5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/Progress.h"

namespace bueng {

static constexpr const char kModule[] = "FileMd5";

namespace {

[[noreturn]] void DigestUnavailable(const char* what) {
  std::fprintf(stderr, "bueng: invariant \"MD5 digest available\" failed in %s\n", what);
  std::abort();
}

// The MD5 implementation, fetched once: an explicit fetch avoids the provider lookup that every
// initialisation through EVP_md5() would repeat.
const EVP_MD* Md5Method() {
  // The lambda runs once per process, and C++ makes this static's initialisation thread-safe; if
  // the explicit fetch finds no implementation, the built-in EVP_md5() method is used instead.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : EVP_md5();
  }();
  return md;
}

// Allocation failure throws std::bad_alloc like other allocations, but an MD5 method that cannot
// be initialised aborts the process, since nothing can continue without it.
EVP_MD_CTX* NewContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx, Md5Method(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    DigestUnavailable("init");
  }
  return ctx;
}

}  // namespace

Md5State::Md5State() : ctx_(NewContext()) {}

Md5State::~Md5State() {
  EVP_MD_CTX_free(ctx_);
}

// A moved-from source (null ctx_) yields a fresh context with a zero count rather than copying
// nothing. Otherwise the EVP context, including its partial computation, is duplicated into a new
// allocation.
Md5State::Md5State(const Md5State& other) : bytes_(other.bytes_) {
  if (!other.ctx_) {
    ctx_ = NewContext();
    bytes_ = 0;
    return;
  }
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_) throw std::bad_alloc();
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::bad_alloc();
  }
}

// Context() creates this side's context if it was moved from, so the EVP copy always has a target.
Md5State& Md5State::operator=(const Md5State& other) {
  if (this == &other) return *this;
  if (!other.ctx_) {
    Reset();
    return *this;
  }
  if (EVP_MD_CTX_copy_ex(Context(), other.ctx_) != 1) throw std::bad_alloc();
  bytes_ = other.bytes_;
  return *this;
}

Md5State::Md5State(Md5State&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Md5State& Md5State::operator=(Md5State&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// This creates the context lazily, which is how a moved-from state becomes usable again with its
// count restarted at zero.
EVP_MD_CTX* Md5State::Context() {
  if (!ctx_) {
    ctx_ = NewContext();
    bytes_ = 0;
  }
  return ctx_;
}

// An existing context is re-initialised in place instead of being freed and reallocated.
void Md5State::Reset() {
  if (!ctx_) {
    ctx_ = NewContext();
  } else if (EVP_DigestInit_ex2(ctx_, Md5Method(), nullptr) != 1) {
    DigestUnavailable("reset");
  }
  bytes_ = 0;
}

void Md5State::Update(const void* data, size_t n) {
  // Zero bytes leave the state alone, so a moved-from state stays unallocated.
  if (n == 0) return;
  if (EVP_DigestUpdate(Context(), data, n) != 1) DigestUnavailable("update");
  bytes_ += n;
}

// Hashing a copy keeps this state's context and byte count unchanged, so a caller may keep
// updating after peeking.
Md5Digest Md5State::Peek() const {
  Md5State copy(*this);
  return copy.Finish();
}

// After the final call the state is Reset, so the same object can hash the next input right away;
// the thread-local states below depend on this.
Md5Digest Md5State::Finish() {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(Context(), out.data(), &len) != 1 || len != kMd5Bytes)
    DigestUnavailable("final");
  Reset();
  return out;
}

void Md5OfBlock(const void* data, uint32_t length, uint8_t* out) {
  // Blocks are digested by the thousand; one state per thread saves an allocation per block.
  thread_local Md5State state;
  // Resetting first ensures the digest covers only this block, whatever the state held before.
  state.Reset();
  state.Update(data, length);
  Md5Digest d = state.Finish();
  std::memcpy(out, d.data(), kMd5Bytes);
}

Md5Digest Md5Of(const void* data, size_t length) {
  // This is a separate state from Md5OfBlock's, with the same reuse pattern; a length of 0 skips
  // Update and returns the digest of empty input.
  thread_local Md5State state;
  state.Reset();
  state.Update(data, length);
  return state.Finish();
}

// The two halves are read as u64 values through ByteReader and XORed; a digest of 16 identical
// bytes would fold to 0.
uint64_t FoldDigest(const uint8_t* md5) {
  ByteReader in(md5, kMd5Bytes);
  const uint64_t first = in.U64();
  const uint64_t last = in.U64();
  return first ^ last;
}

uint64_t FoldedMd5(const void* data, size_t length) {
  return FoldDigest(Md5Of(data, length).data());
}

// The layout is 24 bytes: the 16 digest bytes at offset 0, then the byte count as u64 at offset
// 16; LoadDigestResult reads the same layout back.
void StoreDigestResult(const DigestResult& result, uint8_t* out) {
  ByteWriter w(out, kDigestResultBytes);
  w.Bytes(result.md5.data(), kMd5Bytes);
  w.U64(result.bytes);
}

DigestResult LoadDigestResult(const uint8_t* in) {
  ByteReader r(in, kDigestResultBytes);
  DigestResult result;
  r.Bytes(result.md5.data(), kMd5Bytes);
  result.bytes = r.U64();
  return result;
}

uint32_t SealBuffer(CallContext& ctx, uint8_t* buffer, size_t n, uint8_t* out) {
  ctx.ClearError();
  // For example, n = 20 hashes bytes 0..3 and writes the digest over bytes 4..19, while n = 16
  // leaves no data byte and fails.
  if (n <= kMd5Bytes) return BU_FAIL(ctx, code::kTooShortForDigest);
  Md5Digest d = Md5Of(buffer, n - kMd5Bytes);
  std::memcpy(buffer + n - kMd5Bytes, d.data(), kMd5Bytes);
  if (out) std::memcpy(out, d.data(), kMd5Bytes);
  return 0;
}

uint32_t VerifySealedBuffer(CallContext& ctx, const uint8_t* buffer, size_t n) {
  ctx.ClearError();
  if (n <= kMd5Bytes) return BU_FAIL(ctx, code::kTooShortForDigest);
  Md5Digest d = Md5Of(buffer, n - kMd5Bytes);
  if (std::memcmp(buffer + n - kMd5Bytes, d.data(), kMd5Bytes) != 0)
    return BU_FAIL(ctx, code::kDigestMismatch);
  return 0;
}

namespace {

// Candidate buffer sizes step down by this amount, and it is also the smallest size tried.
constexpr uint32_t kBufferStep = 1024;
uint32_t gBufferLimit = 0;

// The read buffer of the file digests: TransferSize bytes, or 1024 fewer each time that cannot
// be had, down to 1024.
std::unique_ptr<uint8_t[]> ReadBuffer(const DiskFile& file, uint32_t& size) {
  // For example, a TransferSize of 3000 tries 3000 and then 1976, and stops before 952. A
  // TransferSize below 1024 tries nothing and returns null.
  for (uint32_t n = file.TransferSize(); n >= kBufferStep; n -= kBufferStep) {
    if (gBufferLimit && n > gBufferLimit) continue;
    if (uint8_t* p = new (std::nothrow) uint8_t[n]) {
      size = n;
      return std::unique_ptr<uint8_t[]>(p);
    }
  }
  size = 0;
  return nullptr;
}

}  // namespace

namespace testing {
void LimitDigestBuffers(uint32_t maxBytes) {
  gBufferLimit = maxBytes;
}
}  // namespace testing

uint32_t DigestFile(CallContext& ctx, DiskFile& file, DigestResult& result, bool quiet,
                    Progress* progress) {
  ctx.ClearError();
  uint64_t position = 0;
  BU_TRY(ctx, file.GetPosition64(ctx, position));
  // The seek is skipped when the file is already at its start.
  if (position != 0 && file.SeekTo(ctx, 0)) return BU_TRACE(ctx);
  // The size only feeds the progress reports (none when quiet): a file whose size cannot be taken
  // counts as empty.
  uint64_t size = 0;
  if (!quiet && file.GetSize64(ctx, size)) {
    size = 0;
    ctx.ClearError();
  }

  // The capacity comes back through ReadBuffer and is at least 1024 whenever the buffer is
  // non-null.
  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> buffer = ReadBuffer(file, capacity);
  if (!buffer) return BU_FAIL(ctx, code::kBufferTooSmall);

  Md5State md5;
  uint64_t total = 0;
  Progress& reports = progress ? *progress : CurrentProgress();
  for (;;) {
    // Progress is asked before every read, including the final read that returns 0, and each time
    // it gets the bytes hashed so far.
    if (!quiet && reports.File(file.name().c_str(), size, total) != 0)
      return BU_FAIL(ctx, code::kCancelled);
    uint32_t got = 0;
    BU_TRY(ctx, file.Read(ctx, buffer.get(), capacity, got));
    if (got == 0) break;
    md5.Update(buffer.get(), got);
    total += got;
  }
  result.md5 = md5.Finish();
  BU_TRY(ctx, file.SeekTo(ctx, position));
  result.bytes = total;
  return 0;
}

uint32_t DigestFileRegion(CallContext& ctx, DiskFile& file, uint64_t start, uint8_t* out,
                          uint64_t* lastPosition, Md5State* running,
                          const std::atomic<bool>* abort) {
  ctx.ClearError();
  uint64_t size = 0;
  BU_TRY(ctx, file.GetSize64(ctx, size));
  // Testing size <= start first keeps size - start from wrapping. For example, size 100 and start
  // 0 give end 84 and hash 84 bytes, while start 84 leaves 16 and fails.
  if (size <= start || size - start <= kMd5Bytes) return BU_FAIL(ctx, code::kTooShortForDigest);
  const uint64_t end = size - kMd5Bytes;
  if (lastPosition) *lastPosition = end;
  BU_TRY(ctx, file.SeekTo(ctx, start));

  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> buffer = ReadBuffer(file, capacity);
  if (!buffer) return BU_FAIL(ctx, code::kBufferTooSmall);

  // Work on a copy, so that the caller's state changes only when the whole region was hashed.
  Md5State md5 = running ? *running : Md5State();
  for (uint64_t left = end - start; left > 0;) {
    if (abort && abort->load(std::memory_order_relaxed)) return BU_FAIL(ctx, code::kDigestMismatch);
    // The last read is cut to what remains, so the read never reaches the trailing 16 bytes.
    const uint32_t n = left < capacity ? static_cast<uint32_t>(left) : capacity;
    // The region's length is known, so a read that comes short (a file cut meanwhile) fails.
    BU_TRY(ctx, file.ReadExact(ctx, buffer.get(), n));
    md5.Update(buffer.get(), n);
    left -= n;
  }
  // This stores the state before Finish, so the caller's state covers the region and can still be
  // continued.
  if (running) *running = md5;
  const Md5Digest digest = md5.Finish();
  std::memcpy(out, digest.data(), kMd5Bytes);
  return 0;
}

uint32_t SealFile(CallContext& ctx, DiskFile& file, uint64_t start, uint8_t* out,
                  Md5State* running) {
  ctx.ClearError();
  uint64_t position = 0;
  BU_TRY(ctx, file.GetPosition64(ctx, position));
  uint8_t digest[kMd5Bytes];
  uint64_t last = 0;
  BU_TRY(ctx, DigestFileRegion(ctx, file, start, digest, &last, running));
  // The digest is fed after the region, so the caller's state then covers every byte from start
  // through the sealed end.
  if (running) running->Update(digest, kMd5Bytes);
  // DigestFileRegion gave the placeholder's offset; seeking there makes the write land on the last
  // 16 bytes.
  BU_TRY(ctx, file.SeekTo(ctx, last));
  BU_TRY(ctx, file.Write(ctx, digest, kMd5Bytes));
  BU_TRY(ctx, file.SeekTo(ctx, position));
  if (out) std::memcpy(out, digest, kMd5Bytes);
  return 0;
}

uint32_t VerifySealedFile(CallContext& ctx, DiskFile& file, uint8_t* out) {
  ctx.ClearError();
  uint64_t position = 0;
  BU_TRY(ctx, file.GetPosition64(ctx, position));
  uint8_t digest[kMd5Bytes];
  uint64_t last = 0;
  BU_TRY(ctx, DigestFileRegion(ctx, file, 0, digest, &last));
  // The digest is handed out before the comparison, so a caller gets it on a mismatch too.
  if (out) std::memcpy(out, digest, kMd5Bytes);
  uint8_t stored[kMd5Bytes];
  BU_TRY(ctx, file.SeekTo(ctx, last));
  BU_TRY(ctx, file.ReadExact(ctx, stored, kMd5Bytes));
  BU_TRY(ctx, file.SeekTo(ctx, position));
  if (std::memcmp(stored, digest, kMd5Bytes) != 0) return BU_FAIL(ctx, code::kDigestMismatch);
  return 0;
}

}  // namespace bueng
