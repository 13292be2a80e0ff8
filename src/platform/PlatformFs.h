// Files and folders by name: attributes, times, directory search, delete, move, folder creation,
// free space and drive types, with the engine's Windows semantics. Every call answers 0 or a
// Windows error code; paths are engine paths (see VolumeMap.h).
//
// Attributes: directory from the file type; read-only from the owner write bit; hidden, system,
// archive and encrypted from the extended attribute "user.DOSATTRIB", which holds the bits as the
// ASCII text "0x" followed by lower-case hexadecimal digits (for example "0x22"). Names that begin
// with a dot are not hidden. A folder on another file system than its parent (a mount point) and
// a symbolic link to a folder carry FILE_ATTRIBUTE_REPARSE_POINT; a symbolic link to a file is read
// through when its target lies inside a mapped root (VolumeMap.h), and otherwise carries
// FILE_ATTRIBUTE_REPARSE_POINT with the link's own times and size. Sockets, FIFOs and device nodes
// are never reported as files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformFile.h"
#include "platform/PosixStat.h"

namespace bueng::platform {

inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kAttrEncrypted = 0x4000;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
// The bits kept in the extended attribute.
inline constexpr uint32_t kAttrStoredBits =
    kAttrHidden | kAttrSystem | kAttrArchive | kAttrEncrypted;
inline constexpr const char kDosAttribName[] = "user.DOSATTRIB";

// Drive types as the engine knows them.
inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveFixed = 3;

// The standard attribute data of a file or folder. Times are file times: 100 ns units since
// 1601-01-01 UTC. The creation time is the birth time where the file system keeps one, otherwise
// the last-write time.
struct FileInfo {
  uint32_t attributes = kInvalidAttributes;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
};

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void UnixFromFileTime(uint64_t fileTime, int64_t& seconds, uint32_t& nanoseconds);
// The current system time as a file time.
uint64_t FileTimeNow();

// Attribute data by name (symbolic links to files read through). A socket, FIFO or device: 5.
[[nodiscard]] uint32_t GetFileInfo(std::u16string_view path, FileInfo& info);
[[nodiscard]] uint32_t GetFileInfo(const File& file, FileInfo& info);
// The permission bits (rwx for owner, group and others) of the open file.
[[nodiscard]] uint32_t GetPermissionBits(const File& file, uint32_t& mode);
// The size of the regular file at `path` (links followed) from one stat, without its attributes.
// Not a regular file: 5; missing: 2 (3 when a folder of the path is missing).
[[nodiscard]] uint32_t GetRegularFileSize(std::u16string_view path, uint64_t& size);

// Sets read-only (owner write bit) and the stored bits; FILE_ATTRIBUTE_NORMAL clears them all.
// Where the file system keeps no extended attributes the stored bits are dropped silently. A
// symbolic link itself is left alone (success).
[[nodiscard]] uint32_t SetFileAttributes(std::u16string_view path, uint32_t attributes);
// The same on an open regular file (a file being written beside its target, for instance).
[[nodiscard]] uint32_t SetFileAttributes(const File& file, uint32_t attributes);

// Sets the given times (null: unchanged). Linux cannot set a birth time: `creation` is accepted
// and ignored.
[[nodiscard]] uint32_t SetFileTimes(std::u16string_view path, const uint64_t* creation,
                                    const uint64_t* lastAccess, const uint64_t* lastWrite);
[[nodiscard]] uint32_t SetFileTimes(const File& file, const uint64_t* creation,
                                    const uint64_t* lastAccess, const uint64_t* lastWrite);

// Deletes a file (a folder: 5; held open by an engine handle: 32).
[[nodiscard]] uint32_t DeleteFile(std::u16string_view path);
// Removes an empty folder (not empty: 145).
[[nodiscard]] uint32_t RemoveDirectory(std::u16string_view path);
// Moves a file or folder; an existing target is not replaced (183). A file moves across file
// systems by copy and delete; a folder cannot (17). A source held open: 32.
[[nodiscard]] uint32_t MoveFile(std::u16string_view from, std::u16string_view to);
// Moves a file to `to`, replacing a file that stands there in one step (never deleting it first):
// readers see the old file or the new one, never neither, and the folder of `to` is flushed so
// the move survives a crash. Across file systems the file is copied beside the target with its
// mode, times and stored attributes, renamed over it, and the source is then deleted. A folder
// (as source or target) or a read-only target: 5; a target or source held open by an engine
// handle: 32.
[[nodiscard]] uint32_t ReplaceFile(std::u16string_view from, std::u16string_view to);
// Creates one folder (exists: 183; parent missing: 3): 0777, or 0700 with `ownerOnly` (less the
// umask).
[[nodiscard]] uint32_t CreateDirectory(std::u16string_view path, bool ownerOnly = false);

// Free bytes available to the caller and total bytes of the volume that `path` lies on (statvfs of
// the mapped root). An unmapped drive: 3.
[[nodiscard]] uint32_t GetDiskFreeSpace(std::u16string_view path, uint64_t& freeBytes,
                                        uint64_t& totalBytes);
// kDriveFixed for a mapped drive letter, kDriveNoRootDir otherwise.
[[nodiscard]] uint32_t GetDriveType(char16_t drive);
// Bit n set when drive 'A' + n is mapped (every mapped drive is a fixed disk).
uint32_t GetLogicalDrives();

// The host path that an engine path stands for with every symbolic link, "." and ".." resolved.
// The path need not exist: the longest existing leading part is resolved and the rest appended.
// Same codes as EngineToHost.
[[nodiscard]] uint32_t ResolvedHostPath(std::u16string_view path, std::string& resolved);
// True when `inner` (a resolved host path) is `outer` or lies below it.
bool HostPathAtOrBelow(const std::string& inner, const std::string& outer);

// Whether the file system of the existing folder `path` treats names that differ only in case as
// one name (vfat, exFAT, case-folding folders, some network shares): a probe file is created and
// looked up in the other case, then deleted.
[[nodiscard]] uint32_t FoldsNameCase(std::u16string_view path, bool& folds);

// Which file-system object an entry was when it was listed: its device and inode numbers.
struct EntryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const EntryIdentity&) const = default;
};

