// The engine's file object and the file functions every module uses: DiskFile (open, create, read,
// write, position, size, times, delete, move), folder creation, existence and size tests, free
// disk space, and the table of alternate roots through which a file held by another program can
// still be read.
//
// Paths are engine paths (platform/VolumeMap.h). Each read or write is one call to the system; the
// layer does no buffering of its own. Every operation takes the caller's CallContext, clears it on
// entry and records its failures with up to two texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"

namespace bueng {

class CallContext;
struct De;             // a block record of the catalog
struct VersionRecord;  // a version record of the catalog

// Open modes (the numbers are stored and passed by callers).
enum FileOpenMode : uint32_t {
  kFileOpenRead = 0,        // read, others may read
  kFileOpenWrite = 1,       // write, shared with nobody
  kFileOpenReadWrite = 2,   // read and write, shared with nobody
  kFileOpenReadAlt = 3,     // as kFileOpenRead
  kFileOpenBackupRead = 4,  // read with backup semantics, others may read
};

// The chunk size with which digest computations start.
inline constexpr uint32_t kTransferSize = 32768;
// A Skip or Skip64 limit of "none".
inline constexpr int64_t kNoSkipLimit = -1;

class DiskFile {
 public:
  DiskFile();
  // Closes the handle if open; a close failure is dropped.
  virtual ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  // A block of `count` bytes was written (the archive and catalog writers override it).
  [[nodiscard]] virtual uint32_t BlockWritten(CallContext& ctx, uint32_t count);
  // Takes a block record: 0x20000898 unless a catalog writer overrides it.
  [[nodiscard]] virtual uint32_t AddBlock(CallContext& ctx, const De& block);
  // Takes a version record: 0x20000898 unless a catalog writer overrides it.
  [[nodiscard]] virtual uint32_t AddVersion(CallContext& ctx, const VersionRecord& version);

  // Opens an existing file in mode 0..4. Already open: 0x20000898. Missing file or folder:
  // 0x200008AD with the path. Any other failure (a sharing violation, say) tries the same
  // relative path under the drive's alternate root; when there is none or that fails too, the
  // Windows error of the first attempt with the path.
  [[nodiscard]] uint32_t Open(CallContext& ctx, const char16_t* path, uint32_t mode);
  // Opens the stored name again in mode 0..2 (0 shares reading, 1 and 2 share nothing); needs a
  // closed object with a name (0x20000898). Falls back to the alternate root as Open does.
  [[nodiscard]] uint32_t Reopen(CallContext& ctx, uint32_t mode);
  // Creates a file for reading and writing, shared with nobody: replaced with `overwrite`
  // (read-only and the other attributes cleared first), else it must not exist (0x2000089D).
  // With `longPath` a resolved name of 260 characters or more is opened with the "\\?\" prefix.
  // A new file is 0600 (less the umask): what the engine creates this way (logs, work files of a
  // sort, restored files) names users' files or holds their bytes.
  [[nodiscard]] uint32_t Create(CallContext& ctx, const char16_t* path, bool overwrite,
                                bool longPath);
  // Closes if open; the handle is closed afterwards in every case and the name is kept.
  [[nodiscard]] uint32_t Close(CallContext& ctx);

  // One read of up to `capacity` bytes; a short read is no error. Failure: 0x200008E5 with the
  // Windows error in decimal and the name.
  [[nodiscard]] uint32_t Read(CallContext& ctx, void* buffer, uint32_t capacity, uint32_t& got);
  // Read, then 0x2000089E when fewer than n bytes came.
  [[nodiscard]] uint32_t ReadExact(CallContext& ctx, void* buffer, uint32_t n);
  // Writes n bytes. Failure or a short write: 0x200008E4 with the Windows error and the name.
  [[nodiscard]] uint32_t Write(CallContext& ctx, const void* data, uint32_t n);
  [[nodiscard]] uint32_t Write(CallContext& ctx, const void* data, uint32_t n, uint32_t& written);
  // Writes the bytes of a terminated 8-bit text without the terminator.
  [[nodiscard]] uint32_t WriteText(CallContext& ctx, const char* text);
  // Writes the file's data to the device.
  [[nodiscard]] uint32_t Flush(CallContext& ctx);

  [[nodiscard]] uint32_t GetPosition(CallContext& ctx, uint32_t& position);
  [[nodiscard]] uint32_t GetPosition64(CallContext& ctx, uint64_t& position);
  [[nodiscard]] uint32_t SeekTo(CallContext& ctx, uint64_t offset);
  // Moves from the current position; with a limit (not -1) a new position greater than the limit
  // is 0x2000089E and the position stays.
  [[nodiscard]] uint32_t Skip(CallContext& ctx, int32_t distance, int32_t limit = -1);
  [[nodiscard]] uint32_t Skip64(CallContext& ctx, int64_t distance, int64_t limit = kNoSkipLimit);
  [[nodiscard]] uint32_t Rewind(CallContext& ctx);
  [[nodiscard]] uint32_t SeekToEnd(CallContext& ctx);
  // The size; 0x20000898 with the name when it needs more than 32 bits.
  [[nodiscard]] uint32_t GetSize(CallContext& ctx, uint32_t& size);
  [[nodiscard]] uint32_t GetSize64(CallContext& ctx, uint64_t& size);
  // File times (100 ns since 1601); each output may be null.
  [[nodiscard]] uint32_t GetTimes(CallContext& ctx, uint64_t* creation, uint64_t* lastAccess,
                                  uint64_t* lastWrite);
  // Sets the given times; nothing happens when all three are null. The creation time cannot be
  // set on Linux and is ignored.
  [[nodiscard]] uint32_t SetTimes(CallContext& ctx, const uint64_t* creation,
                                  const uint64_t* lastAccess, const uint64_t* lastWrite);
  // The final component of the name: 0x20000898 when the name has none; 0x2000089A when it does
  // not fit `capacity` units with its terminator.
  [[nodiscard]] uint32_t GetNamePart(CallContext& ctx, char16_t* buffer, size_t capacity);
  [[nodiscard]] uint32_t GetNamePart(CallContext& ctx, std::u16string& namePart);

