#include "platform/PosixApply.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

constexpr uint32_t kSetIdBits = 06000;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether an attribute of this name may be given: the user's own always, the kernel's security
// labels, trusted attributes and access lists only as root. Other namespaces are left out.
bool MayGiveXattr(std::string_view name, bool asRoot) {
  if (StartsWith(name, "user.")) return true;
  if (StartsWith(name, "security.") || StartsWith(name, "trusted.") ||
      name == "system.posix_acl_access" || name == "system.posix_acl_default")
    return asRoot;
  return false;
}

// The owner and group to give: the stored names' ids when asked to and they resolve here.
void ChooseOwner(const PosixMetadata& meta, bool byName, uid_t& uid, gid_t& gid) {
  uid = meta.uid;
  gid = meta.gid;
  if (!byName) return;
  std::vector<char> buffer(16384);
  if (!meta.userName.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(meta.userName.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found)
      uid = found->pw_uid;
  }
  if (!meta.groupName.empty()) {
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrnam_r(meta.groupName.c_str(), &gr, buffer.data(), buffer.size(), &found) == 0 &&
        found)
      gid = found->gr_gid;
  }
}

// The mode to give: set-id bits only with the owner given by root.
mode_t ModeToGive(const PosixMetadata& meta, bool ownerGiven) {
  uint32_t mode = meta.mode & 07777;
  if (!ownerGiven) mode &= ~kSetIdBits;
  return static_cast<mode_t>(mode);
}

timespec ToTimespec(const PosixTime& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.seconds);
  ts.tv_nsec = static_cast<long>(t.nanoseconds % 1000000000u);
  return ts;
}

// A unique temporary name beside `name`, as replacements name theirs.
bool TemporaryName(const std::string& name, std::string& out) {
  unsigned char random[6];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5]);
  out = "." + name.substr(0, std::min<size_t>(name.size(), 200)) + "." + suffix + ".tmp~";
  return true;
}

// Puts the object made as `temp` in place of `name`: renamed over it, or only while the name is
// free. The temporary object is removed when that fails.
uint32_t PutInPlace(int dirFd, const std::string& temp, const std::string& name, bool replace) {
  uint32_t err = 0;
  if (const int fault = faults::Hit(faults::Op::Rename)) {
    err = WinErrorFromErrno(fault, ErrnoUse::kFolder);
  } else if (::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(),
                         replace ? 0 : RENAME_NOREPLACE) != 0) {
    if (!replace && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that rename: look first (a race here only loses the new object).
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        err = win::kFileExists;
      else if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
        err = WinErrorFromErrno(errno, ErrnoUse::kFolder);
    } else {
      err = !replace && errno == EEXIST ? win::kFileExists
                                        : WinErrorFromErrno(errno, ErrnoUse::kFolder);
    }
  }
  if (err) ::unlinkat(dirFd, temp.c_str(), 0);
  return err;
}

