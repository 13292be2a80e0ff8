/*
 * Writes a return file piece by piece into a ByteSink: each piece is built in a ByteWriter and
 * passed through Put, which feeds the running MD5 and counts bytes. Begin, AddFile, AddBlock and
 * Finish test begun_, finished_ and blocksLeft_ to keep the required order, and a failure stored
 * in error_ is returned again by every later call.
 */
#include "archive/NewRetIo.h"

#include <string>
#include <vector>

#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "platform/Utf.h"

namespace bueng {

static constexpr const char kModule[] = "NewRetIo";

uint32_t NewRetIo::Refuse(CallContext& ctx, uint32_t code, int line) {
  error_ = ctx.SetError(kModule, line, code);
  return error_;
}

uint32_t NewRetIo::Put(CallContext& ctx, std::span<const uint8_t> bytes, bool sealed) {
  // The sink's code becomes the sticky error, so a sink that failed once is never written to
  // again.
  if (sink_.Put(ctx, bytes.data(), bytes.size()) != 0) {
    error_ = ctx.GetCode();
    return error_;
  }
  if (sealed) md5_.Update(bytes.data(), bytes.size());
  // Counts the unsealed seal too, so Position ends at the full size.
  written_ += bytes.size();
  return 0;
}

uint32_t NewRetIo::Begin(CallContext& ctx,
                         std::span<const std::array<uint8_t, retfmt::kKeyBytes>> keys) {
  ctx.ClearError();
  if (error_) return Refuse(ctx, error_, __LINE__);
  if (begun_) return Refuse(ctx, code::kWrongState, __LINE__);
  if (keys.size() > 0xFFFF) return Refuse(ctx, code::kInvalidArgument, __LINE__);
  begun_ = true;
  ByteWriter w;
  w.U16(retfmt::kHeadSignature);
  w.U16(retfmt::kMaxHeadVersion);
  w.U16(static_cast<uint16_t>(keys.size()));
  for (const auto& k : keys) w.Bytes(k.data(), k.size());
  // The extra zero bytes follow the keys only when there is at least one key.
  if (!keys.empty()) w.Zeros(retfmt::kExtraBytes);
  BU_TRY(ctx, Put(ctx, w.bytes()));
  return 0;
}

uint32_t NewRetIo::AddFile(CallContext& ctx, const ReturnFileEntry& file) {
  ctx.ClearError();
  if (error_) return Refuse(ctx, error_, __LINE__);
  if (!begun_ || finished_ || blocksLeft_ != 0) return Refuse(ctx, code::kWrongState, __LINE__);
  const std::string first = Utf16ToUtf8(file.firstPath);
  const std::string second = Utf16ToUtf8(file.secondPath);
  // Lengths include the zero byte, so a path of kPathLengthLimit - 1 UTF-8 bytes is refused; the
  // long name stays below 0xFFFF so its length with zero byte fits the 16-bit field.
  if (first.empty() || second.empty() || first.size() + 1 >= retfmt::kPathLengthLimit ||
      second.size() + 1 >= retfmt::kPathLengthLimit || file.longName.size() >= 0xFFFF)
    return Refuse(ctx, code::kInvalidArgument, __LINE__);
  ByteWriter w;
  w.U16(retfmt::kFileSignature);
  w.U16(retfmt::kFileVersion);
  w.U16(static_cast<uint16_t>(first.size() + 1));
  w.U16(static_cast<uint16_t>(second.size() + 1));
  w.U64(file.blockCount);
  w.U16(file.flags);
  w.Bytes(file.digest.data(), file.digest.size());
  w.Bytes(first.data(), first.size());
  w.U8(0);
  w.Bytes(second.data(), second.size());
  w.U8(0);
  DiskEntry entry = file.entry;
  entry.longNameLength =
      file.longName.empty() ? 0 : static_cast<uint16_t>(file.longName.size() + 1);
  PutEntryRecord(w, entry);
  if (!file.longName.empty()) {
    w.Bytes(file.longName.data(), file.longName.size());
    w.U8(0);
  }
  BU_TRY(ctx, Put(ctx, w.bytes()));
  // Set only after the header is in the sink; a blockCount of 0 lets the next AddFile or Finish
  // follow at once.
  blocksLeft_ = file.blockCount;
  return 0;
}

uint32_t NewRetIo::AddBlock(CallContext& ctx, std::span<const uint8_t> block) {
  ctx.ClearError();
  if (error_) return Refuse(ctx, error_, __LINE__);
  if (blocksLeft_ == 0) return Refuse(ctx, code::kWrongState, __LINE__);
  BU_TRY(ctx, Put(ctx, block));
  --blocksLeft_;
  return 0;
}

uint32_t NewRetIo::Finish(CallContext& ctx) {
  ctx.ClearError();
  if (error_) return Refuse(ctx, error_, __LINE__);
  if (!begun_ || finished_ || blocksLeft_ != 0) return Refuse(ctx, code::kWrongState, __LINE__);
  ByteWriter w;
  w.U16(retfmt::kHeadSignature);
  w.Zeros(retfmt::kEndRecordBytes - 2);
  BU_TRY(ctx, Put(ctx, w.bytes()));
  // The digest covers everything through the end record and is written unsealed, so the seal does
  // not hash itself.
  const Md5Digest seal = md5_.Finish();
  BU_TRY(ctx, Put(ctx, seal, false));
  finished_ = true;
  return 0;
}

}  // namespace bueng
