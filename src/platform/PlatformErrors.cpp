/*
 * Turns errno values into the Windows error codes the engine records, through a single switch.
 * WinErrorForPath sharpens ENOENT by checking whether the failed path's parent folder exists.
 */
#include "platform/PlatformErrors.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/WinError.h"

namespace bueng::platform {

uint32_t WinErrorFromErrno(int err, ErrnoUse use) {
  switch (err) {
    case 0:
      return win::kSuccess;
    case ENOENT:
      return win::kFileNotFound;
    case ENOTDIR:
      return win::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return win::kAccessDenied;
    case EROFS:
      return win::kWriteProtect;
    case EBADF:
      return win::kInvalidHandle;
    case ENOMEM:
      return win::kNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return win::kTooManyOpenFiles;
    case EEXIST:
      // The same errno gives 80 or 183, depending on what the call was doing.
      return use == ErrnoUse::kFile ? win::kFileExists : win::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return win::kDiskFull;
    case ENAMETOOLONG:
      return win::kFilenameExcedRange;
    case ENOTEMPTY:
      return win::kDirNotEmpty;
    case EXDEV:
      return win::kNotSameDevice;
    case EBUSY:
      return win::kBusy;
    case ETXTBSY:
      return win::kSharingViolation;
    case EAGAIN:
      return win::kLockViolation;
    case EIO:
      return win::kIoDevice;
    case EINVAL:
      return win::kInvalidParameter;
    case ENOTSUP:
      return win::kNotSupported;
    case ENOSYS:
      return win::kCallNotImplemented;
    case EFBIG:
      return win::kFileTooLarge;
    case EOVERFLOW:
      return win::kArithmeticOverflow;
    case ELOOP:
      return win::kCantResolveFilename;
    case EILSEQ:
      return win::kNoUnicodeTranslation;
    case EPIPE:
      return win::kBrokenPipe;
    case ETIMEDOUT:
      return win::kTimeout;
    case EINTR:
    case ECANCELED:
      return win::kOperationAborted;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ESTALE:
      return win::kNotReady;
    case ENOBUFS:
      return win::kNoSystemResources;
    // Any errno the table lacks becomes one general failure code.
    default:
      return win::kGenFailure;
  }
}

uint32_t WinErrorForPath(int err, const std::string& hostPath, ErrnoUse use) {
  if (err != ENOENT) return WinErrorFromErrno(err, use);
  const size_t slash = hostPath.find_last_of('/');
  // With no slash, or only a leading one, the parent is the working folder or the root, so the
  // answer stays file not found.
  if (slash == std::string::npos || slash == 0) return win::kFileNotFound;
  const std::string parent = hostPath.substr(0, slash);
  struct stat st;
  // stat follows links. A parent that is missing or is not a folder gives path not found: "/a/b/c"
  // without "/a/b" answers 3.
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win::kPathNotFound;
  return win::kFileNotFound;
}

}  // namespace bueng::platform