// The device and inode of the folder at `path` (links followed), as a search lists it when it
// meets that folder. Not a folder: 3.
[[nodiscard]] uint32_t GetFolderIdentity(std::u16string_view path, EntryIdentity& identity);

// One found entry.
struct FindData {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  EntryIdentity identity;  // of the entry itself (of a symbolic link: of the link)
  std::u16string name;
  // A search that keeps Linux metadata (DirSearch::KeepPosixMetadata): the entry's record; null
  // when it could not be read (the entry is then reported as without the setting).
  std::shared_ptr<const PosixEntry> posix;
};

// An entry that a search matched but does not report.
struct SkippedEntry {
  enum Reason {
    kNotAFile,    // a socket, FIFO or device node (or a link to one)
    kBadName,     // a name that is no engine name: not valid UTF-8, or it holds a backslash
    kBrokenLink,  // a symbolic link whose target does not exist
  };
  Reason reason;
  std::u16string name;   // the name for messages (bytes that are not UTF-8 shown as U+FFFD)
  std::string hostPath;  // the host path of the entry
};

// A directory search. Entries come in the engine's name order (NameFold.h), "." and ".." are not
// reported. Entries that match but cannot be reported are listed in skipped(), so that the caller
// can log them; they are never dropped silently.
class DirSearch {
 public:
  // `pattern` is a folder path followed by a name that may hold the wildcards * and ?
  // ("C:\data\*.*", "C:\data\*.VDB", "C:\data\x.txt"). A wildcard name matches ignoring case
  // ("*" and "*.*" match every name); a plain name matches exactly, as opens do. Answers 0 also
  // when nothing matches (the first Next then answers 18); 3 when the folder or drive is missing,
  // 5 when the folder cannot be read, 2 when the pattern has no name part.
  // With `listed` (a folder found by an earlier search, descended into), the folder is opened
  // without following a symbolic link in its last component and must still be the object that
  // was listed: otherwise the search answers ERROR_FILE_INVALID (1006) and reports nothing.
  [[nodiscard]] uint32_t Start(std::u16string_view pattern, const EntryIdentity* listed = nullptr);
  // The next entry: 0, or ERROR_NO_MORE_FILES (18) at the end.
  [[nodiscard]] uint32_t Next(FindData& out);
  const std::vector<SkippedEntry>& skipped() const { return skipped_; }
  void Close();
  // From the next Start on (until changed): every entry carries its Linux metadata, and symbolic
  // links (whatever they point at, dangling ones too), FIFOs, devices and sockets are reported as
  // entries of their own, never followed: a file of size 0 with the link's own times, attributes
  // FILE_ATTRIBUTE_NORMAL (read-only when the owner write bit is clear).
  void KeepPosixMetadata(bool keep) { keepPosix_ = keep; }

 private:
  bool keepPosix_ = false;
  std::vector<FindData> entries_;
  std::vector<SkippedEntry> skipped_;
  size_t next_ = 0;
};

// True when `name` matches the wildcard `pattern` (* and ?; "*.*" matches every name), ignoring
// case.
bool MatchesPattern(std::u16string_view pattern, std::u16string_view name);

}  // namespace bueng::platform
