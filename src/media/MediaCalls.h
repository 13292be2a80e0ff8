// The engine's calls of a LocalMediaHandler and what it records of their answers, in one place:
// the capacity check and the begin and end of a backup or a read, a file copied to, from or
// removed from the medium, and the catalog copy. A handler's failure is recorded as the engine
// code it wrote through `outCode`, or 0x20002AF8 when it gave none (0x20002B0A for the capacity
// check); its cancel code (0x20002AF9) stops the session with 0x200008B5.
#pragma once
#include <cstdint>
#include <string>

#include "base/CallContext.h"
#include "media/LocalMedia.h"

namespace bueng {

// The catalog copy on the medium, directly in the media root.
inline constexpr char16_t kMediaCatalogName[] = u"backup.vdb";

// The code recorded for a handler's failure: its out code, or `fallback` when it gave none.
inline uint32_t MediaFailureCode(uint32_t outCode, uint32_t fallback = code::kMediaFailed) {
  return outCode != 0 ? outCode : fallback;
}

// CheckCapacity with 100: a failure or an answer below 100 makes the medium unusable.
[[nodiscard]] uint32_t CheckMediumCapacity(CallContext& ctx, LocalMediaHandler& media);

// The start of a session that writes to the medium (a backup or a purge): the capacity check,
// then BeginBackup (a failure names the media root). `begun` tells whether EndMediumBackup is
// owed.
[[nodiscard]] uint32_t BeginMediumBackup(CallContext& ctx, LocalMediaHandler& media,
                                         const std::u16string& mediaRoot,
                                         const std::u16string& setName,
                                         const std::u16string& baseFolder,
                                         const std::u16string& dataFolder, bool& begun);
// EndBackup; its failure is recorded only when the session recorded none before.
void EndMediumBackup(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot);

// BeginRead (`setName` null in a catalog fetch).
[[nodiscard]] uint32_t BeginMediumRead(CallContext& ctx, LocalMediaHandler& media,
                                       const std::u16string& mediaRoot, const char16_t* setName,
                                       const std::u16string& baseFolder,
                                       const std::u16string& dataFolder);
// EndRead; a failure is recorded when the session recorded none before, and EndRead is called a
// second time with the first call's code.
void EndMediumRead(CallContext& ctx, LocalMediaHandler& media, const std::u16string& mediaRoot);

// True for a failure that says the medium takes no more copies: it is full, or write-protected
// (Windows codes 112, 39 and 19, plain or as HRESULTs). A local backup cannot be completed on
// such a medium and ends with that failure.
bool MediumCannotTake(uint32_t code);

// Calls the handler's BackUpFile. A failure with the handler's cancel code logs and records
// 0x200008B5; any other goes to the host (FailedLmeFile): a nonzero answer records 0x200008B5,
// otherwise the handler's code is recorded (0x20002AF8 when it gave none). A failure that says
// the medium cannot take the copy (MediumCannotTake) is reported and recorded as that Windows
// code, so that the host and the session's result name the real reason.
[[nodiscard]] uint32_t BackUpToMedia(CallContext& ctx, LocalMediaHandler& media,
                                     const std::u16string& mediaRoot, const char16_t* destination,
                                     const char16_t* source, MediaFileRecord& record,
                                     uint32_t& outCode, uint32_t flag);

// Calls the handler's RestoreFile for the medium's file `source` into `destination` (replacing
// what stands there). A failure
// with the handler's cancel code logs and records 0x200008B5; any other is recorded with the
// source's name, after it went to the host (FailedLmeFile; a nonzero answer records 0x200008B5)
// when `report`.
[[nodiscard]] uint32_t RestoreFromMedia(CallContext& ctx, LocalMediaHandler& media,
                                        const std::u16string& mediaRoot,
                                        const std::u16string& destination,
                                        const std::u16string& source, const MediaFileRecord& record,
                                        bool report);

// Copies the finished catalog file to the medium as mediaRoot + "\backup.vdb".
[[nodiscard]] uint32_t SaveCatalogToMedia(CallContext& ctx, LocalMediaHandler& media,
                                          const std::u16string& catalogPath,
                                          const std::u16string& mediaRoot);

// Calls the handler's RemoveFile (`path` on the medium when not null, else the copy of
// `machinePath`) and records a failure with the name it was given.
[[nodiscard]] uint32_t RemoveMediumCopy(CallContext& ctx, LocalMediaHandler& media,
                                        const std::u16string& mediaRoot, const char16_t* path,
                                        const char16_t* machinePath);

}  // namespace bueng
