// An open file of the platform layer: Windows open modes, creation dispositions and sharing on a
// POSIX file descriptor. Sharing is enforced between handles (of this and cooperating processes)
// with open-file-description locks: a conflicting open fails with ERROR_SHARING_VIOLATION (32).
// Every call answers 0 or a Windows error code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng::platform {

// Access rights.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
// Sharing: other handles may read, or nothing at all. Writing is never shared.
inline constexpr uint32_t kShareNone = 0;
inline constexpr uint32_t kShareRead = 1;
// Creation dispositions.
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
// Flags: backup semantics lets a folder be opened (to read or set its times).
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000u;
// A file that the open creates is 0600 (less the umask) instead of 0666: for the engine's own
// files that hold users' names, keys or digests (logs, work files of a sort, restored files).
inline constexpr uint32_t kFlagOwnerOnly = 0x00010000u;

enum class SeekFrom { kBegin, kCurrent, kEnd };

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an engine path. Sockets, FIFOs and devices are refused (5); a folder only with
  // kFlagBackupSemantics. Missing file: 2, missing folder or unmapped drive: 3, CREATE_NEW on an
  // existing file: 80, a conflicting open handle: 32. CREATE_ALWAYS truncates only after the
  // sharing check passed.
  [[nodiscard]] uint32_t Open(std::u16string_view path, uint32_t access, uint32_t share,
                              uint32_t disposition, uint32_t flags = 0);
  // Creates a new regular file at a host path for reading and writing, shared with nobody:
  // exclusively (80 when the name exists), never through a symbolic link at the name, with
  // `mode` (less the umask) from the moment it exists.
  [[nodiscard]] uint32_t CreateExclusiveHost(const std::string& hostPath, uint32_t mode);
  // The same for the name `name` in the open folder `dirFd` (no folder of a path is resolved);
  // `hostPath` names the file in messages.
  [[nodiscard]] uint32_t CreateExclusiveAt(int dirFd, const std::string& name,
                                           const std::string& hostPath, uint32_t mode);
  // Opens the regular file `name` in the open folder `dirFd` for reading, shared for reading: a
  // symbolic link at the name, a FIFO, socket or device is refused (5) without waiting for it.
  // Without `shared` the handle takes no sharing markers: for a file that is never changed in
  // place once it has its name (it is only ever replaced whole), which its writer may still hold
  // open, shared with nobody, for a moment after the rename.
  [[nodiscard]] uint32_t OpenRegularAt(int dirFd, const std::string& name,
                                       const std::string& hostPath, bool shared = true);
  // The same on a host path (UTF-8).
  [[nodiscard]] uint32_t OpenHost(const std::string& hostPath, uint32_t access, uint32_t share,
                                  uint32_t disposition, uint32_t flags = 0);

  bool IsOpen() const { return fd_ >= 0; }
  bool IsFolder() const { return folder_; }
  // Closes the handle (its sharing locks go with it); closed in every case afterwards.
  [[nodiscard]] uint32_t Close();

  // One read of up to `capacity` bytes; `got` 0 at the end of the file.
  [[nodiscard]] uint32_t Read(void* buffer, size_t capacity, size_t& got);
  // Writes all `n` bytes (retrying short writes); `written` tells how many reached the file.
  [[nodiscard]] uint32_t Write(const void* data, size_t n, size_t& written);
  // Moves the position; a negative result position is ERROR_NEGATIVE_SEEK (131).
  [[nodiscard]] uint32_t Seek(int64_t distance, SeekFrom from, uint64_t* newPosition = nullptr);
  [[nodiscard]] uint32_t GetPosition(uint64_t& position);
  uint32_t GetSize(uint64_t& size) const;
  // Cuts or extends the file to `size` bytes (the position stays).
  [[nodiscard]] uint32_t SetSize(uint64_t size);
  // Writes the file's data and metadata to the device.
  [[nodiscard]] uint32_t Flush();

  // The host path the handle was opened with.
  const std::string& hostPath() const { return host_; }
  // The descriptor, for the other modules of this layer.
  int descriptor() const { return fd_; }

 private:
  // Takes the sharing markers of a handle whose descriptor was opened with `accessMode`
  // (O_RDONLY, O_WRONLY or O_RDWR).
  [[nodiscard]] uint32_t Lock(uint32_t access, uint32_t share, int accessMode);

  int fd_ = -1;
  bool folder_ = false;
  std::string host_;
};

// True when an engine handle (of this or a cooperating process) holds the regular file at
// `hostPath` open; deleting or moving it then fails with ERROR_SHARING_VIOLATION as it would for
// a file opened without delete sharing.
bool FileInUse(const std::string& hostPath);
// The same for the name `name` in the open folder `dirFd` (a link at the name is not followed).
bool FileInUseAt(int dirFd, const std::string& name);

}  // namespace bueng::platform
