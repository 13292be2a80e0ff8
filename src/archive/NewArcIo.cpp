// The archive-file writer.
#include "archive/NewArcIo.h"

#include <algorithm>
#include <cstdio>

#include "archive/ArcFormat.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "platform/VolumeMap.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "NewArcIo";

}  // namespace

// Builds folder + the descriptor as 16 zero-padded upper-case hex digits + extension; descriptor
// 0x1A gives folder + "000000000000001A" + extension, each digit widened into the UTF-16 result.
std::u16string SetFileName(std::u16string_view folder, uint64_t descriptor,
                           std::u16string_view extension) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(descriptor));
  std::u16string name(folder);
  name.append(digits, digits + 16);
  name.append(extension);
  return name;
}

// The short form is signature, version, 32-bit count and 64-bit payload (16 bytes); the long form
// is signature, long version, 64-bit count, 64-bit payload and 8 zeros (28 bytes). Both end in
// kDigestBytes of zeros, which WriteTrailer overwrites.
void PutChunkTrailer(std::vector<uint8_t>& out, bool last, uint64_t blocks, uint64_t payload) {
  ByteWriter w(out);
  w.U16(last ? arcfmt::kFileSignature : arcfmt::kChunkSignature);
  if (blocks < arcfmt::kShortTrailerBlockLimit) {
    w.U16(arcfmt::kVersion);
    w.U32(static_cast<uint32_t>(blocks));
    w.U64(payload);
  } else {
    w.U16(arcfmt::kLongTrailerVersion);
    w.U64(blocks);
    w.U64(payload);
    w.Zeros(8);
  }
  w.Zeros(arcfmt::kDigestBytes);
}

void NewArcIo::Abandon() {
  out_.Abandon();
  open_ = false;
}

uint32_t NewArcIo::Create(CallContext& ctx, const char16_t* path, bool overwrite,
                          bool digestPerChunk, uint64_t chunkLimit) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  if (!path) return BU_FAIL(ctx, code::kInvalidArgument);
  std::u16string full;
  BU_TRY(ctx,
         BeginFileReplacement(ctx, path, overwrite, platform::ReplaceMode::kOwnerOnly, out_, full));
  path_ = full;
  overwrite_ = overwrite;
  digestPerChunk_ = digestPerChunk;
  limit_ = chunkLimit;
  // Every counter restarts per archive; chunk 1 starts at offset 0, so the file head belongs to
  // chunk 1.
  blocks_ = payload_ = chunkLength_ = size_ = closedSize_ = 0;
  chunk_ = 1;
  starts_.assign(1, 0);
  running_.Reset();
  failed_ = false;
  open_ = true;
  std::vector<uint8_t> head;
  ByteWriter w(head);
  w.U16(arcfmt::kFileSignature);
  w.U16(arcfmt::kVersion);
  w.Zeros(arcfmt::kFileHeadBytes - 4);
  // The head is hashed, so chunk 1's digest covers it; a failed head write drops the replacement
  // and leaves the object closed.
  if (Emit(ctx, head, true) != 0) {
    Abandon();
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t NewArcIo::Emit(CallContext& ctx, std::span<const uint8_t> bytes, bool hash) {
  size_t written = 0;
  // size_ and the digest advance only on success; failed_ latches, so WriteBlock, EndChunk and
  // Close refuse from then on.
  if (const uint32_t err = out_.file().Write(bytes.data(), bytes.size(), written)) {
    failed_ = true;
    return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path_);
  }
  if (hash) running_.Update(bytes.data(), bytes.size());
  size_ += bytes.size();
  return 0;
}

