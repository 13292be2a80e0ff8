#include "archive/BlockRunReader.h"

#include <algorithm>
#include <cstring>

#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"

namespace bueng {

static constexpr const char kModule[] = "BlockRunReader";

void BlockRunReader::Begin(uint64_t blockCount, bool legacyHeaders, uint64_t dataEnd) {
  count_ = blockCount;
  read_ = 0;
  dataEnd_ = dataEnd;
  legacy_ = legacyHeaders;
  carry_.clear();
  carryAt_ = 0;
}

uint32_t BlockRunReader::NextBlock(CallContext& ctx, DiskFile& file, BlockHeader& h,
                                   std::vector<uint8_t>& payload) {
  const size_t headerBytes = legacy_ ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
  uint64_t pos = 0;
  BU_TRY(ctx, file.GetPosition64(ctx, pos));
  if (pos > dataEnd_ || dataEnd_ - pos < headerBytes)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, "block header");
  uint8_t header[abh::kHeaderBytes];
  BU_TRY(ctx, file.ReadExact(ctx, header, static_cast<uint32_t>(headerBytes)));
  BU_TRY(ctx, ReadBlockHeader(ctx, std::span<const uint8_t>(header, headerBytes), legacy_, h));
  if (dataEnd_ - pos - headerBytes < h.payloadSize)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, "block payload");
  payload.resize(h.payloadSize);
  if (h.payloadSize) BU_TRY(ctx, file.ReadExact(ctx, payload.data(), h.payloadSize));
  return 0;
}

uint32_t BlockRunReader::Read(CallContext& ctx, DiskFile& file, BlockDecoder& decoder,
                              std::span<uint8_t> out, size_t& got, bool& endOfFile) {
  got = 0;
  endOfFile = false;
  // The state a key failure puts back.
  uint64_t startPos = 0;
  BU_TRY(ctx, file.GetPosition64(ctx, startPos));
  const uint64_t startRead = read_;
  const std::vector<uint8_t> startCarry(carry_.begin() + static_cast<ptrdiff_t>(carryAt_),
                                        carry_.end());
  const size_t startKey = decoder.keyIndex();

  const size_t fromCarry = std::min(out.size(), carry_.size() - carryAt_);
  if (fromCarry) std::memcpy(out.data(), carry_.data() + carryAt_, fromCarry);
  carryAt_ += fromCarry;
  got = fromCarry;
  plain_.resize(abh::kMaxBlockBytes);
  while (got < out.size() && read_ < count_) {
    BlockHeader h;
    uint64_t at = 0;
    if (seen_) BU_TRY(ctx, file.GetPosition64(ctx, at));
    BU_TRY(ctx, NextBlock(ctx, file, h, payload_));
    int used = -1;
    const uint32_t rc =
        decoder.Decode(ctx, h, payload_, std::span<uint8_t>(plain_).first(h.de.size), used);
    if (rc != 0) {
      if (rc == code::kWrongKey || rc == code::kWrongBlockLength) {
        read_ = startRead;
        carry_ = startCarry;
        carryAt_ = 0;
        decoder.SetKeyIndex(startKey);
        CallContext ignored;
        (void)file.SeekTo(ignored, startPos);
        got = 0;
      }
      return BU_TRACE(ctx);
    }
    ++read_;
    if (seen_) seen_(at, h, used);
    const size_t take = std::min<size_t>(out.size() - got, h.de.size);
    std::memcpy(out.data() + got, plain_.data(), take);
    got += take;
    carry_.assign(plain_.begin() + static_cast<ptrdiff_t>(take), plain_.begin() + h.de.size);
    carryAt_ = 0;
  }
  endOfFile = !InProgress();
  return 0;
}

uint32_t BlockRunReader::Skip(CallContext& ctx, DiskFile& file) {
  while (read_ < count_) {
    BlockHeader h;
    BU_TRY(ctx, NextBlock(ctx, file, h, payload_));
    ++read_;
  }
  carry_.clear();
  carryAt_ = 0;
  return 0;
}

}  // namespace bueng
