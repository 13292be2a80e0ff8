#include "platform/PlatformFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

// Sharing state lives in byte-range locks far beyond any file data. Each handle holds a shared
// lock on the marker bytes that describe it; an open tests the markers that would conflict.
constexpr off_t kMarkerBase = 0x7FFFFFFF00000000LL;
enum Marker : off_t {
  kMarkOpen = 0,      // every handle (no handle shares writing)
  kMarkRead = 1,      // handles with read access
  kMarkWrite = 2,     // handles with write access
  kMarkDenyRead = 3,  // handles that do not share reading
};

// Locks the markers first..last (one byte each, adjacent) in one call.
int SetLock(int fd, Marker first, Marker last, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + first;
  fl.l_len = last - first + 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// True when another open file description holds a lock on one of the markers first..last.
bool HeldByOther(int fd, Marker first, Marker last) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + first;
  fl.l_len = last - first + 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

File::~File() {
  (void)Close();
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(other.folder_), host_(std::move(other.host_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = other.folder_;
    host_ = std::move(other.host_);
  }
  return *this;
}

uint32_t File::Open(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags) {
  if (IsOpen()) return win::kInvalidHandle;
  std::string host;
  if (uint32_t err = EngineToHost(path, host)) {
    if (const int fault = faults::Hit(faults::Op::Open)) return WinErrorFromErrno(fault);
    return err;
  }
  return OpenHost(host, access, share, disposition, flags);
}

uint32_t File::OpenHost(const std::string& hostPath, uint32_t access, uint32_t share,
                        uint32_t disposition, uint32_t flags) {
  if (IsOpen()) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Open)) return WinErrorFromErrno(fault);
  const bool wantRead = (access & kGenericRead) != 0;
  const bool wantWrite = (access & kGenericWrite) != 0;
  if (!wantRead && !wantWrite) return win::kInvalidParameter;

  int oflags = O_CLOEXEC | O_NONBLOCK;
  switch (disposition) {
    case kCreateNew:
      oflags |= O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
    case kOpenAlways:
      oflags |= O_CREAT;
      break;
    case kOpenExisting:
    case kTruncateExisting:
      break;
    default:
      return win::kInvalidParameter;
  }
  const bool truncate = disposition == kCreateAlways || disposition == kTruncateExisting;
  if (truncate && !wantWrite) return win::kInvalidParameter;

  // The power-loss journal tells a new file from an existing one.
  struct stat before;
  const bool created =
      faults::Tracking() && (oflags & O_CREAT) && lstat(hostPath.c_str(), &before) != 0;
  // Write access opens read-write where allowed, so that the sharing markers can be shared locks.
  const mode_t createMode = (flags & kFlagOwnerOnly) ? 0600 : 0666;
  int fd = -1;
  int err = 0;
  int accessMode = O_RDONLY;
  if (wantWrite) {
    accessMode = O_RDWR;
    fd = open(hostPath.c_str(), oflags | O_RDWR, createMode);
    if (fd < 0 && errno == EACCES && !wantRead) {
      accessMode = O_WRONLY;
      fd = open(hostPath.c_str(), oflags | O_WRONLY, createMode);
    }
  } else {
    fd = open(hostPath.c_str(), oflags | O_RDONLY, createMode);
  }
  if (fd < 0) err = errno;
  bool folder = false;
  if (fd < 0 && err == EISDIR && (flags & kFlagBackupSemantics)) {
    fd = open(hostPath.c_str(), O_CLOEXEC | O_RDONLY | O_DIRECTORY);
    if (fd < 0) err = errno;
  }
  if (fd < 0) return WinErrorForPath(err, hostPath, ErrnoUse::kFile);

  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno;
    CloseQuietly(fd);
    return WinErrorFromErrno(err);
  }
  if (S_ISDIR(st.st_mode)) {
    if (!(flags & kFlagBackupSemantics)) {
      CloseQuietly(fd);
      return win::kAccessDenied;
    }
    folder = true;
  } else if (!S_ISREG(st.st_mode)) {
    // Sockets, FIFOs and devices are never used as files (O_NONBLOCK kept the open from waiting).
    CloseQuietly(fd);
    return win::kAccessDenied;
  }
  // O_NONBLOCK is the only status flag the open set: clearing all of them clears it.
  if (!folder) fcntl(fd, F_SETFL, 0);

  fd_ = fd;
  folder_ = folder;
  host_ = hostPath;
  if (created && !folder) faults::NoteCreated(fd_);
  if (!folder) {
    if (uint32_t code = Lock(access, share, accessMode)) {
      CloseQuietly(fd_);
      fd_ = -1;
      return code;
    }
    const int64_t lengthBefore = faults::Tracking() ? faults::LengthOf(fd_) : 0;
    if (truncate && ftruncate(fd_, 0) != 0) {
      err = errno;
      (void)Close();
      return WinErrorFromErrno(err);
    }
    if (truncate && faults::Tracking()) faults::NoteData(fd_, lengthBefore);
  }
  return 0;
}

