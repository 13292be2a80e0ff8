/*
 * Reads a difference file: a head with signature, version and two names, then 12-byte instruction
 * records up to a 28-byte trailer, optionally checked against its seal. Next decodes one record at
 * a time and checks it against the trailer position and the output limit. CopyInsert or
 * CopyFromOld then delivers that record's bytes through a single buffer of up to 32000 bytes. The
 * consumed_ flag allows at most one copy call per record and none before the first Next. ApplyDiff
 * drives this loop from an old file into a file replacement that is committed only after the last
 * record.
 */
#include "catalog/DifIo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "catalog/DbIo.h"
#include "catalog/DifFormat.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"

namespace bueng {

static constexpr const char kModule[] = "DifIo";

namespace {

// A name field: at most 30 bytes before its zero, valid UTF-8, a plain name.
bool ReadName(std::span<const uint8_t> field, std::u16string& name) {
  // The zero must fall inside the 31-byte field, so a name has at most 30 bytes.
  const auto zero = std::find(field.begin(), field.end(), uint8_t{0});
  if (zero == field.end()) return false;
  const std::string_view utf8(reinterpret_cast<const char*>(field.data()),
                              static_cast<size_t>(zero - field.begin()));
  return Utf8ToUtf16Strict(utf8, name) && IsPlainEntryName(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sinks and sources

// ---------------------------------------------------------------------------------------------
// Reader

uint32_t DifIo::Malformed(CallContext& ctx, int line) {
  (void)ctx.SetError(kModule, line, code::kWrongState);
  // A source without a name is reported as "(image)". The second text is the position of the
  // record being read.
  const std::u16string name(source_ ? source_->Name() : std::u16string_view());
  ctx.SetText(1, name.empty() ? u"(image)" : name.c_str());
  ctx.SetTextUInt(2, static_cast<uint32_t>(recordPos_));
  return ctx.GetCode();
}

uint32_t DifIo::Open(CallContext& ctx, std::u16string_view path) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  const std::u16string p(path);
  BU_TRY(ctx, file_.Open(ctx, p.c_str(), kFileOpenRead));
  if (fileSource_.Attach(ctx, file_) != 0 || Open(ctx, fileSource_, true) != 0) {
    // Uses a separate context for the close so that ctx keeps the error from the failed step.
    CallContext closing;
    (void)file_.Close(closing);
    source_ = nullptr;
    return BU_TRACE(ctx);
  }
  return 0;
}

uint32_t DifIo::OpenImage(CallContext& ctx, std::span<const uint8_t> image, bool verifySeal) {
  // The reader reads from this span for as long as it is open, so the image must outlive it.
  memorySource_ = MemoryByteSource(image);
  BU_TRY(ctx, Open(ctx, memorySource_, verifySeal));
  return 0;
}

uint32_t DifIo::Open(CallContext& ctx, ByteSource& source, bool verifySeal) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  source_ = &source;
  // Sources shorter than head plus trailer (96 bytes) are refused before trailerPos_ is computed,
  // so that subtraction cannot wrap.
  if (source.Size() < diffmt::kMinFileBytes)
    return BU_FAIL_TEXTS(ctx, code::kWrongState, source.Name());
  if (verifySeal) BU_TRY(ctx, source.VerifySeal(ctx, nullptr));
  BU_TRY(ctx, OpenCommon(ctx));
  return 0;
}

uint32_t DifIo::OpenCommon(CallContext& ctx) {
  recordPos_ = 0;
  uint8_t head[diffmt::kFirstRecord];
  BU_TRY(ctx, source_->ReadAt(ctx, 0, head, sizeof head));
  ByteReader h(head, sizeof head);
  if (h.U16() != diffmt::kSignature || h.U16() != diffmt::kVersion) return Malformed(ctx, __LINE__);
  const std::span<const uint8_t> names(head + diffmt::kHeadBytes, diffmt::kNamesBytes);
  // The new name sits at 0 and the old at 31 within the 64 name bytes. The last two bytes are not
  // checked.
  if (!ReadName(names.subspan(diffmt::kNewNameOffset, diffmt::kNameField), newName_) ||
      !ReadName(names.subspan(diffmt::kOldNameOffset, diffmt::kNameField), oldName_))
    return Malformed(ctx, __LINE__);

  trailerPos_ = source_->Size() - diffmt::kTrailerBytes;
  // Reads only the 12 bytes before the seal; the seal itself is checked only by VerifySeal.
  uint8_t tail[diffmt::kTrailerBytes - diffmt::kSealBytes];
  BU_TRY(ctx, source_->ReadAt(ctx, trailerPos_, tail, sizeof tail));
  ByteReader t(tail, sizeof tail);
  if (t.U16() != diffmt::kSignature || t.U16() != diffmt::kVersion || t.U32() != 0 ||
      t.U32() != 0) {
    // Points the reported position at the trailer rather than at the head.
    recordPos_ = trailerPos_;
    return Malformed(ctx, __LINE__);
  }
  try {
    piece_.resize(diffmt::kPieceBytes);
  } catch (const std::bad_alloc&) {
    return BU_FAIL(ctx, code::kBufferTooSmall);
  }
  nextPos_ = diffmt::kFirstRecord;
  kind_ = DifRecord::kNone;
  // Marked consumed so that copy calls fail until Next has read a record.
  consumed_ = true;
  outputBytes_ = 0;
  open_ = true;
  return 0;
}

void DifIo::Close() {
  if (file_.IsOpen()) {
    CallContext closing;
    (void)file_.Close(closing);
  }
  open_ = false;
  kind_ = DifRecord::kNone;
  source_ = nullptr;
  piece_.clear();
  piece_.shrink_to_fit();
}

uint32_t DifIo::Next(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  kind_ = DifRecord::kNone;
  recordPos_ = nextPos_;
  // Reaching the trailer exactly is the normal end. Each earlier step leaves nextPos_ at or before
  // trailerPos_, so the subtraction below cannot wrap.
  if (recordPos_ == trailerPos_) return BU_FAIL(ctx, code::kCatalogEnd);
  // A record that would run into the trailer means the file is damaged.
  if (trailerPos_ - recordPos_ < diffmt::kRecordBytes) return Malformed(ctx, __LINE__);
  uint8_t rec[diffmt::kRecordBytes];
  BU_TRY(ctx, source_->ReadAt(ctx, recordPos_, rec, sizeof rec));
  ByteReader r(rec, sizeof rec);
  const uint16_t signature = r.U16();
  const uint16_t version = r.U16();
  const uint32_t offset = r.U32();
  const uint32_t length = r.U32();
  if (signature != diffmt::kRecordSignature || version != diffmt::kRecordVersion)
    return Malformed(ctx, __LINE__);
  const uint64_t body = recordPos_ + diffmt::kRecordBytes;
  const bool insert = offset == diffmt::kInsertMark;
  if (insert && length > trailerPos_ - body) return Malformed(ctx, __LINE__);
  // outputBytes_ never exceeds the limit, so the subtraction cannot wrap. Example: with 10 bytes
  // of room, a length of 20 fails with the would-be total as text.
  if (length > diffmt::kMaxFileBytes - outputBytes_)
    return BU_FAIL_TEXTS(ctx, code::kLimitReached, outputBytes_ + length);
  outputBytes_ += length;
  kind_ = insert ? DifRecord::kInsert : DifRecord::kCopy;
  offset_ = offset;
  length_ = length;
  consumed_ = false;
  // Only an insert's literal bytes lie in the file. A copy's length refers to the old file, so the
  // next record follows right after it. Next does not check consumed_, so a record that is not
  // copied is left out of the output.
  nextPos_ = body + (insert ? length : 0);
  return 0;
}

uint32_t DifIo::CopyInsert(CallContext& ctx, ByteSink& out) {
  ctx.ClearError();
  if (!open_ || kind_ != DifRecord::kInsert || consumed_) return BU_FAIL(ctx, code::kWrongState);
  // Set before copying, so a read or write that fails midway cannot be retried for the same
  // record.
  consumed_ = true;
  uint64_t at = recordPos_ + diffmt::kRecordBytes;
  for (uint32_t left = length_; left > 0;) {
    // Example: 70000 literal bytes go out as 32000, 32000 and 6000.
    const size_t n = std::min<size_t>(left, piece_.size());
    BU_TRY(ctx, source_->ReadAt(ctx, at, piece_.data(), n));
    BU_TRY(ctx, out.Put(ctx, piece_.data(), n));
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  return 0;
}

uint32_t DifIo::CopyFromOld(CallContext& ctx, ByteSource& old, ByteSink& out) {
  ctx.ClearError();
  if (!open_ || kind_ != DifRecord::kCopy || consumed_) return BU_FAIL(ctx, code::kWrongState);
  // Summed in 64 bits so offset plus length cannot wrap before the check against the old file's
  // size.
  const uint64_t end = uint64_t{offset_} + length_;
  if (end > old.Size()) return Malformed(ctx, __LINE__);
  consumed_ = true;
  uint64_t at = offset_;
  for (uint32_t left = length_; left > 0;) {
    const size_t n = std::min<size_t>(left, piece_.size());
    BU_TRY(ctx, old.ReadAt(ctx, at, piece_.data(), n));
    BU_TRY(ctx, out.Put(ctx, piece_.data(), n));
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Applying a difference to a file

uint32_t ApplyDiff(CallContext& ctx, std::u16string_view difPath, std::u16string_view oldPath,
                   std::u16string_view outPath, std::u16string* oldName, std::u16string* newName) {
  ctx.ClearError();
  DifIo dif;
  BU_TRY(ctx, dif.Open(ctx, difPath));
  // Closes the difference file on every return below.
  struct Closer {
    DifIo& d;
    ~Closer() { d.Close(); }
  } closer{dif};
  if (oldName) *oldName = dif.OldName();
  if (newName) *newName = dif.NewName();

  DiskFile oldFile;
  const std::u16string oldP(oldPath);
  BU_TRY(ctx, oldFile.Open(ctx, oldP.c_str(), kFileOpenRead));
  FileByteSource source;
  BU_TRY(ctx, source.Attach(ctx, oldFile));

  std::u16string full;
  platform::Replacement out;
  BU_TRY(ctx,
         BeginFileReplacement(ctx, outPath, true, platform::ReplaceMode::kOwnerOnly, out, full));
  ReplacementByteSink sink(out, full);
  for (;;) {
    const uint32_t rc = dif.Next(ctx);
    // The end code is not an error here; it ends the loop.
    if (rc == code::kCatalogEnd) break;
    BU_TRY(ctx, rc);
    if (dif.Record() == DifRecord::kInsert) {
      BU_TRY(ctx, dif.CopyInsert(ctx, sink));
    } else {
      BU_TRY(ctx, dif.CopyFromOld(ctx, source, sink));
    }
  }
  // Clears the end code that Next left in ctx.
  ctx.ClearError();
  // Commits only after every record was written, so any earlier return leaves the replacement
  // uncommitted.
  if (const uint32_t err = out.Commit(); err != 0) return BU_FAIL_TEXTS(ctx, err, full);
  return 0;
}

}  // namespace bueng
