// The restore-list writer.
#include "archive/NewRstIo.h"

#include <cstring>

#include "archive/RstFormat.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "select/InclExcl.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "NewRstIo";

constexpr char16_t kDefaultListName[] = u"Varnex.RST";

}  // namespace

// Closes an open list with a local context and drops the result, so a failure here goes
// unreported.
NewRstIo::~NewRstIo() {
  if (open_) {
    CallContext ctx;
    (void)CloseList(ctx);
  }
}

void NewRstIo::Abandon() {
  out_.Abandon();
  image_.clear();
  open_ = false;
}

uint32_t NewRstIo::CreateList(CallContext& ctx, const RestoreListArgs& a) {
  ctx.ClearError();
  if (open_) return BU_FAIL(ctx, code::kWrongState);
  if (a.jobId == 0 || (a.connection && !a.token)) return BU_FAIL(ctx, code::kInvalidArgument);
  const std::string redirector =
      a.redirector && *a.redirector ? Utf16ToUtf8(a.redirector) : rstfmt::kNoRedirector;
  // Requiring a size below kRedirectorBytes leaves at least one zero padding byte after the name
  // in its fixed field.
  if (redirector.size() >= rstfmt::kRedirectorBytes)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, a.redirector);

  std::u16string path;
  if (a.path && *a.path) {
    path = a.path;
  } else {
    if (a.baseFolder.empty()) return BU_FAIL(ctx, code::kNoBaseDirectory);
    // Joined with no separator added, so the base folder must already end in one.
    path = std::u16string(a.baseFolder) + kDefaultListName;
  }
  std::u16string full;
  BU_TRY(ctx, BeginFileReplacement(ctx, path, a.overwrite, platform::ReplaceMode::kOwnerOnly, out_,
                                   full));
  const std::string host = out_.target();

  path_ = full;
  host_ = host;
  overwrite_ = a.overwrite;
  image_.clear();
  // The whole list is kept in image_ until CloseList; nothing reaches the file before then.
  ByteWriter w(image_);
  w.U16(rstfmt::kSignature);
  w.U16(rstfmt::kVersion);
  w.U64(a.jobId);
  w.U16(a.connection ? rstfmt::kFlagConnection : 0);
  w.U32(a.machineId);
  // Without a token the field is zero-filled; with the connection flag a token was already
  // required.
  if (a.token)
    w.Bytes(a.token, rstfmt::kTokenBytes);
  else
    w.Zeros(rstfmt::kTokenBytes);
  w.Bytes(redirector.data(), redirector.size());
  w.Zeros(rstfmt::kRedirectorBytes - redirector.size());
  w.U16(a.port);
  open_ = true;
  return 0;
}

uint32_t NewRstIo::AddListEntry(CallContext& ctx, RuleSet& rules, const RestoreListEntry& e) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  size_t selectionBytes = 0;
  // SaveToBuffer is called twice: first with a null buffer to learn the size, then into a buffer
  // of that size; a differing second length gives kBufferTooSmall.
  BU_TRY(ctx, rules.SaveToBuffer(ctx, nullptr, &selectionBytes));
  if (selectionBytes == 0) return BU_FAIL_TEXTS(ctx, code::kWrongState, path_);
  std::string name;
  if (e.name && *e.name) name = Utf16ToUtf8(e.name);
  // An empty name takes no bytes at all, not even a zero byte.
  const size_t nameBytes = name.empty() ? 0 : name.size() + 1;
  // Both lengths are 16-bit fields: a longer part is refused, never cut.
  if (selectionBytes > rstfmt::kMaxPartBytes || nameBytes > rstfmt::kMaxPartBytes)
    return BU_FAIL_TEXTS(ctx, code::kInvalidArgument, path_,
                         static_cast<uint32_t>(std::max(selectionBytes, nameBytes)));
  std::vector<uint8_t> selection(selectionBytes);
  size_t length = selection.size();
  BU_TRY(ctx, rules.SaveToBuffer(ctx, selection.data(), &length));
  if (length != selectionBytes) return BU_FAIL_TEXTS(ctx, code::kBufferTooSmall, path_);

  // Every check comes before this point, so a refused entry leaves image_ unchanged.
  ByteWriter w(image_);
  w.U16(rstfmt::kRecordSignature);
  w.U16(rstfmt::kRecordVersion);
  w.U64(e.jobId);
  w.U16(rstfmt::kRecordKind);
  w.U16(static_cast<uint16_t>(selectionBytes));
  w.U16(static_cast<uint16_t>(nameBytes));
  w.U16(e.firstFlag ? 1 : 0);
  w.U16(static_cast<uint16_t>(e.restoreType));
  w.U16(e.secondFlag ? 1 : 0);
  w.U16(e.value);
  w.Bytes(selection);
  if (nameBytes) {
    w.Bytes(name.data(), name.size());
    w.U8(0);
  }
  return 0;
}

uint32_t NewRstIo::CloseList(CallContext& ctx) {
  ctx.ClearError();
  if (!open_) return BU_FAIL(ctx, code::kWrongState);
  // Cleared first: the list is closed whatever happens below, and a failure drops the replacement.
  open_ = false;
  ByteWriter w(image_);
  w.U16(rstfmt::kSignature);
  w.U16(rstfmt::kVersion);
  w.Zeros(rstfmt::kEndBytes - 4);
  // The seal bytes are appended as zeros before SealBuffer runs over the whole image.
  w.Zeros(rstfmt::kSealBytes);
  if (SealBuffer(ctx, image_.data(), image_.size()) != 0) {
    Abandon();
    return BU_TRACE(ctx);
  }
  size_t written = 0;
  uint32_t err = out_.file().Write(image_.data(), image_.size(), written);
  // The commit runs only after the full image is written; overwrite_ picks Commit or CommitNew,
  // and a result of 80 is reported as kFileExists.
  if (err == 0) err = overwrite_ ? out_.Commit() : out_.CommitNew();
  image_.clear();
  if (err) {
    out_.Abandon();
    if (err == 80) return BU_FAIL_TEXTS(ctx, code::kFileExists, path_);
    return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path_);
  }
  return 0;
}

}  // namespace bueng
