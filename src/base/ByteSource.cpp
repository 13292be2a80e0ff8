/*
 * Implements the byte sources and sinks. The memory source bounds-checks and copies from its span,
 * and the file source seeks and reads through a DiskFile it only points to. The sinks either
 * append to a vector or write to a replacement's temporary file. Failures are reported as engine
 * codes through BU_FAIL.
 */
#include "base/ByteSource.h"

#include <cstring>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "ByteSource";

uint32_t MemoryByteSource::ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) {
  // Both comparisons avoid computing offset + n, which could overflow. For example, with size 10,
  // offset 8 and n 3, n exceeds the 2 remaining bytes and fails, while n 0 at offset 10 succeeds.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return BU_FAIL(ctx, code::kShortRead);
  CopyBytes(out, bytes_.data() + offset, n);
  return 0;
}

uint32_t MemoryByteSource::VerifySeal(CallContext& ctx, uint8_t* out) {
  BU_TRY(ctx, VerifySealedBuffer(ctx, bytes_.data(), bytes_.size()));
  if (out) {
    // Computed only after the check passed. The digest covers everything but the trailing
    // kMd5Bytes.
    const Md5Digest d = Md5Of(bytes_.data(), bytes_.size() - kMd5Bytes);
    std::memcpy(out, d.data(), kMd5Bytes);
  }
  return 0;
}

uint32_t FileByteSource::Attach(CallContext& ctx, DiskFile& file) {
  // `file_` is set even when the size query then fails.
  file_ = &file;
  BU_TRY(ctx, file.GetSize64(ctx, size_));
  return 0;
}

std::u16string_view FileByteSource::Name() const {
  return file_ ? std::u16string_view(file_->name()) : std::u16string_view();
}

uint32_t FileByteSource::ReadAt(CallContext& ctx, uint64_t offset, uint8_t* out, size_t n) {
  if (!file_) return BU_FAIL(ctx, code::kWrongState);
  // Each read seeks first, so reads may come at any offset and in any order.
  BU_TRY(ctx, file_->SeekTo(ctx, offset));
  BU_TRY(ctx, file_->ReadExact(ctx, out, static_cast<uint32_t>(n)));
  return 0;
}

uint32_t FileByteSource::VerifySeal(CallContext& ctx, uint8_t* out) {
  if (!file_) return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, VerifySealedFile(ctx, *file_, out));
  return 0;
}

// Never fails and accepts any count.
uint32_t MemoryByteSink::Put(CallContext&, const uint8_t* data, size_t n) {
  bytes.insert(bytes.end(), data, data + n);
  return 0;
}

uint32_t ReplacementByteSink::Put(CallContext& ctx, const uint8_t* data, size_t n) {
  size_t put = 0;
  uint32_t err = out_.file().Write(data, n, put);
  // A write that puts fewer bytes than asked while reporting no error still fails.
  if (err == 0 && put < n) err = 29;  // ERROR_WRITE_FAULT
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, name_);
  return 0;
}

}  // namespace bueng
