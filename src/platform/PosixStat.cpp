/*
 * Builds a PosixEntry for one directory entry without following a final symbolic link. Fill takes
 * a statx result (read here, or passed in) and maps the file type to PosixKind. It keeps
 * permission bits, owner and group ids with their names, times, device number and link count,
 * reads a link's target, and, for regular files and folders only, gathers the wanted extended
 * attributes through ReadXattrs. Owner and group names come from one process-wide cache shared by
 * all callers under one mutex. The descriptor form reaches attributes through /proc/self/fd; the
 * host-path form uses the path itself.
 */
#include "platform/PosixStat.h"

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
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/PlatformErrors.h"
#include "platform/PlatformFs.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

// User and group names by number, looked up once per process: a walk meets few owners.
struct NameCache {
  // Guards both maps, held only around find and emplace, not during the lookup: two threads may
  // look up the same id, and emplace keeps whichever name came first.
  std::mutex lock;
  std::unordered_map<uint32_t, std::string> users;
  std::unordered_map<uint32_t, std::string> groups;
};

NameCache& Names() {
  static NameCache cache;
  return cache;
}

std::string LookUpUser(uint32_t uid) {
  // A record that does not fit this fixed buffer makes getpwuid_r fail, and the name stays empty.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return pw.pw_name ? std::string(pw.pw_name) : std::string();
}

std::string LookUpGroup(uint32_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return gr.gr_name ? std::string(gr.gr_name) : std::string();
}

std::string CachedName(std::unordered_map<uint32_t, std::string>& map, uint32_t id,
                       std::string (*lookUp)(uint32_t)) {
  {
    std::lock_guard<std::mutex> guard(Names().lock);
    const auto it = map.find(id);
    if (it != map.end()) return it->second;
  }
  // A failed lookup is cached too, as an empty name, so an unknown id is asked only once.
  std::string name = lookUp(id);
  // The record refuses names of more than 255 bytes: such a name is left unknown.
  if (name.size() > 255) name.clear();
  std::lock_guard<std::mutex> guard(Names().lock);
  map.emplace(id, name);
  return name;
}

// "user.DOSATTRIB" is turned away before any namespace test; the root-only names are kept only
// when the effective uid is 0.
bool Wanted(std::string_view name, bool root) {
  if (name == kDosAttribName) return false;
  if (name.starts_with("user.")) return true;
  if (!root) return false;
  return name.starts_with("security.") || name == "system.posix_acl_access" ||
         name == "system.posix_acl_default";
}

// The extended attributes of `path` (its last component not followed), sorted by name. False
// when they could not be listed.
bool ReadXattrs(const std::string& path, std::vector<PosixXattr>& out, bool& dosAttributes) {
  std::vector<char> names;
  dosAttributes = false;
  // The list can grow between the size query and the read (ERANGE), so the pair is retried up to
  // four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
    // No attributes at all: success with an empty list and dosAttributes false.
    if (size == 0) return true;
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
    names.clear();
  }
  const bool root = geteuid() == 0;
  size_t at = 0;
  while (at < names.size()) {
    // The kernel's list is NUL-terminated names back to back: for "user.a\0user.b\0", `at` goes 0,
    // then 7, then 14.
    const std::string name(names.data() + at);
    at += name.size() + 1;
    // Noted before filtering, since Wanted drops this name from the list.
    if (name == kDosAttribName) dosAttributes = true;
    if (name.empty() || name.size() > 255 || !Wanted(name, root)) continue;
    std::vector<uint8_t> value;
    bool read = false;
    for (int attempt = 0; attempt < 4 && !read; ++attempt) {
      const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      // An attribute removed since it was listed is skipped, not a failure.
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        read = true;
      } else if (errno != ERANGE) {
        break;
      }
    }
    // A value the record cannot hold (more than 65535 bytes) is left out.
    if (read && value.size() <= 0xFFFF) out.push_back({name, std::move(value)});
  }
  // Sorted so the record does not depend on the order the kernel lists names.
  std::sort(out.begin(), out.end(),
            [](const PosixXattr& a, const PosixXattr& b) { return a.name < b.name; });
  return true;
}

