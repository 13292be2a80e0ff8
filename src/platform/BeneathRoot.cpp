#include "platform/BeneathRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformFs.h"
#include "platform/Utf.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

std::atomic<bool> gNoOpenat2{false};

// A folder that could not be resolved or opened, as a Windows error: a path that would leave
// its root, or a symbolic link where none may be followed, is access denied.
uint32_t FolderError(int err, const std::string& host) {
  if (err == EXDEV || err == ELOOP) return win::kAccessDenied;
  if (err == ENOTDIR) return win::kPathNotFound;
  return WinErrorForPath(err, host, ErrnoUse::kFolder);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// As many links as the kernel follows in one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

int OpenTrustedPath(int at, const std::string& path, int& links);

// Opens the folder `name` in `at`; a symbolic link there is followed only when it belongs to the
// effective user or to root (EACCES otherwise), and its target is resolved by the same rule.
// -1 with errno set on failure.
int OpenTrustedFolder(int at, const std::string& name, int& links) {
  const int fd = ::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int refused = errno;
  // The link itself, held open: its owner and its text are read from this one inode, however the
  // name is swapped meanwhile.
  const int link = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  struct stat st {};
  if (::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
    ::close(link);
    errno = refused == ELOOP ? ENOTDIR : refused;  // a file where a folder must be
    return -1;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    ::close(link);
    errno = EACCES;
    return -1;
  }
  if (++links > kMaxLinks) {
    ::close(link);
    errno = ELOOP;
    return -1;
  }
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
  const int readErr = errno;
  ::close(link);
  if (n < 0 || static_cast<size_t>(n) >= text.size()) {
    errno = n < 0 ? readErr : ENAMETOOLONG;
    return -1;
  }
  text.resize(static_cast<size_t>(n));
  return OpenTrustedPath(at, text, links);
}

// Opens the folder at `path` (absolute, or relative to `at`), each component by the rule of
// OpenTrustedFolder. ".." is the folder's parent on disk, as the kernel resolves it.
int OpenTrustedPath(int at, const std::string& path, int& links) {
  int cur =
      !path.empty() && path[0] == '/' ? ::open("/", kFolderFlags) : ::fcntl(at, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  for (size_t from = 0; from <= path.size();) {
    const size_t slash = std::min(path.find('/', from), path.size());
    const std::string part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    const int next =
        part == ".." ? ::openat(cur, "..", kFolderFlags) : OpenTrustedFolder(cur, part, links);
    const int err = errno;
    ::close(cur);
    if (next < 0) {
      errno = err;
      return -1;
    }
    cur = next;
  }
  return cur;
}

// Opens the folder `prefix` (a path of the components so far) below `rootFd`, where `cur` is the
// folder that holds its last component `name`; -1 with errno set on failure.
int OpenFolderStep(int rootFd, int cur, const std::string& prefix, const std::string& name,
                   Resolve resolve) {
  constexpr int kFlags = kFolderFlags;
  if (resolve == Resolve::kFollow) return ::openat(cur, name.c_str(), kFlags);
  if (resolve == Resolve::kFollowTrusted) {
    int links = 0;
    return OpenTrustedFolder(cur, name, links);
  }
  if (!faults::Openat2Missing() && !gNoOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, prefix.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  // Without openat2: no symbolic link is followed at all below the root.
  const int fd = ::openat(cur, name.c_str(), kFlags | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 && errno == ENOTDIR && ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    errno = ELOOP;  // a link where a folder must be, not a file
  return fd;
}

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == name.npos;
}

}  // namespace

bool HostRelativePath(std::u16string_view part, std::string& out) {
  out.clear();
  std::u16string slashed(part);
  size_t start = 0;
  for (size_t i = 0; i <= slashed.size(); ++i) {
    if (i < slashed.size() && slashed[i] != u'\\' && slashed[i] != u'/') {
      if (slashed[i] == u'\0') return false;
      continue;
    }
    const std::u16string_view name = std::u16string_view(slashed).substr(start, i - start);
    if (name.empty() || name == u"." || name == u"..") return false;
    if (i < slashed.size()) slashed[i] = u'/';
    start = i + 1;
  }
  return Utf16ToUtf8Strict(slashed, out);
}

bool SplitRelativePath(std::string_view relative, std::vector<std::string>& names) {
  names.clear();
  for (size_t at = 0; at <= relative.size();) {
    const size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string_view name = relative.substr(at, slash - at);
    if (!PlainName(name)) return false;
    names.emplace_back(name);
    at = slash + 1;
  }
  return true;
}

BeneathFolder::BeneathFolder(BeneathFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), host_(std::move(other.host_)) {}

BeneathFolder& BeneathFolder::operator=(BeneathFolder&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
  }
  return *this;
}

void BeneathFolder::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  host_.clear();
}

uint32_t CreateRootFolder(const std::string& hostPath, RootCreation how) {
  if (how == RootCreation::kWithParents) return CreateParentFolders(hostPath + "/.", true);
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : win::kPathNotFound;
  if (const int fault = faults::Hit(faults::Op::Mkdir))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (::mkdir(hostPath.c_str(), 0700) != 0 && errno != EEXIST)
    return WinErrorForPath(errno, hostPath, ErrnoUse::kFolder);
  return 0;
}