// Owner, mode and times of an object without data, by its name in the folder, never through a
// link. A symbolic link has no mode of its own.
uint32_t ApplyByName(int dirFd, const std::string& name, const PosixMetadata& meta,
                     const PosixApplyOptions& options) {
  uint32_t missed = 0;
  bool ownerGiven = false;
  if (options.asRoot) {
    uid_t uid = 0;
    gid_t gid = 0;
    ChooseOwner(meta, options.byName, uid, gid);
    if (::fchownat(dirFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0)
      ownerGiven = true;
    else
      missed |= kPosixMissedOwner;
  }
  if (meta.kind != PosixKind::kSymlink) {
    // The object was made by this process under a fresh name: not a link, so the mode is its own.
    if (::fchmodat(dirFd, name.c_str(), ModeToGive(meta, ownerGiven), 0) != 0)
      missed |= kPosixMissedMode;
  }
  const timespec times[2] = {ToTimespec(meta.accessTime), ToTimespec(meta.modifyTime)};
  if (::utimensat(dirFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    missed |= kPosixMissedTimes;
  // Special files and links take no user attributes: anything stored for them is missed.
  if (!meta.xattrs.empty()) missed |= kPosixMissedXattrs;
  return missed;
}

// Whether `name` already is the object (a rerun of a restore finds what it made): a link with
// the same target, or a FIFO.
bool AlreadyThere(int dirFd, const std::string& name, const PosixMetadata& meta) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (meta.kind == PosixKind::kFifo) return S_ISFIFO(st.st_mode);
  if (meta.kind != PosixKind::kSymlink || !S_ISLNK(st.st_mode)) return false;
  std::vector<char> target(meta.linkTarget.size() + 2);
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
  return n >= 0 && std::string_view(target.data(), static_cast<size_t>(n)) == meta.linkTarget;
}

}  // namespace

bool RunningAsRoot() {
  return ::geteuid() == 0;
}

PosixApplyOptions DefaultPosixApplyOptions(bool byName) {
  PosixApplyOptions options;
  options.byName = byName;
  options.asRoot = RunningAsRoot();
  return options;
}

uint32_t ApplyPosixMetadata(int fd, const PosixMetadata& meta, const PosixApplyOptions& options) {
  uint32_t missed = 0;
  bool ownerGiven = false;
  if (options.asRoot) {
    uid_t uid = 0;
    gid_t gid = 0;
    ChooseOwner(meta, options.byName, uid, gid);
    if (::fchown(fd, uid, gid) == 0)
      ownerGiven = true;
    else
      missed |= kPosixMissedOwner;
  }
  if (::fchmod(fd, ModeToGive(meta, ownerGiven)) != 0) missed |= kPosixMissedMode;
  for (const PosixXattr& x : meta.xattrs) {
    if (!MayGiveXattr(x.name, options.asRoot) ||
        ::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0)
      missed |= kPosixMissedXattrs;
  }
  const timespec times[2] = {ToTimespec(meta.accessTime), ToTimespec(meta.modifyTime)};
  if (::futimens(fd, times) != 0) missed |= kPosixMissedTimes;
  return missed;
}

uint32_t CreatePosixObject(int dirFd, const std::string& name, const PosixMetadata& meta,
                           bool replace, const PosixApplyOptions& options, uint32_t& missed) {
  missed = 0;
  if (dirFd < 0 || name.empty()) return win::kInvalidParameter;
  const bool device = meta.kind == PosixKind::kCharDevice || meta.kind == PosixKind::kBlockDevice;
  if (meta.kind == PosixKind::kSocket || (device && !options.asRoot)) return win::kNotSupported;
  if (meta.kind != PosixKind::kSymlink && meta.kind != PosixKind::kFifo && !device)
    return win::kInvalidParameter;
  if (meta.kind == PosixKind::kSymlink && meta.linkTarget.empty()) return win::kInvalidData;
  if (!replace && AlreadyThere(dirFd, name, meta)) return 0;
  uint32_t err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp;
    if (!TemporaryName(name, temp)) return win::kNotEnoughMemory;
    int rc = 0;
    if (const int fault = faults::Hit(faults::Op::Open)) {
      rc = -1;
      errno = fault;
    } else if (meta.kind == PosixKind::kSymlink) {
      rc = ::symlinkat(meta.linkTarget.c_str(), dirFd, temp.c_str());
    } else if (meta.kind == PosixKind::kFifo) {
      rc = ::mkfifoat(dirFd, temp.c_str(), 0600);
    } else {
      const mode_t type = meta.kind == PosixKind::kCharDevice ? S_IFCHR : S_IFBLK;
      rc = ::mknodat(dirFd, temp.c_str(), type | 0600, static_cast<dev_t>(meta.device));
    }
    if (rc != 0) {
      if (errno == EEXIST) continue;
      err = WinErrorFromErrno(errno);
      break;
    }
    missed = ApplyByName(dirFd, temp, meta, options);
    return PutInPlace(dirFd, temp, name, replace);
  }
  return err ? err : win::kFileExists;
}

uint32_t CreateHardLink(int fromDirFd, const std::string& fromName, int dirFd,
                        const std::string& name, bool replace) {
  if (fromDirFd < 0 || dirFd < 0 || fromName.empty() || name.empty()) return win::kInvalidParameter;
  // A name that is already this file stays as it is (a rename between two names of one file
  // would leave the temporary name behind).
  struct stat from {};
  struct stat at {};
  if (::fstatat(fromDirFd, fromName.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0)
    return WinErrorFromErrno(errno);
  if (::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == from.st_dev &&
      at.st_ino == from.st_ino)
    return 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp;
    if (!TemporaryName(name, temp)) return win::kNotEnoughMemory;
    if (const int fault = faults::Hit(faults::Op::Open)) return WinErrorFromErrno(fault);
    // Flags 0: a symbolic link at `fromName` is linked itself, never what it points to.
    if (::linkat(fromDirFd, fromName.c_str(), dirFd, temp.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      return WinErrorFromErrno(errno);
    }
    return PutInPlace(dirFd, temp, name, replace);
  }
  return win::kFileExists;
}

uint32_t CopyPosixMetadata(const File& from, File& to, const PosixApplyOptions& options) {
  const int in = from.descriptor();
  const int out = to.descriptor();
  if (in < 0 || out < 0) return kPosixMissedTimes | kPosixMissedXattrs;
  struct stat st {};
  if (::fstat(in, &st) != 0) return kPosixMissedTimes | kPosixMissedXattrs;
  uint32_t missed = 0;
  if (options.asRoot && ::fchown(out, st.st_uid, st.st_gid) != 0) missed |= kPosixMissedOwner;
  std::vector<char> names(4096);
  ssize_t listed = ::flistxattr(in, names.data(), names.size());
  if (listed < 0 && errno == ERANGE) {
    const ssize_t need = ::flistxattr(in, nullptr, 0);
    if (need > 0) {
      names.resize(static_cast<size_t>(need));
      listed = ::flistxattr(in, names.data(), names.size());
    }
  }
  std::vector<uint8_t> value(65536);
  for (size_t at = 0; listed > 0 && at < static_cast<size_t>(listed);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!MayGiveXattr(name, options.asRoot)) continue;
    const ssize_t n = ::fgetxattr(in, name.c_str(), value.data(), value.size());
    if (n < 0 || ::fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(n), 0) != 0)
      missed |= kPosixMissedXattrs;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) missed |= kPosixMissedTimes;
  return missed;
}

}  // namespace bueng::platform
