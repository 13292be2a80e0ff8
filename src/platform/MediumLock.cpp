#include "platform/MediumLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformErrors.h"
#include "platform/WinError.h"

namespace bueng::platform {

uint32_t MediumLock::TryAcquire(const std::string& hostFolder) {
  Release();
  const int folder = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return WinErrorForPath(errno, hostFolder, ErrnoUse::kFolder);
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // The file holds no bytes: it may be read by all, so that another user of a shared medium can
  // open it and take the lock too (flock needs no write access).
  int fd = ::openat(folder, kMediumLockName, O_RDWR | O_CREAT | kFlags, 0644);
  // A medium that takes no new file, or a lock file another user made, is opened for reading.
  if (fd < 0 &&
      (errno == EROFS || errno == EACCES || errno == EPERM || errno == ENOSPC || errno == EDQUOT))
    fd = ::openat(folder, kMediumLockName, O_RDONLY | kFlags);
  const int openError = errno;
  ::close(folder);
  if (fd < 0) {
    if (openError == ELOOP) return win::kAccessDenied;
    if (openError == ENOENT || openError == EROFS || openError == EACCES || openError == EPERM ||
        openError == ENOSPC || openError == EDQUOT)
      return 0;
    return WinErrorFromErrno(openError, ErrnoUse::kFile);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return win::kAccessDenied;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return win::kLockViolation;
    // A file system without flock excludes no one.
    if (err == ENOLCK || err == EINVAL || err == ENOTSUP) return 0;
    return WinErrorFromErrno(err, ErrnoUse::kFile);
  }
  fd_ = fd;
  return 0;
}

void MediumLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace bueng::platform