uint32_t File::CreateExclusiveHost(const std::string& hostPath, uint32_t mode) {
  return CreateExclusiveAt(AT_FDCWD, hostPath, hostPath, mode);
}

uint32_t File::CreateExclusiveAt(int dirFd, const std::string& name, const std::string& hostPath,
                                 uint32_t mode) {
  if (IsOpen()) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Open)) return WinErrorFromErrno(fault);
  const int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
  if (fd < 0) return WinErrorForPath(errno, hostPath, ErrnoUse::kFile);
  fd_ = fd;
  folder_ = false;
  host_ = hostPath;
  if (faults::Tracking()) faults::NoteCreated(fd_);
  if (uint32_t code = Lock(kGenericRead | kGenericWrite, kShareNone, O_RDWR)) {
    CloseQuietly(std::exchange(fd_, -1));
    unlinkat(dirFd, name.c_str(), 0);
    return code;
  }
  return 0;
}

uint32_t File::OpenRegularAt(int dirFd, const std::string& name, const std::string& hostPath,
                             bool shared) {
  if (IsOpen()) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Open)) return WinErrorFromErrno(fault);
  // Never through a link, and never waiting for a writer of a FIFO or for a device.
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return win::kAccessDenied;  // a symbolic link at the name
    return WinErrorForPath(errno, hostPath, ErrnoUse::kFile);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CloseQuietly(fd);
    return win::kAccessDenied;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  folder_ = false;
  host_ = hostPath;
  if (!shared) return 0;
  if (uint32_t code = Lock(kGenericRead, kShareRead, O_RDONLY)) {
    CloseQuietly(std::exchange(fd_, -1));
    return code;
  }
  return 0;
}

uint32_t File::Lock(uint32_t access, uint32_t share, int accessMode) {
  const bool wantRead = (access & kGenericRead) != 0;
  const bool wantWrite = (access & kGenericWrite) != 0;
  const bool denyRead = (share & kShareRead) == 0;
  const int mode = accessMode & O_ACCMODE;
  // A write-only descriptor cannot hold shared locks; it holds exclusive ones, which is the same
  // thing here because a writer shares with nobody.
  const short type = mode == O_WRONLY ? F_WRLCK : F_RDLCK;

  // First take this handle's own markers, then look for conflicting holders. Two opens racing
  // each other may both fail, but never both succeed. Adjacent markers are taken, and tested, in
  // one call: a plain read takes open and read and tests write and deny-read, two calls in all.
  bool own[kMarkDenyRead + 1] = {true, wantRead, wantWrite, denyRead};
  for (int first = kMarkOpen; first <= kMarkDenyRead;) {
    if (!own[first]) {
      ++first;
      continue;
    }
    int last = first;
    while (last < kMarkDenyRead && own[last + 1]) ++last;
    const int err = SetLock(fd_, static_cast<Marker>(first), static_cast<Marker>(last), type);
    if (err == EINVAL || err == ENOLCK || err == ENOSYS) return 0;  // no locks here: no sharing
    if (err == EAGAIN || err == EACCES) return win::kSharingViolation;
    if (err != 0) return WinErrorFromErrno(err);
    first = last + 1;
  }
  // The markers whose holders conflict: every other handle for a writer; writers and handles
  // that deny reading for a reader; readers for a handle that denies reading.
  bool test[kMarkDenyRead + 1] = {wantWrite, denyRead, wantRead, wantRead};
  for (int first = kMarkOpen; first <= kMarkDenyRead;) {
    if (!test[first]) {
      ++first;
      continue;
    }
    int last = first;
    while (last < kMarkDenyRead && test[last + 1]) ++last;
    if (HeldByOther(fd_, static_cast<Marker>(first), static_cast<Marker>(last)))
      return win::kSharingViolation;
    first = last + 1;
  }
  return 0;
}

