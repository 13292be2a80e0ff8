// The restore writer: every file of a return file written back to disk, at its original place or
// below a destination folder. Each file is written beside its target under a unique name, its
// MD5 taken from the bytes as they are written and checked, its times and attributes set, and
// only then renamed into place: a wrong key, a cut return file, a read error or a digest that
// does not match leaves the file that was there byte for byte and removes the partial one.
// Every path goes through the restore path gate (RestorePath.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/FileMd5.h"
#include "base/FileRawIo.h"
#include "platform/AtomicFile.h"
#include "select/Entry32.h"

namespace bueng {

class CallContext;
class Progress;
class SecRetIo;

// Counters of one run.
struct RestoreRunResult {
  uint32_t attempted = 0;  // file headers read
  uint32_t restored = 0;   // files restored successfully
};

// Restores every file of `returnFile`. Without a destination folder each file goes to its stored
// path; with one, to the folder plus the second stored path from `baseLength` on (`keepTree`) or
// plus MakeRelativeRestorePath of the stored path. A problem with one file is logged and reported
// to the host through `progress` (FailedFile), which also sees each file, the overwrite questions
// and the cancel checks, and the run goes on unless the host asks to stop
// (0x200008B5). The run ends with: the return file's open error; 0x20000073 when it ends inside
// a file header; 0x200008EF when it ends inside a file's data; 0x200008B5 when the host stops it;
// 0 otherwise. With the delete-after-use setting the return file is deleted afterwards, unless
// the run failed or fewer files were restored than attempted (then it is kept and logged).
[[nodiscard]] uint32_t RestoreFromReturnFile(CallContext& ctx, std::u16string_view returnFile,
                                             std::u16string_view destinationFolder, bool keepTree,
                                             size_t baseLength, Progress& progress,
                                             RestoreRunResult* result = nullptr);

// A stored absolute path as a path that can live below a destination folder: "C:\Data\a.txt"
// gives the relative part "Drive_C\Data\a.txt" and the root "C:"; "\\srv\share\x" gives
// "srv\share\x" and "\\srv\share"; anything else is relative as it is (root empty). A "\\?\" prefix
// is taken off first. Either output may be absent (null). No path: 0x20000069; a part that does
// not fit its capacity (with its terminating zero): 0x2000006B with the path.
[[nodiscard]] uint32_t MakeRelativeRestorePath(CallContext& ctx, const char16_t* path,
                                               char16_t* root, size_t rootCapacity,
                                               char16_t* relative, size_t relativeCapacity);

// Pulls a file's data from `source` into the replacement's temporary file (in the raw form when
// `raw`), through the caller's `buffer` (one read fills at most all of it), taking the MD5 of the
// bytes as they are written: the data is read once. A failure of the source is answered with its
// code and `sourceFailed` set (`fileCtx` is left to the caller); a failed write is recorded in
// `fileCtx` with the target.
[[nodiscard]] uint32_t WriteRestoredData(platform::Replacement& out, bool raw,
                                         ContentSource& source, std::span<uint8_t> buffer,
                                         CallContext& fileCtx, Md5Digest& digest,
                                         uint32_t& rawAttributes, bool& sourceFailed);

// Whether the regular file at the replacement's target (as BeginBelow found it) already holds the
// wanted version: `size` bytes whose MD5 is `md5`, read in the target's folder, never through a
// link. Such a file counts as restored and is left as it is (a rerun of an interrupted restore
// finds most of its files in place). A file that cannot be read is not taken for the version.
bool TargetHoldsVersion(const platform::Replacement& out, const platform::TargetState& state,
                        uint64_t size, const Md5Digest& md5, std::span<uint8_t> buffer);

// Sets the restored file's times and attributes from the catalog's entry (the stored bits of the
// raw form for a raw restore). Answers which could not be set (kStampTimes, kStampAttributes),
// for LogStampFailures: the copy stands either way.
inline constexpr uint32_t kStampTimes = 1;
inline constexpr uint32_t kStampAttributes = 2;
uint32_t SetRestoredTimesAndAttributes(platform::Replacement& out, const DiskEntry& entry, bool raw,
                                       uint32_t rawAttributes);
// Logs the failures SetRestoredTimesAndAttributes answered for the file shown as `shown`.
void LogStampFailures(uint32_t failures, const std::u16string& shown);

// Whether an entry's attributes mark its data as held in the raw form (encrypted files).
bool RestoresRawForm(uint32_t attributes);

// The data of the return file's current file, for the writer to pull. A return file that ends
// inside the data records 0x200008EF in the run's context and marks the run stopped; any other
// failure of the reader is answered with its code (the reader's context tells more).
class RestoreDataSource final : public ContentSource {
 public:
  RestoreDataSource(CallContext& ctx, SecRetIo& reader) : ctx_(ctx), reader_(reader) {}
  uint32_t Get(uint8_t* buffer, uint32_t capacity, uint32_t& length) override;
  bool stopped() const { return stopped_; }
  // The reader's error of the last Get (its code and texts).
  const CallContext& readError() const { return readCtx_; }

 private:
  CallContext& ctx_;
  SecRetIo& reader_;
  CallContext readCtx_;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace bueng
