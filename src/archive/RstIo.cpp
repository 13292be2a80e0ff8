// The restore-list reader.
#include "archive/RstIo.h"

#include <algorithm>

#include "archive/RstFormat.h"
#include "base/ByteCodec.h"
#include "base/ByteSource.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "RstIo";

}  // namespace

void RstIo::Drop() {
  source_ = nullptr;
  CallContext quiet;
  // The quiet context keeps an error from closing from replacing the one being reported. Only a
  // file opened by OpenList is open here; a source given to Open is just let go.
  if (file_.IsOpen()) (void)file_.Close(quiet);
}

uint32_t RstIo::Damaged(CallContext& ctx, int line, uint64_t offset) {
  // The message reads the source's name before Drop clears source_, so this order must stay. Every
  // damage failure leaves the reader closed.
  const uint32_t rc = FailWithTexts(ctx, kModule, line, code::kBadRestoreList,
                                    std::u16string(source_->Name()), offset);
  Drop();
  return rc;
}

uint32_t RstIo::OpenList(CallContext& ctx, const char16_t* path) {
  ctx.ClearError();
  if (IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  BU_TRY(ctx, file_.Open(ctx, path, kFileOpenRead));
  // A failed attach closes the file just opened, so the reader is not left half open.
  if (fileSource_.Attach(ctx, file_) != 0) {
    Drop();
    return BU_TRACE(ctx);
  }
  BU_TRY(ctx, Open(ctx, fileSource_));
  return 0;
}

uint32_t RstIo::Open(CallContext& ctx, ByteSource& source) {
  ctx.ClearError();
  if (IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  header_ = RestoreListHeader{};
  ended_ = false;
  // source_ is set before the seal check so that Drop and Damaged can use it.
  source_ = &source;
  if (source.VerifySeal(ctx, nullptr) != 0) {
    Drop();
    return BU_TRACE(ctx);
  }
  // The subtraction relies on VerifySeal refusing a source of kSealBytes or fewer, as OpenList's
  // documented codes say.
  dataEnd_ = source.Size() - rstfmt::kSealBytes;
  uint8_t head[rstfmt::kHeadBytes];
  if (dataEnd_ < sizeof head || source.ReadAt(ctx, 0, head, sizeof head) != 0)
    return Damaged(ctx, __LINE__, 0);
  ByteReader h(head, sizeof head);
  const uint16_t signature = h.U16();
  header_.version = h.U16();
  // Older versions are accepted so that their header can be read; NextRecord refuses their
  // records.
  if (signature != rstfmt::kSignature || header_.version > rstfmt::kVersion)
    return Damaged(ctx, __LINE__, 0);
  const bool longHeader = header_.version >= rstfmt::kFirstLongHeaderVersion;
  // Example: version 0x0201 takes 82 header bytes and its first record starts at 86; a version
  // below 0x0200 takes 28, with the first record at 32.
  const size_t headerBytes = longHeader ? rstfmt::kHeaderBytes : rstfmt::kOldHeaderBytes;
  if (dataEnd_ < rstfmt::kHeadBytes + headerBytes) return Damaged(ctx, __LINE__, sizeof head);
  header_.bytes.resize(headerBytes);
  if (source.ReadAt(ctx, sizeof head, header_.bytes.data(), headerBytes) != 0)
    return Damaged(ctx, __LINE__, sizeof head);
  ByteReader r(header_.bytes);
  if (longHeader) {
    header_.jobId = r.U64At(rstfmt::kHdrJobId);
    header_.flags = r.U16At(rstfmt::kHdrFlags);
    header_.machineId = r.U32At(rstfmt::kHdrMachineId);
    std::copy_n(header_.bytes.begin() + rstfmt::kHdrToken, rstfmt::kTokenBytes,
                header_.token.begin());
    const auto name = header_.bytes.begin() + rstfmt::kHdrRedirector;
    // The redirector ends at its first zero, or fills all kRedirectorBytes when it has none.
    header_.redirector.assign(name, std::find(name, name + rstfmt::kRedirectorBytes, 0));
    header_.port = r.U16At(rstfmt::kHdrPort);
  } else {
    header_.oldValue = r.U16At(rstfmt::kOldHdrValue);
  }
  firstRecord_ = next_ = rstfmt::kHeadBytes + headerBytes;
  return 0;
}

uint32_t RstIo::NextRecord(CallContext& ctx, RestoreListRecord& record, bool& atEnd) {
  ctx.ClearError();
  atEnd = false;
  record = RestoreListRecord{};
  if (!IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  if (ended_) return atEnd = true, 0;
  // An older list stays open, but each call fails here without Drop.
  if (header_.version != rstfmt::kVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadRestoreList, std::u16string(source_->Name()),
                         uint32_t{header_.version});
  uint8_t head[rstfmt::kRecordBytes];
  const uint64_t left = dataEnd_ - next_;
  // With 8 to 33 bytes left, no record header fits before an end record, so only the end record
  // may remain, and it must take exactly 8 bytes; 20 bytes left is damage.
  if (left >= rstfmt::kEndBytes && left < sizeof head + rstfmt::kEndBytes) {
    // Only the end record can be left.
    uint8_t end[rstfmt::kEndBytes];
    BU_TRY(ctx, source_->ReadAt(ctx, next_, end, sizeof end));
    ByteReader e(end, sizeof end);
    if (left != rstfmt::kEndBytes || e.U16() != rstfmt::kSignature)
      return Damaged(ctx, __LINE__, next_);
    ended_ = atEnd = true;
    return 0;
  }
  if (left < sizeof head) return Damaged(ctx, __LINE__, next_);
  BU_TRY(ctx, source_->ReadAt(ctx, next_, head, sizeof head));
  ByteReader r(head, sizeof head);
  const uint16_t signature = r.U16();
  if (signature == rstfmt::kSignature) {
    // The end record where another record could still follow: nothing may come after it.
    if (left != rstfmt::kEndBytes) return Damaged(ctx, __LINE__, next_);
    ended_ = atEnd = true;
    return 0;
  }
  // The fields are read in order: job id at 4, kind at 12, lengths at 14 and 16, then flags, type
  // and value at 18 to 24, filling the 26 bytes.
  r.U16();  // record version
  record.offset = next_;
  record.jobId = r.U64();
  record.kind = r.U16();
  const uint16_t n = r.U16();
  const uint16_t m = r.U16();
  record.firstFlag = r.U16();
  record.restoreType = r.U16();
  record.secondFlag = r.U16();
  record.value = r.U16();
  // The sum is taken in 64 bits. With 40 left, n = 10 and m = 5 need 41 and are refused.
  if (signature != rstfmt::kRecordSignature || uint64_t{sizeof head} + n + m > left)
    return Damaged(ctx, __LINE__, next_);
  record.selection.resize(n);
  std::string name(m, '\0');
  const uint64_t at = next_ + sizeof head;
  // A read failure here returns without Drop, so the reader stays open at the same record.
  if ((n && source_->ReadAt(ctx, at, record.selection.data(), n) != 0) ||
      (m && source_->ReadAt(ctx, at + n, reinterpret_cast<uint8_t*>(name.data()), m) != 0))
    return BU_TRACE(ctx);
  // The name ends at its only zero byte, the last.
  if (m && name.find('\0') != size_t{m} - 1) return Damaged(ctx, __LINE__, next_);
  if (m) name.pop_back();
  record.name = std::move(name);
  // next_ moves only after the whole record has been read and checked, so it never passes
  // dataEnd_.
  next_ += sizeof head + n + m;
  return 0;
}

uint32_t RstIo::Close(CallContext& ctx) {
  ctx.ClearError();
  if (!IsOpen()) return BU_FAIL(ctx, code::kWrongState);
  // source_ is cleared first, so a failing close still leaves the reader closed.
  source_ = nullptr;
  if (file_.IsOpen()) BU_TRY(ctx, file_.Close(ctx));
  return 0;
}

}  // namespace bueng
