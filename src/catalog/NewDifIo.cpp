/*
 * Writes a difference file through a replacement file. Create checks both names, begins the
 * replacement and writes the head. Insert and Copy add 12-byte records to one memory buffer, and
 * Close adds a trailer and the running digest of every byte before it, then commits. All bytes
 * reach the file through WriteOut, which hashes them in file order, so the buffer is flushed
 * before anything is written past it. Any failure after Create goes through Broken, which drops
 * the replacement and leaves the writer closed.
 */
#include "catalog/NewDifIo.h"

#include <cstring>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "catalog/DbIo.h"
#include "catalog/DifFormat.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace bueng {

static constexpr const char kModule[] = "NewDifIo";

namespace {

// Bytes kept in memory before they are written.
constexpr size_t kFlushAt = 1 << 20;

// The UTF-8 form of a name for the names field; false when it is no plain name of 1..30 bytes.
bool FieldName(std::u16string_view name, std::string& utf8) {
  return IsPlainEntryName(name) && Utf16ToUtf8Strict(name, utf8) && !utf8.empty() &&
         utf8.size() <= diffmt::kMaxNameBytes;
}

}  // namespace

NewDifIo::~NewDifIo() {
  // A writer destroyed while still open drops its unfinished file instead of committing it.
  Abandon();
}

void NewDifIo::Abandon() {
  out_.Abandon();
  open_ = false;
  buf_.clear();
}

uint32_t NewDifIo::Broken(CallContext& ctx) {
  Abandon();
  return BU_TRACE(ctx);
}

uint32_t NewDifIo::Create(CallContext& ctx, std::u16string_view path, std::u16string_view oldName,
                          std::u16string_view newName, bool overwrite) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  std::string oldField, newField;
  if (!FieldName(oldName, oldField)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, oldName);
  if (!FieldName(newName, newField)) return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, newName);

  std::u16string full;
  // open_ turns true only after the replacement has begun, so a failure here leaves the writer
  // closed with nothing to drop.
  BU_TRY(ctx,
         BeginFileReplacement(ctx, path, overwrite, platform::ReplaceMode::kOwnerOnly, out_, full));
  path_ = full;
  buf_.clear();
  written_ = 0;
  md5_.Reset();
  seal_ = {};
  open_ = true;

  ByteWriter w(buf_);
  w.U16(diffmt::kSignature);
  w.U16(diffmt::kVersion);
  // The array starts zero-filled, so a name shorter than its field is padded with zero bytes.
  uint8_t names[diffmt::kNamesBytes] = {};
  std::memcpy(names + diffmt::kNewNameOffset, newField.data(), newField.size());
  std::memcpy(names + diffmt::kOldNameOffset, oldField.data(), oldField.size());
  w.Bytes(names, sizeof names);
  if (Flush(ctx) != 0) return Broken(ctx);
  return 0;
}

uint32_t NewDifIo::WriteOut(CallContext& ctx, const uint8_t* data, size_t n) {
  md5_.Update(data, n);
  size_t put = 0;
  uint32_t err = out_.file().Write(data, n, put);
  // A short write that reports no error code still counts as a failure.
  if (err == 0 && put < n) err = 29;  // ERROR_WRITE_FAULT
  if (err) return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path_);
  written_ += n;
  return 0;
}

uint32_t NewDifIo::Flush(CallContext& ctx) {
  if (buf_.empty()) return 0;
  BU_TRY(ctx, WriteOut(ctx, buf_.data(), buf_.size()));
  // The buffer is cleared only after a full write; on a failure, Broken discards it.
  buf_.clear();
  return 0;
}

uint32_t NewDifIo::Insert(CallContext& ctx, const uint8_t* data, uint32_t length) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  ByteWriter w(buf_);
  w.U16(diffmt::kRecordSignature);
  w.U16(diffmt::kRecordVersion);
  w.U32(diffmt::kInsertMark);
  w.U32(length);
  // Example: with 100 bytes buffered and a length of 2 MiB, the 12-byte header joins the buffer
  // and those 112 bytes are flushed. The data is then written directly, so records stay in order
  // and are hashed in sequence.
  if (length >= kFlushAt) {
    // Large literal runs go straight to the file.
    if (Flush(ctx) != 0 || WriteOut(ctx, data, length) != 0) return Broken(ctx);
    return 0;
  }
  w.Bytes(data, length);
  if (buf_.size() >= kFlushAt && Flush(ctx) != 0) return Broken(ctx);
  return 0;
}

uint32_t NewDifIo::Copy(CallContext& ctx, uint32_t oldOffset, uint32_t length) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  ByteWriter w(buf_);
  w.U16(diffmt::kRecordSignature);
  w.U16(diffmt::kRecordVersion);
  w.U32(oldOffset);
  w.U32(length);
  // Copy records carry no data, so each adds 12 bytes until the buffer reaches kFlushAt.
  if (buf_.size() >= kFlushAt && Flush(ctx) != 0) return Broken(ctx);
  return 0;
}

uint32_t NewDifIo::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  ByteWriter w(buf_);
  w.U16(diffmt::kSignature);
  w.U16(diffmt::kVersion);
  w.U32(0);
  w.U32(0);
  if (Flush(ctx) != 0) return Broken(ctx);
  // The digest is taken after the flush, so the seal covers the buffered trailer too; the seal's
  // own bytes are not part of it.
  seal_ = md5_.Peek();
  if (WriteOut(ctx, seal_.data(), seal_.size()) != 0) return Broken(ctx);
  if (const uint32_t err = out_.Commit()) {
    (void)BU_FAIL_TEXTS(ctx, err, path_);
    return Broken(ctx);
  }
  open_ = false;
  return 0;
}

}  // namespace bueng