PosixTime TimeOf(const struct statx_timestamp& t) {
  return {t.tv_sec, t.tv_nsec};
}

uint32_t Fill(int dirfd, const char* name, const std::string& xattrPath, PosixEntry& entry,
              const struct statx* known) {
  // Resets every field, so nothing from an earlier entry survives in a reused PosixEntry.
  entry = PosixEntry{};
  struct statx sx {};
  if (known != nullptr) {
    sx = *known;
  } else if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) !=
             0) {
    return WinErrorFromErrno(errno);
  }
  PosixMetadata& m = entry.meta;
  const mode_t mode = sx.stx_mode;
  if (S_ISREG(mode)) {
    m.kind = PosixKind::kRegular;
  } else if (S_ISDIR(mode)) {
    m.kind = PosixKind::kFolder;
  } else if (S_ISLNK(mode)) {
    m.kind = PosixKind::kSymlink;
  } else if (S_ISFIFO(mode)) {
    m.kind = PosixKind::kFifo;
  } else if (S_ISCHR(mode)) {
    m.kind = PosixKind::kCharDevice;
  } else if (S_ISBLK(mode)) {
    m.kind = PosixKind::kBlockDevice;
  } else {
    m.kind = PosixKind::kSocket;
  }
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  m.mode = mode & 07777;
  m.uid = sx.stx_uid;
  m.gid = sx.stx_gid;
  m.userName = CachedName(Names().users, m.uid, LookUpUser);
  m.groupName = CachedName(Names().groups, m.gid, LookUpGroup);
  m.accessTime = TimeOf(sx.stx_atime);
  m.modifyTime = TimeOf(sx.stx_mtime);
  if (S_ISCHR(mode) || S_ISBLK(mode))
    m.device = static_cast<uint64_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
  entry.linkCount = sx.stx_nlink;
  if (S_ISLNK(mode)) {
    // The record holds targets of up to 4095 bytes; a longer one cannot be kept.
    char target[4096];
    // readlinkat writes no terminating NUL; n equal to the buffer size may mean a cut target, so
    // it is refused.
    const ssize_t n = readlinkat(dirfd, name, target, sizeof target);
    if (n < 0) return WinErrorFromErrno(errno);
    if (static_cast<size_t>(n) >= sizeof target) return win::kFilenameExcedRange;
    m.linkTarget.assign(target, static_cast<size_t>(n));
  }
  if (S_ISREG(mode) || S_ISDIR(mode)) {
    bool dos = false;
    // True when listing failed as well, so the walk still reads the engine's attributes when it
    // cannot tell.
    entry.dosAttributes = !ReadXattrs(xattrPath, m.xattrs, dos) || dos;
  } else {
    entry.dosAttributes = false;
  }
  return 0;
}

}  // namespace

uint32_t ReadPosixEntry(int dirfd, const char* name, PosixEntry& entry, const struct statx* known) {
  // The attributes are asked by a path through the folder's descriptor, so the entry is the one
  // in the folder the walk holds open, whatever happened to the folder's path meanwhile.
  char prefix[48];
  // 48 bytes hold "/proc/self/fd/", any int and the slash.
  std::snprintf(prefix, sizeof prefix, "/proc/self/fd/%d/", dirfd);
  return Fill(dirfd, name, std::string(prefix) + name, entry, known);
}

uint32_t ReadPosixEntry(const std::string& hostPath, PosixEntry& entry) {
  // AT_FDCWD: a relative host path resolves against the current directory, for the status read and
  // the link read alike.
  return Fill(AT_FDCWD, hostPath.c_str(), hostPath, entry, nullptr);
}

}  // namespace bueng::platform