uint32_t File::Close() {
  if (fd_ < 0) return 0;
  const int fd = std::exchange(fd_, -1);
  folder_ = false;
  if (close(fd) != 0 && errno != EINTR) return WinErrorFromErrno(errno);
  return 0;
}

uint32_t File::Read(void* buffer, size_t capacity, size_t& got) {
  got = 0;
  if (fd_ < 0) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Read)) return WinErrorFromErrno(fault);
  for (;;) {
    const ssize_t n = read(fd_, buffer, capacity);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno == EISDIR ? win::kInvalidFunction : WinErrorFromErrno(errno);
  }
}

uint32_t File::Write(const void* data, size_t n, size_t& written) {
  written = 0;
  if (fd_ < 0) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Write)) return WinErrorFromErrno(fault);
  const int64_t lengthBefore = faults::Tracking() ? faults::LengthOf(fd_) : 0;
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t err = 0;
  while (written < n) {
    const ssize_t k = write(fd_, p + written, n - written);
    if (k < 0) {
      if (errno == EINTR) continue;
      err = WinErrorFromErrno(errno);
      break;
    }
    if (k == 0) {
      err = win::kWriteFault;
      break;
    }
    written += static_cast<size_t>(k);
  }
  if (written > 0 && faults::Tracking()) faults::NoteData(fd_, lengthBefore);
  return err;
}

uint32_t File::Seek(int64_t distance, SeekFrom from, uint64_t* newPosition) {
  if (fd_ < 0) return win::kInvalidHandle;
  int whence = SEEK_SET;
  off_t base = 0;
  if (from == SeekFrom::kCurrent) {
    whence = SEEK_CUR;
    base = lseek(fd_, 0, SEEK_CUR);
  } else if (from == SeekFrom::kEnd) {
    whence = SEEK_END;
    base = lseek(fd_, 0, SEEK_END);
  }
  if (base < 0) return WinErrorFromErrno(errno);
  if ((distance < 0 && base + distance < 0) || (from == SeekFrom::kBegin && distance < 0))
    return win::kNegativeSeek;
  const off_t pos = lseek(fd_, distance, whence);
  if (pos < 0) return WinErrorFromErrno(errno);
  if (newPosition) *newPosition = static_cast<uint64_t>(pos);
  return 0;
}

uint32_t File::GetPosition(uint64_t& position) {
  if (fd_ < 0) return win::kInvalidHandle;
  const off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return WinErrorFromErrno(errno);
  position = static_cast<uint64_t>(pos);
  return 0;
}

uint32_t File::GetSize(uint64_t& size) const {
  if (fd_ < 0) return win::kInvalidHandle;
  struct stat st;
  if (fstat(fd_, &st) != 0) return WinErrorFromErrno(errno);
  size = folder_ ? 0 : static_cast<uint64_t>(st.st_size);
  return 0;
}

uint32_t File::SetSize(uint64_t size) {
  if (fd_ < 0) return win::kInvalidHandle;
  if (size > static_cast<uint64_t>(INT64_MAX)) return win::kInvalidParameter;
  const int64_t lengthBefore = faults::Tracking() ? faults::LengthOf(fd_) : 0;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return WinErrorFromErrno(errno);
  if (faults::Tracking()) faults::NoteData(fd_, lengthBefore);
  return 0;
}

bool FileInUse(const std::string& hostPath) {
  return FileInUseAt(AT_FDCWD, hostPath);
}

bool FileInUseAt(int dirFd, const std::string& name) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  const bool inUse =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HeldByOther(fd, kMarkOpen, kMarkOpen);
  close(fd);
  return inUse;
}

uint32_t File::Flush() {
  if (fd_ < 0) return win::kInvalidHandle;
  if (const int fault = faults::Hit(faults::Op::Sync)) return WinErrorFromErrno(fault);
  if (fsync(fd_) != 0 && errno != EINVAL) return WinErrorFromErrno(errno);
  if (faults::Tracking()) faults::NoteSynced(fd_);
  return 0;
}

}  // namespace bueng::platform