uint32_t NewArcIo::WriteBlock(CallContext& ctx, std::span<const uint8_t> block,
                              uint32_t& newChunk) {
  ctx.ClearError();
  newChunk = 0;
  if (!open_ || failed_) return BU_FAIL_TEXTS(ctx, code::kWrongState, path_);
  ByteReader r(block);
  const uint16_t signature = r.U16At(0);
  const uint16_t size = r.U16At(arcfmt::kBlockOffSize);
  // r.ok() catches a span too short to hold the Size field; with Size 100 the span must be exactly
  // kBlockHeaderBytes + 100 bytes.
  if (!r.ok() || signature != arcfmt::kBlockSignature ||
      block.size() != arcfmt::kBlockHeaderBytes + size_t{size})
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, path_, static_cast<uint32_t>(block.size()));
  BU_TRY(ctx, Emit(ctx, block, true));
  ++blocks_;
  payload_ += size;
  chunkLength_ += block.size();
  // Tested after the write, so the block that passes the limit stays in the old chunk: limit 1000,
  // chunk at 990, a 129-byte block makes 1119 and ends the chunk.
  if (limit_ != 0 && chunkLength_ > limit_) {
    BU_TRY(ctx, EndChunk(ctx));
    newChunk = chunk_;
  }
  return 0;
}

uint32_t NewArcIo::WriteTrailer(CallContext& ctx, bool last) {
  std::vector<uint8_t> trailer;
  PutChunkTrailer(trailer, last, blocks_, payload_);
  // The body is hashed here and the trailer emitted unhashed, so the placeholder zeros are never
  // hashed; feeding the digest in afterwards keeps running_ equal to a hash of the bytes on disk.
  const size_t body = trailer.size() - arcfmt::kDigestBytes;
  running_.Update(trailer.data(), body);
  const Md5Digest digest = running_.Peek();
  std::copy(digest.begin(), digest.end(), trailer.begin() + body);
  BU_TRY(ctx, Emit(ctx, trailer, false));
  // Without the per-chunk flag the next chunk's digest goes on over this one's.
  running_.Update(digest.data(), digest.size());
  return 0;
}

uint32_t NewArcIo::EndChunk(CallContext& ctx) {
  ctx.ClearError();
  if (!open_ || failed_) return BU_FAIL_TEXTS(ctx, code::kWrongState, path_);
  // Refused before a trailer promises another chunk.
  if (chunk_ == arcfmt::kLastChunkNumber) return BU_FAIL_TEXTS(ctx, code::kTooManyChunks, path_);
  BU_TRY(ctx, WriteTrailer(ctx, false));
  // The next chunk starts right after this trailer; starts_ gains one entry per ended chunk.
  starts_.push_back(size_);
  ++chunk_;
  chunkLength_ = 0;
  // Reset comes before the new head is emitted, so a per-chunk digest covers its own 4-byte head.
  if (digestPerChunk_) running_.Reset();
  std::vector<uint8_t> head;
  ByteWriter w(head);
  w.U16(arcfmt::kChunkSignature);
  w.U16(arcfmt::kVersion);
  BU_TRY(ctx, Emit(ctx, head, true));
  return 0;
}

uint32_t NewArcIo::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL_TEXTS(ctx, code::kWrongState, path_);
  if (failed_) {
    Abandon();
    return BU_FAIL_TEXTS(ctx, code::kWrongState, path_);
  }
  if (WriteTrailer(ctx, true) != 0) {
    Abandon();
    return BU_TRACE(ctx);
  }
  // Closed from here in every outcome; a failed commit also drops the replacement.
  open_ = false;
  const uint32_t err = overwrite_ ? out_.Commit() : out_.CommitNew();
  if (err) {
    out_.Abandon();
    // A commit result of 80 is reported as kFileExists, any other as kWriteFailed; closedSize_ is
    // set only after success.
    return BU_FAIL_TEXTS(ctx, err == 80 ? code::kFileExists : code::kWriteFailed, path_);
  }
  closedSize_ = size_;
  return 0;
}

uint64_t NewArcIo::ChunkStart(uint32_t k) const {
  if (k == 0 || k > starts_.size()) return 0;
  return starts_[k - 1];
}

uint32_t NewArcIo::ChunkLength(uint32_t k) const {
  if (k == 0 || k > starts_.size()) return 0;
  // The current chunk has no end yet; finished chunks are capped one below kOpenChunkLength so
  // they never read as open. With starts_ {0, 5000}: chunk 1 is 5000, chunk 2 open, chunk 3 gives
  // 0.
  if (k == starts_.size()) return arcfmt::kOpenChunkLength;
  return static_cast<uint32_t>(
      std::min<uint64_t>(starts_[k] - starts_[k - 1], arcfmt::kOpenChunkLength - 1));
}

}  // namespace bueng
