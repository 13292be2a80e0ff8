// Stamping the server's job id into a restore list.
#include "archive/RstioUtils.h"

#include <string>

#include "archive/RstFormat.h"
#include "archive/RstIo.h"
#include "base/ByteCodec.h"
#include "base/CallContext.h"
#include "base/EngineCodes.h"
#include "base/FileMd5.h"
#include "platform/AtomicFile.h"
#include "platform/VolumeMap.h"

namespace bueng {
namespace {

static constexpr const char kModule[] = "RstioUtils";

// A list larger than this is not a restore list anyone wrote.
constexpr size_t kMaxListBytes = size_t{1} << 30;

}  // namespace

uint32_t StampJobId(CallContext& ctx, const char16_t* path, uint64_t jobId) {
  ctx.ClearError();
  if (!path || !*path) return 0;
  uint16_t version = 0;
  uint64_t headerJob = 0;
  {
    RstIo list;
    BU_TRY(ctx, list.OpenList(ctx, path));
    version = list.header().version;
    headerJob = list.header().jobId;
    BU_TRY(ctx, list.Close(ctx));
  }
  if (version != rstfmt::kVersion)
    return BU_FAIL_TEXTS(ctx, code::kBadRestoreList, path, uint32_t{version});
  if (headerJob != rstfmt::kJobPlaceholder) return 0;

  std::u16string full;
  std::string host, bytes;
  uint32_t err = platform::FullPathName(path, full);
  if (err == 0) err = platform::EngineToHost(full, host);
  if (err == 0) err = platform::ReadWholeFile(host, kMaxListBytes, bytes);
  if (err) return BU_FAIL_TEXTS(ctx, err, path);
  ByteWriter w(bytes.data(), bytes.size(), bytes.size());
  w.U64At(rstfmt::kStampHeaderJobId, jobId);
  // The first record's job id, when there is a record and it still holds the placeholder.
  ByteReader r(bytes);
  if (bytes.size() >= rstfmt::kStampRecordJobId + 8 + rstfmt::kSealBytes &&
      r.U16At(rstfmt::kFirstRecord) == rstfmt::kRecordSignature &&
      r.U64At(rstfmt::kStampRecordJobId) == rstfmt::kJobPlaceholder)
    w.U64At(rstfmt::kStampRecordJobId, jobId);
  BU_TRY(ctx, SealBuffer(ctx, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  if ((err = platform::ReplaceFileAtomically(host, bytes, platform::ReplaceMode::kOwnerOnly)) != 0)
    return BU_FAIL_TEXTS(ctx, code::kWriteFailed, err, path);
  return 0;
}

}  // namespace bueng
