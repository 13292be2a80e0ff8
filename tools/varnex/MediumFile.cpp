#include "MediumFile.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "MediumFile";

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> gNoOpenat2{false};

// Whether `relative` is a path of plain components below its folder.
bool PlainRelative(const std::string& relative) {
  if (relative.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    const std::string part =
        relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Component by component: every folder and the file itself opened with O_NOFOLLOW below the one
// before, so no link is followed anywhere.
int OpenByComponents(int mediumFd, const std::string& relative) {
  int cur = mediumFd;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    const std::string part =
        relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool last = end == std::string::npos;
    int fd = ::openat(cur, part.c_str(), last ? kFileFlags : kFolderFlags);
    if (fd < 0 && !last && errno == ENOTDIR) {
      // A link where a folder must be reads as "not a folder" on some kernels.
      struct stat st {};
      if (::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    }
    const int saved = errno;
    if (cur != mediumFd) ::close(cur);
    errno = saved;
    if (fd < 0 || last) return fd;
    cur = fd;
    start = end + 1;
  }
}

int OpenBeneath(int mediumFd, const std::string& relative, bool useOpenat2) {
  if (useOpenat2 && !gNoOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = kFileFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, mediumFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  return OpenByComponents(mediumFd, relative);
}

}  // namespace

MediumFile OpenMediumFile(int mediumFd, const std::string& relative, bool useOpenat2) {
  MediumFile file;
  if (!PlainRelative(relative)) {
    file.state = MediumFileState::kNotRegular;
    return file;
  }
  const int fd = OpenBeneath(mediumFd, relative, useOpenat2);
  if (fd < 0) {
    // ELOOP: a link at the end or on the way; EXDEV: a path that would leave the medium.
    if (errno == ENOENT || errno == ENOTDIR)
      file.state = MediumFileState::kMissing;
    else if (errno == ELOOP || errno == EXDEV || errno == ENXIO || errno == EISDIR)
      file.state = MediumFileState::kNotRegular;
    return file;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    file.state = known ? MediumFileState::kNotRegular : MediumFileState::kUnreadable;
    ::close(fd);
    return file;
  }
  file.state = MediumFileState::kOpened;
  file.fd = fd;
  file.size = static_cast<unsigned long long>(st.st_size);
  return file;
}

}  // namespace varnex
