// The archive block writer.
#include "archive/NewSecIo.h"

#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "NewSecIo";

uint32_t NewSecIo::CreateArchive(CallContext& ctx, const char16_t* path, bool overwrite,
                                 const ArchiveKey* key, bool digestPerChunk, uint64_t chunkLimit) {
  ctx.ClearError();
  if (archive_.IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  // The encoder first: an archive that could not take a single block is never started.
  BU_TRY(ctx, encoder_.Init(ctx, key));
  encoded_.resize(abh::kMaxEncodedBytes);
  BU_TRY(ctx, archive_.Create(ctx, path, overwrite, digestPerChunk, chunkLimit));
  return 0;
}

uint32_t NewSecIo::WriteBlock(CallContext& ctx, const De& record, std::span<const uint8_t> data,
                              uint32_t& newChunk) {
  ctx.ClearError();
  newChunk = 0;
  if (!archive_.IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  // The IV is drawn before the block is encoded, as a parallel writer draws it at submission.
  uint8_t iv[kAesIvBytes] = {};
  BU_TRY(ctx, encoder_.NextBlockIv(ctx, iv));
  size_t length = 0;
  BU_TRY(ctx, encoder_.Encode(ctx, record, data, iv, encoded_, length));
  BU_TRY(ctx,
         archive_.WriteBlock(ctx, std::span<const uint8_t>(encoded_.data(), length), newChunk));
  return 0;
}

}  // namespace bueng