uint32_t BeneathFolder::Open(const std::string& hostRoot, std::string_view relative,
                             Resolve resolve, bool create, bool* created, RootCreation root) {
  Close();
  if (created) *created = false;
  if (hostRoot.empty()) return win::kInvalidName;
  std::vector<std::string> names;
  if (!relative.empty() && !SplitRelativePath(relative, names)) return win::kInvalidName;
  // The root is the user's folder (or the medium's mount folder): links in it followed as laid
  // out, created when missing.
  if (create) {
    if (const uint32_t err = CreateRootFolder(hostRoot, root)) return err;
  }
  int cur = ::open(hostRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return FolderError(errno, hostRoot);
  const int rootFd = cur;
  std::string prefix;
  std::string walked = hostRoot;
  for (const std::string& name : names) {
    prefix += (prefix.empty() ? "" : "/") + name;
    walked += "/" + name;
    int next = OpenFolderStep(rootFd, cur, prefix, name, resolve);
    if (next < 0 && errno == ENOENT && create) {
      if (const int fault = faults::Hit(faults::Op::Mkdir)) {
        if (cur != rootFd) ::close(cur);
        ::close(rootFd);
        return WinErrorFromErrno(fault, ErrnoUse::kFolder);
      }
      if (::mkdirat(cur, name.c_str(), 0700) == 0) {
        if (created) *created = true;
        next = OpenFolderStep(rootFd, cur, prefix, name, resolve);
      } else if (errno == EEXIST) {
        next = OpenFolderStep(rootFd, cur, prefix, name, resolve);
      }
    }
    const int err = errno;
    if (cur != rootFd) ::close(cur);
    if (next < 0) {
      ::close(rootFd);
      return FolderError(err, walked);
    }
    cur = next;
  }
  if (cur != rootFd) ::close(rootFd);
  fd_ = cur;
  host_ = std::move(walked);
  return 0;
}

uint32_t BeneathFolder::Inspect(const std::string& name, BeneathEntry& entry) const {
  entry = BeneathEntry{};
  if (fd_ < 0) return win::kInvalidHandle;
  if (!PlainName(name) || name.find('/') != name.npos) return win::kInvalidName;
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    return WinErrorForPath(errno, host_ + "/" + name);
  }
  entry.mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    entry.kind = EntryKind::kRegular;
    entry.size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = EntryKind::kLink;
  } else {
    entry.kind = EntryKind::kOther;
  }
  return 0;
}

uint32_t BeneathFolder::OpenRegular(const std::string& name, File& file, bool shared) const {
  if (fd_ < 0) return win::kInvalidHandle;
  if (!PlainName(name) || name.find('/') != name.npos) return win::kInvalidName;
  return file.OpenRegularAt(fd_, name, host_ + "/" + name, shared);
}

uint32_t BeneathFolder::Remove(const std::string& name) const {
  return RemoveEntry(name, false);
}

uint32_t BeneathFolder::RemoveFolder(const std::string& name) const {
  return RemoveEntry(name, true);
}

uint32_t BeneathFolder::RemoveEntry(const std::string& name, bool folder) const {
  if (fd_ < 0) return win::kInvalidHandle;
  if (!PlainName(name) || name.find('/') != name.npos) return win::kInvalidName;
  if (const int fault = faults::Hit(faults::Op::Delete)) return WinErrorFromErrno(fault);
  const std::string host = host_ + "/" + name;
  const ErrnoUse use = folder ? ErrnoUse::kFolder : ErrnoUse::kFile;
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return WinErrorForPath(errno, host, use);
  // Only what was asked for goes: a file (or a link itself) for Remove, a folder for
  // RemoveFolder.
  if (S_ISDIR(st.st_mode) != folder) return win::kAccessDenied;
  if (S_ISREG(st.st_mode) && FileInUseAt(fd_, name)) return win::kSharingViolation;
  if (::unlinkat(fd_, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    const int err = errno;
    if (folder && (err == EEXIST || err == ENOTEMPTY)) return win::kDirNotEmpty;
    return WinErrorForPath(err, host, use);
  }
  return 0;
}

uint32_t BeneathFolder::List(std::vector<ListedName>& names) const {
  names.clear();
  if (fd_ < 0) return win::kInvalidHandle;
  const int listFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return WinErrorForPath(errno, host_, ErrnoUse::kFolder);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    const int err = errno;
    ::close(listFd);
    return WinErrorFromErrno(err, ErrnoUse::kFolder);
  }
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedName listed{std::string(name), EntryKind::kOther};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_REG) listed.kind = EntryKind::kRegular;
    if (type == DT_DIR) listed.kind = EntryKind::kFolder;
    if (type == DT_LNK) listed.kind = EntryKind::kLink;
    names.push_back(std::move(listed));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    names.clear();
    return WinErrorFromErrno(err, ErrnoUse::kFolder);
  }
  return 0;
}

size_t BeneathFolder::RemoveStaleTemporaries(uint64_t before) const {
  if (fd_ < 0) return 0;
  const int listFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    if (!IsReplacementTemporaryName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t changed =
        FileTimeFromUnix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    if (changed >= before) continue;
    if (FileInUseAt(fd_, e->d_name)) continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  size_t removed = 0;
  for (const std::string& name : stale)
    if (::unlinkat(fd_, name.c_str(), 0) == 0) ++removed;
  return removed;
}

}  // namespace bueng::platform
