// The local-media handler: how local backups, restores and purges reach a medium (a folder on a
// local or network disk). The engine holds one handler; the built-in one (BuiltInMedia.h) keeps
// one copy of each file below the media root, and a host may install its own (the interface layer
// adapts it to this class).
//
// Every operation returns 0 for success or a nonzero failure result (an HRESULT such as
// 0x80070020, or an engine code) and, where it has one, writes through `outCode` the engine code
// that the caller records (kMediaFailed, kMediaCancelled, kMediaUnusable). Operations are called
// on the engine's thread, one at a time.
#pragma once
#include <cstdint>

#include "catalog/DbRecords.h"

namespace bueng {

namespace code {
inline constexpr uint32_t kMediaFailed = 0x20002AF8;     // the medium operation failed
inline constexpr uint32_t kMediaCancelled = 0x20002AF9;  // the handler's own interface cancelled
inline constexpr uint32_t kMediaUnusable = 0x20002B0A;   // CheckCapacity answered below 100
inline constexpr uint32_t kMediumInUse = 0x20002B0B;     // another session holds the medium
}  // namespace code

// What BackUpFile, RestoreFile and VerifyFile receive about one file.
struct MediaFileRecord {
  const char16_t* path = nullptr;      // the file's full engine path on the machine
  const FileDigest* digest = nullptr;  // its whole-file MD5 and size (null: not known yet)
  uint64_t size = 0;
  uint32_t mediaValue = 0;  // set by BackUpFile; 0 on entry
  uint32_t time = 0;        // last-write time, seconds since 1970-01-01
  uint32_t attributes = 0;  // as walked, or as recorded in the catalog for a restore
  // Where BackUpFile may put the digest of the bytes it copied (null: not wanted). A handler that
  // fills it sets `copyDigested`; the engine then takes that digest instead of reading the file a
  // second time. Host handlers never see it.
  FileDigest* copyDigest = nullptr;
  bool copyDigested = false;
};

// A last-write file time (100 ns since 1601) as seconds since 1970 for MediaFileRecord::time.
inline uint32_t MediaRecordTime(uint64_t fileTime) {
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  return fileTime <= kEpochDelta ? 0 : static_cast<uint32_t>((fileTime - kEpochDelta) / 10000000);
}

class LocalMediaHandler {
 public:
  virtual ~LocalMediaHandler() = default;

  // 0: a local backup starts (`zero` is always 0).
  virtual uint32_t BeginBackup(const char16_t* mediaRoot, const char16_t* setName,
                               const char16_t* baseFolder, uint32_t& outCode,
                               const char16_t* dataFolder, uint64_t zero) = 0;
  // 1: the local backup ended.
  virtual uint32_t EndBackup(const char16_t* mediaRoot, uint32_t& outCode) = 0;
  // 2: a restore or catalog fetch starts; `setName` is null in a fetch.
  virtual uint32_t BeginRead(const char16_t* mediaRoot, const char16_t* setName,
                             const char16_t* baseFolder, uint32_t& outCode,
                             const char16_t* dataFolder) = 0;
  // 3: the read ended; called a second time with the first call's code as `previousCode` when
  // the first call failed (0 on the first call).
  virtual uint32_t EndRead(const char16_t* mediaRoot, uint32_t& outCode, uint32_t previousCode) = 0;
  // 4
  virtual uint32_t PrepareRead(const char16_t* mediaRoot, uint32_t& outCode) = 0;
  // 5: copies `source` to the medium (to `destination` when not null); sets record.mediaValue.
  // `flag`: 1 for users' files, 0 for the catalog copy.
  virtual uint32_t BackUpFile(const char16_t* mediaRoot, const char16_t* destination,
                              const char16_t* source, MediaFileRecord& record, uint32_t& outCode,
                              uint32_t flag) = 0;
  // 6: copies a file from the medium to `destination` (from `source` when not null, else from the
  // medium's copy of `machinePath`, or of `destination` when that is null).
  virtual uint32_t RestoreFile(const char16_t* mediaRoot, const char16_t* destination,
                               const char16_t* source, const char16_t* machinePath,
                               const MediaFileRecord& record, uint32_t& outCode,
                               uint32_t overwrite) = 0;
  // 7: deletes a file on the medium (`path` when not null, else the copy of `machinePath`).
  virtual uint32_t RemoveFile(const char16_t* mediaRoot, const char16_t* path,
                              const char16_t* machinePath, uint32_t& outCode) = 0;
  // 8: 0 when the medium holds the file unchanged (`reserved` is null).
  virtual uint32_t VerifyFile(const char16_t* mediaRoot, const void* reserved,
                              const MediaFileRecord& record, uint32_t& outCode) = 0;
  // 9: called with 100; an answer below 100 makes the medium unusable.
  virtual uint32_t CheckCapacity(uint16_t& percent, uint32_t& outCode) = 0;
};

}  // namespace bueng
