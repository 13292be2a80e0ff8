/*
 * Reads one file's run of blocks from a ByteSource, block by block, within the data region set by
 * Begin. NextBlock reads a header and payload and, when another block follows, prefetches that
 * block's header with the same read. Read hands out bytes kept from the last call, then decodes
 * whole blocks through the BlockDecoder, keeping whatever did not fit in `out`. On a key or
 * block-length failure it restores the state it started with, and Skip moves past the remaining
 * blocks without decoding them.
 */
#include "archive/BlockRunReader.h"

#include <algorithm>
#include <cstring>

#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"

namespace bueng {

static constexpr const char kModule[] = "BlockRunReader";

void BlockRunReader::Begin(uint64_t start, uint64_t blockCount, bool legacyHeaders,
                           uint64_t dataEnd) {
  pos_ = start;
  count_ = blockCount;
  read_ = 0;
  dataEnd_ = dataEnd;
  legacy_ = legacyHeaders;
  carry_.clear();
  carryAt_ = 0;
  headerHeld_ = false;
}

uint32_t BlockRunReader::NextBlock(CallContext& ctx, ByteSource& source, BlockHeader& h,
                                   std::vector<uint8_t>& payload) {
  const size_t headerBytes = legacy_ ? abh::kLegacyHeaderBytes : abh::kHeaderBytes;
  // pos_ is compared first so that `dataEnd_ - pos_` cannot wrap when the position lies past the
  // region.
  if (pos_ > dataEnd_ || dataEnd_ - pos_ < headerBytes)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, "block header");
  uint8_t header[abh::kHeaderBytes];
  if (headerHeld_) {
    // Read with the block before.
    std::memcpy(header, heldHeader_, headerBytes);
    headerHeld_ = false;
  } else {
    BU_TRY(ctx, source.ReadAt(ctx, pos_, header, headerBytes));
  }
  BU_TRY(ctx, ReadBlockHeader(ctx, std::span<const uint8_t>(header, headerBytes), legacy_, h));
  const uint64_t after = pos_ + headerBytes + h.payloadSize;
  // This subtraction cannot wrap, because the check above ensured at least headerBytes remain.
  if (dataEnd_ - pos_ - headerBytes < h.payloadSize)
    return BU_FAIL_TEXTS(ctx, code::kShortRead, "block payload");
  // When another block of this file follows, its header comes with this payload: one read per
  // block instead of two.
  const bool withNext = read_ + 1 < count_ && dataEnd_ - after >= headerBytes;
  // For example, with a 100-byte payload and the 29-byte header, one read takes 129 bytes; the
  // last 29 become the held header and the payload is cut back to 100.
  const size_t n = h.payloadSize + (withNext ? headerBytes : 0);
  payload.resize(n);
  if (n) BU_TRY(ctx, source.ReadAt(ctx, pos_ + headerBytes, payload.data(), n));
  if (withNext) {
    std::memcpy(heldHeader_, payload.data() + h.payloadSize, headerBytes);
    headerHeld_ = true;
    payload.resize(h.payloadSize);
  }
  pos_ = after;
  return 0;
}

uint32_t BlockRunReader::Read(CallContext& ctx, ByteSource& source, BlockDecoder& decoder,
                              std::span<uint8_t> out, size_t& got, bool& endOfFile) {
  got = 0;
  endOfFile = false;
  // The state a key failure puts back.
  const uint64_t startPos = pos_;
  // The held header is saved too, because NextBlock may have prefetched it, and a retry must start
  // from the same position with the same held bytes.
  const bool startHeld = headerHeld_;
  uint8_t startHeader[abh::kHeaderBytes];
  std::memcpy(startHeader, heldHeader_, sizeof startHeader);
  const uint64_t startRead = read_;
  const std::vector<uint8_t> startCarry(carry_.begin() + static_cast<ptrdiff_t>(carryAt_),
                                        carry_.end());
  const size_t startKey = decoder.keyIndex();

  // Bytes kept from the previous call are handed out first; the restore below puts them back as
  // well if a block then fails.
  const size_t fromCarry = std::min(out.size(), carry_.size() - carryAt_);
  if (fromCarry) std::memcpy(out.data(), carry_.data() + carryAt_, fromCarry);
  carryAt_ += fromCarry;
  got = fromCarry;
  plain_.resize(abh::kMaxBlockBytes);
  while (got < out.size() && read_ < count_) {
    BlockHeader h;
    const uint64_t at = pos_;
    BU_TRY(ctx, NextBlock(ctx, source, h, payload_));
    int used = -1;
    const uint32_t rc =
        decoder.Decode(ctx, h, payload_, std::span<uint8_t>(plain_).first(h.de.size), used);
    if (rc != 0) {
      // Other failures, such as a short read or a bad header, leave the reader where it stopped.
      if (rc == code::kWrongKey || rc == code::kWrongBlockLength) {
        read_ = startRead;
        carry_ = startCarry;
        carryAt_ = 0;
        decoder.SetKeyIndex(startKey);
        headerHeld_ = startHeld;
        std::memcpy(heldHeader_, startHeader, sizeof startHeader);
        pos_ = startPos;
        got = 0;
      }
      return BU_TRACE(ctx);
    }
    ++read_;
    if (seen_) seen_(at, h, used);
    const size_t take = std::min<size_t>(out.size() - got, h.de.size);
    std::memcpy(out.data() + got, plain_.data(), take);
    got += take;
    // Whatever did not fit is kept. For example, with 3000 bytes asked and two 2048-byte blocks,
    // the second block gives 952 bytes and keeps 1096.
    carry_.assign(plain_.begin() + static_cast<ptrdiff_t>(take), plain_.begin() + h.de.size);
    carryAt_ = 0;
  }
  // endOfFile is set only once every block has been read and every kept byte handed out.
  endOfFile = !InProgress();
  return 0;
}

uint32_t BlockRunReader::Skip(CallContext& ctx, ByteSource& source) {
  while (read_ < count_) {
    BlockHeader h;
    // NextBlock still reads and checks each header and reads its payload, so a damaged header or a
    // block past the data region stops the skip.
    BU_TRY(ctx, NextBlock(ctx, source, h, payload_));
    ++read_;
  }
  carry_.clear();
  carryAt_ = 0;
  return 0;
}

}  // namespace bueng