  // Deletes the named file (closing it first). Without a name: success. A missing file: 2.
  [[nodiscard]] uint32_t Delete(CallContext& ctx);
  // Moves the named file to newPath (closing it first; its folders are created, 0x200008A3 when
  // one cannot be). A file at newPath is replaced in one step, never deleted first, so a move
  // that fails leaves it as it was; a read-only file there is not replaced (5). The object stays
  // closed and takes the new name.
  [[nodiscard]] uint32_t MoveTo(CallContext& ctx, const char16_t* newPath);

  bool IsOpen() const { return file_.IsOpen(); }
  // The permission bits of the open file (0 when it is not open).
  uint32_t PermissionBits() const {
    uint32_t mode = 0;
    return platform::GetPermissionBits(file_, mode) == 0 ? mode : 0;
  }
  // The open file of the platform layer (for what only it can read, such as Linux metadata).
  const platform::File& handle() const { return file_; }
  [[nodiscard]] uint32_t TransferSize() const { return kTransferSize; }
  // The full path resolved by the last Open, Create or MoveTo (empty until then).
  const std::u16string& name() const { return name_; }

 private:
  [[nodiscard]] uint32_t Resolve(CallContext& ctx, const char16_t* path, std::u16string& into);
  [[nodiscard]] uint32_t Seek(CallContext& ctx, int64_t distance, platform::SeekFrom from,
                              uint64_t* newPosition);
  [[nodiscard]] uint32_t NotOpen(CallContext& ctx, int line);

  platform::File file_;
  std::u16string name_;
};

// Creates every missing folder of the path's folder part (the final component, a file name, is
// never created), 0700: the engine's own folders (its data folder) hold catalogs and logs that
// name every user's files. Folders that exist are no error. Failure: 0x200008A3 with the Windows
// error in decimal (161 for a path without room for a folder) and the path.
[[nodiscard]] uint32_t CreateDirectoryPath(CallContext& ctx, const char16_t* path);
// Creates a folder path without trailing separator and every folder above it.
[[nodiscard]] uint32_t CreateDirectoryTree(CallContext& ctx, const char16_t* folder);
// Creates the folders leading to a file, on the path as given. Failure: 0x200008A3 with the
// Windows error and the folder that could not be created.
[[nodiscard]] uint32_t CreateParentDirectories(CallContext& ctx, const char16_t* path);
// True when the path (one trailing backslash removed) names an existing entry; a missing entry or
// folder is false without error; any other failure is recorded with the path.
bool PathExists(CallContext& ctx, const char16_t* path);
// Starts writing a file that takes the name `path` only when `out` is committed: the path is
// resolved (its full form in `fullPath`), an existing file is refused with kFileExists unless
// `overwrite`, and the replacement is begun beside it in `mode`.
[[nodiscard]] uint32_t BeginFileReplacement(CallContext& ctx, std::u16string_view path,
                                            bool overwrite, platform::ReplaceMode mode,
                                            platform::Replacement& out, std::u16string& fullPath);
// Free bytes available to the caller and total bytes of a drive; both outputs are required
// (0x20000069). Failure: 0x200008E3 with the Windows error and the drive letter.
[[nodiscard]] uint32_t GetDiskSpace(CallContext& ctx, char16_t drive, uint64_t* freeBytes,
                                    uint64_t* totalBytes);
// Free kilobytes of a drive (at most 0xFFFFFFFF); 0 when the query fails.
uint32_t GetFreeKBytes(char16_t drive);
// Clears the file's attributes, then deletes it; failures record the Windows error with the path.
[[nodiscard]] uint32_t ForceDeleteFile(CallContext& ctx, const char16_t* path);
// The size of a file by name. Failure: 0x200008AD with the path.
[[nodiscard]] uint32_t GetFileSizeByName(CallContext& ctx, const char16_t* path, uint64_t& size);

// Enters a drive's alternate root: a folder where the drive's contents can be read too (a
// snapshot, say). A trailing backslash is added when missing; entering a drive again replaces
// its folder. Drive letters match in either case. A null folder: 0x20000069.
[[nodiscard]] uint32_t SetAlternateRoot(char16_t driveLetter, const char16_t* folder);
// The alternate root of a drive (with its trailing backslash); false when none was entered.
bool GetAlternateRoot(char16_t driveLetter, std::u16string& folder);

}  // namespace bueng
