/*
 * Each function wraps one LocalMediaHandler call and turns a failed answer into a recorded engine
 * code, using the handler's out code or a fallback from MediaFailureCode. The begin and end calls
 * come in pairs: BeginMediumBackup sets `begun` only after BeginBackup succeeds. The end calls
 * record a failure only while the context holds none, so the session's first failure stays its
 * result.
 */
#include "media/MediaCalls.h"

#include "base/EngineCodes.h"
#include "base/FileIo32.h"
#include "base/FileMd5.h"
#include "base/Logging.h"
#include "base/Progress.h"
#include "base/StrUtil.h"
#include "platform/WinError.h"

namespace bueng {

static constexpr const char kModule[] = "MediaCalls";

uint32_t CheckMediumCapacity(CallContext& ctx, LocalMediaHandler& media) {
  // Starting at 100 means a handler that succeeds without writing `percent` leaves the medium
  // usable.
  uint16_t percent = 100;
  uint32_t outCode = 0;
  if (media.CheckCapacity(percent, outCode) != 0)
    return BU_FAIL(ctx, MediaFailureCode(outCode, code::kMediaUnusable));
  if (percent < 100) return BU_FAIL(ctx, code::kMediaUnusable);
  return 0;
}

uint32_t BeginMediumBackup(CallContext& ctx, LocalMediaHandler& media,
                           const std::u16string& mediaRoot, const std::u16string& setName,
                           const std::u16string& baseFolder, const std::u16string& dataFolder,
                           bool& begun) {
  // Cleared first, so a failed capacity check or a failed BeginBackup leaves EndMediumBackup not
  // owed.
  begun = false;
  BU_TRY(ctx, CheckMediumCapacity(ctx, media));
  uint32_t outCode = 0;
  if (media.BeginBackup(mediaRoot.c_str(), setName.c_str(), baseFolder.c_str(), outCode,
                        dataFolder.c_str(), 0) != 0)
    return BU_FAIL_TEXTS(ctx, MediaFailureCode(outCode), mediaRoot);
  begun = true;
  return 0;
}

void EndMediumBackup(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot) {
  uint32_t outCode = 0;
  // Keeps an earlier failure as the session's result, whatever EndBackup answers.
  if (media.EndBackup(mediaRoot.c_str(), outCode) != 0 && ctx.GetCode() == 0)
    (void)BU_FAIL(ctx, MediaFailureCode(outCode));
}

uint32_t BeginMediumRead(CallContext& ctx, LocalMediaHandler& media,
                         const std::u16string& mediaRoot, const char16_t* setName,
                         const std::u16string& baseFolder, const std::u16string& dataFolder) {
  uint32_t outCode = 0;
  if (media.BeginRead(mediaRoot.c_str(), setName, baseFolder.c_str(), outCode,
                      dataFolder.c_str()) != 0)
    return BU_FAIL(ctx, MediaFailureCode(outCode));
  return 0;
}

void EndMediumRead(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot) {
  uint32_t outCode = 0;
  if (media.EndRead(mediaRoot.c_str(), outCode, 0) == 0) return;
  // The first call's code, or kMediaFailed when the handler gave none, becomes `previousCode` for
  // the second EndRead.
  const uint32_t first = MediaFailureCode(outCode);
  if (ctx.GetCode() == 0) (void)BU_FAIL(ctx, first);
  uint32_t again = 0;
  // A failure of the second call is only traced and never replaces the code already recorded; its
  // out code is not read.
  if (media.EndRead(mediaRoot.c_str(), again, first) != 0) (void)BU_TRACE(ctx);
}

bool MediumCannotTake(uint32_t code) {
  // Both sides go through HresultOf, so a plain Windows code and its HRESULT form match; a zero
  // code never counts.
  const uint32_t h = HresultOf(code);
  return code != 0 && (h == HresultOf(win::kDiskFull) || h == HresultOf(win::kHandleDiskFull) ||
                       h == HresultOf(win::kWriteProtect));
}

uint32_t BackUpToMedia(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot,
                       const char16_t* destination, const char16_t* source, MediaFileRecord& record,
                       uint32_t& outCode, uint32_t flag) {
  // Reset so that a value left by the caller is not read as the handler's code.
  outCode = 0;
  const uint32_t result =
      media.BackUpFile(mediaRoot.c_str(), destination, source, record, outCode, flag);
  if (result == 0) return 0;
  // A cancel is checked first and never goes to the host.
  if (outCode == code::kMediaCancelled) {
    SessionLogText(u"Local backup cancelled in callback");
    return BU_FAIL(ctx, code::kCancelled);
  }
  uint32_t recorded = MediaFailureCode(outCode);
  // The out code is checked after the result, so when both say the medium is full, the out code's
  // reason wins; HRESULT 0x80070070 keeps its low 16 bits, 0x0070, which is 112.
  if (MediumCannotTake(result)) recorded = HresultOf(result) & 0xFFFFu;
  if (MediumCannotTake(outCode)) recorded = HresultOf(outCode) & 0xFFFFu;
  if (CurrentProgress().FailedLmeFile(source, recorded, 0) != 0)
    return BU_FAIL(ctx, code::kCancelled);
  // The handler's raw result goes into the record's texts beside the source's name.
  return BU_FAIL_TEXTS(ctx, recorded, std::u16string(source), result);
}

uint32_t RestoreFromMedia(CallContext& ctx, LocalMediaHandler& media,
                          const std::u16string& mediaRoot, const std::u16string& destination,
                          const std::u16string& source, const MediaFileRecord& record,
                          bool report) {
  uint32_t outCode = 0;
  // `machinePath` is null because `source` names the medium's file directly; overwrite 1 replaces
  // what stands at `destination`.
  if (media.RestoreFile(mediaRoot.c_str(), destination.c_str(), source.c_str(), nullptr, record,
                        outCode, 1) == 0)
    return 0;
  if (outCode == code::kMediaCancelled) {
    SessionLogText(u"Local restore cancelled in callback");
    return BU_FAIL(ctx, code::kCancelled);
  }
  const uint32_t recorded = MediaFailureCode(outCode);
  // When `report` is false, the failure is recorded without asking the host.
  if (report && CurrentProgress().FailedLmeFile(source.c_str(), recorded, 0) != 0)
    return BU_FAIL(ctx, code::kCancelled);
  return BU_FAIL_TEXTS(ctx, recorded, source);
}

uint32_t SaveCatalogToMedia(CallContext& ctx, LocalMediaHandler& media,
                            const std::u16string& catalogPath, const std::u16string& mediaRoot) {
  DiskFile file;
  BU_TRY(ctx, file.Open(ctx, catalogPath.c_str(), kFileOpenRead));
  DigestResult digest;
  uint64_t lastWrite = 0;
  // The time and digest are read before the close, and `rc` is checked after it, so the file is
  // closed on both paths; the close has its own context so its failure is not recorded.
  uint32_t rc = file.GetTimes(ctx, nullptr, nullptr, &lastWrite);
  if (rc == 0) rc = DigestFile(ctx, file, digest, true);
  CallContext closing;
  (void)file.Close(closing);
  if (rc != 0) return BU_TRACE(ctx);
  FileDigest fd;
  fd.md5 = digest.md5;
  fd.bytes = digest.bytes;
  MediaFileRecord record;
  record.path = catalogPath.c_str();
  record.digest = &fd;
  // The size is taken from the digested bytes, so the size and digest describe the same read.
  record.size = digest.bytes;
  record.time = MediaRecordTime(lastWrite);
  // For example, a media root of "E:\Backup" gives "E:\Backup\backup.vdb".
  std::u16string destination = mediaRoot;
  EnsureTrailingBackslash(destination);
  destination += kMediaCatalogName;
  uint32_t outCode = 0;
  // Flag 0 marks the catalog copy; the out code is not needed once BackUpToMedia has recorded any
  // failure.
  BU_TRY(ctx, BackUpToMedia(ctx, media, mediaRoot, destination.c_str(), catalogPath.c_str(), record,
                            outCode, 0));
  return 0;
}

uint32_t RemoveMediumCopy(CallContext& ctx, LocalMediaHandler& media,
                          const std::u16string& mediaRoot, const char16_t* path,
                          const char16_t* machinePath) {
  uint32_t outCode = 0;
  if (media.RemoveFile(mediaRoot.c_str(), path, machinePath, outCode) == 0) return 0;
  // The failure names whichever path the handler was given.
  return BU_FAIL_TEXTS(ctx, MediaFailureCode(outCode),
                       std::u16string(path != nullptr ? path : machinePath));
}

}  // namespace bueng
