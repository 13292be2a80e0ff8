/*
 * Implements Windows-style file system calls on a POSIX host: each engine path is mapped to a host
 * path, statx status becomes a FileInfo with Windows attribute bits and 100-ns times since 1601,
 * and the attribute bits POSIX has no place for are kept as hexadecimal text in an extended
 * attribute. Classify turns one entry's status into reportable data, a skip reason or a vanished
 * entry, and both GetFileInfo and DirSearch::Start rely on it. DirSearch::Start reads the whole
 * listing at once and sorts it; Next then hands entries out in that order until Close or the next
 * Start clears them. Moves and replacements across file systems fall back to copying through File.
 */
#include "platform/PlatformFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/AtomicFile.h"
#include "platform/Faults.h"
#include "platform/NameFold.h"
#include "platform/PlatformErrors.h"
#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
// Birth time is requested along with the basic fields, but a file system may not supply it, so
// FillInfo checks stx_mask before using it.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Answers 0 or the errno of the failed call; AT_NO_AUTOMOUNT keeps the status call from mounting
// an automount point it lands on.
int StatAt(int dirfd, const char* name, int flags, struct statx& sx) {
  return statx(dirfd, name, flags | AT_NO_AUTOMOUNT, kStatxMask, &sx) == 0 ? 0 : errno;
}

uint64_t TimeOf(const struct statx_timestamp& t) {
  return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

// A folder whose device differs from its parent's lies on another file system; Classify reports it
// as a reparse point.
bool SameDevice(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

// Both bits must be set: the mask tells that the kernel reports the attribute at all, and the
// attribute marks a mount root on the same device, such as a bind mount.
bool IsMountRoot(const struct statx& sx) {
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Parses the stored attribute text ("0x" and hexadecimal digits) into its attribute bits.
uint32_t ParseStoredBits(const char* text, ssize_t n) {
  // At least "0x" and one character are required. Only indexes 2 to 9 are read, so at most eight
  // hex digits fit a uint32_t; the first non-hex character ends the number. Example: "0x21" with n
  // 4 gives 2, then 0x21, then masked by kAttrStoredBits.
  if (n < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
  uint32_t bits = 0;
  for (ssize_t i = 2; i < n && i < 10; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      break;
    }
    bits = (bits << 4) | static_cast<uint32_t>(v);
  }
  return bits & kAttrStoredBits;
}

// getxattrat names the entry relative to its open folder. Its number comes from the system
// headers (glibc's list, else the kernel's); where they do not know it the path is used.
#if !defined(SYS_getxattrat) && defined(__NR_getxattrat)
#define SYS_getxattrat __NR_getxattrat
#endif

// The stored attribute bits of an entry (0 when it has none or the file system keeps none), of the
// target of a symbolic link when `follow`, else of the link itself (which keeps none).
uint32_t ReadStoredBits(int dirfd, const char* name, const std::string& host, bool follow) {
  // One byte is kept free below the buffer size in each read, so at most 63 bytes of text are
  // taken.
  char text[64];
  ssize_t n = -1;
#ifdef SYS_getxattrat
  // Once the kernel answers ENOSYS, every later call skips the syscall and goes straight to the
  // path-based read; relaxed order is enough because a stale false only costs one more failed
  // syscall.
  static std::atomic<bool> unsupported{false};
  if (!unsupported.load(std::memory_order_relaxed)) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args = {reinterpret_cast<uintptr_t>(text), sizeof text - 1, 0};
    n = syscall(SYS_getxattrat, dirfd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, kDosAttribName,
                &args, sizeof args);
    if (n < 0 && errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
    // Any answer but ENOSYS is final: a missing attribute or any other error gives 0 bits, and
    // only ENOSYS falls through to the path.
    if (n >= 0 || errno != ENOSYS) return n < 0 ? 0 : ParseStoredBits(text, n);
  }
#else
  (void)dirfd;
  (void)name;
#endif
  // getxattr reads through a symbolic link and lgetxattr reads the link itself; on this path
  // `host` must name the same entry that dirfd and name did.
  n = follow ? getxattr(host.c_str(), kDosAttribName, text, sizeof text - 1)
             : lgetxattr(host.c_str(), kDosAttribName, text, sizeof text - 1);
  return n < 0 ? 0 : ParseStoredBits(text, n);
}

uint32_t ReadStoredBits(const std::string& host) {
  return ReadStoredBits(AT_FDCWD, host.c_str(), host, true);
}

// Fills `info` from a status; `host` names the entry for its extended attribute, which is read
// through a symbolic link only when `follow`.
void FillInfo(const struct statx& sx, int dirfd, const char* name, const std::string& host,
              bool folder, bool reparse, bool follow, FileInfo& info, bool storedBits = true) {
  // Directory and read-only come from the status, the rest from the stored text; an entry that
  // ends up with no bit at all reports kAttrNormal instead of 0.
  uint32_t attrs = folder ? kAttrDirectory : 0;
  // Only the owner's write bit decides read-only; group and other bits play no part.
  if (!(sx.stx_mode & S_IWUSR)) attrs |= kAttrReadOnly;
  if (storedBits) attrs |= ReadStoredBits(dirfd, name, host, follow);
  if (reparse) attrs |= kAttrReparsePoint;
  info.attributes = attrs == 0 ? kAttrNormal : attrs;
  info.lastWriteTime = TimeOf(sx.stx_mtime);
  info.lastAccessTime = TimeOf(sx.stx_atime);
  // Without a birth time from the file system the creation time repeats the last write time.
  info.creationTime = (sx.stx_mask & STATX_BTIME) ? TimeOf(sx.stx_btime) : info.lastWriteTime;
  info.size = folder ? 0 : sx.stx_size;
}

// Device number rebuilt from major and minor plus the inode number: DirSearch::Start compares it
// with a caller's identity to check that a folder is still the object listed.
EntryIdentity IdentityOf(const struct statx& sx) {
  return {static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino};
}

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  // The character after the prefix must be '/' or the end, so "/data2" is not below "/data"; the
  // root folder holds every absolute path.
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// True when the host path `canonical` (no links, no "." or "..") lies inside a mapped root: by the
// roots as mapped, else by the canonical form of each drive root (a root mapped through a link).
bool InsideMappedRoot(const std::string& canonical) {
  // An empty path means the location could not be told and counts as outside.
  if (canonical.empty()) return false;
  std::u16string engine;
  // The plain mapping is tried first; the loop catches drive roots that are themselves reached
  // through links, whose canonical form differs from the mapped string.
  if (HostToEngine(canonical, engine) == 0) return true;
  const uint32_t mapped = GetMappedDriveMask();
  for (char16_t drive = u'A'; drive <= u'Z'; ++drive) {
    std::string root;
    // Drive letters map to mask bits from 0: C is bit 2, so it is tried only when bit 2 of the
    // mask is set.
    if (!(mapped & (1u << (drive - u'A'))) || !GetDriveRoot(drive, root)) continue;
    char* real = realpath(root.c_str(), nullptr);
    if (!real) continue;
    const bool inside = IsAtOrBelow(canonical, real);
    free(real);
    if (inside) return true;
  }
  return false;
}

// The canonical host path of the object open as `fd` (a symbolic link's target opened through the
// link as `host`); empty when it cannot be told.
std::string CanonicalPathOf(int fd, const std::string& host) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = readlink(proc, buf, sizeof buf);
  // readlink does not end the text with a NUL, so n gives the length; a result that fills the
  // buffer may be cut, and one not starting with '/' is no host path, so both fall back to
  // realpath.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') return std::string(buf, n);
  char* real = realpath(host.c_str(), nullptr);
  if (!real) return {};
  std::string canonical(real);
  free(real);
  return canonical;
}

enum class Kind { kEntry, kSkip, kGone };

// Classifies one directory entry: a reportable entry, one to skip (with its reason) or one that
// vanished meanwhile. `parent` is the status of the folder that holds it, for mount points.
Kind Classify(int dirfd, const char* name, const std::string& host, const struct statx& parent,
              FileInfo& info, EntryIdentity& identity, SkippedEntry::Reason& reason,
              std::shared_ptr<const PosixEntry>* posix = nullptr) {
  struct statx sx;
  // The entry's own status, without following a link; any failure here counts as an entry gone
  // since the listing, which callers drop without a report.
  if (StatAt(dirfd, name, AT_SYMLINK_NOFOLLOW, sx) != 0) return Kind::kGone;
  identity = IdentityOf(sx);
  if (posix != nullptr) {
    auto entry = std::make_shared<PosixEntry>();
    // Only a successful read sets *posix, so a failed one leaves the pointer empty and the entry
    // is classified as if no metadata had been asked for.
    if (ReadPosixEntry(dirfd, name, *entry, &sx) == 0) *posix = std::move(entry);
    // With metadata kept, links, FIFOs, sockets and devices are reported as entries of size 0;
    // without it, links go on to the branch below and the others are skipped.
    if (*posix && !S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) {
      // Kept as what it is: a link is never followed, a FIFO or device never opened; neither
      // keeps the engine's attribute bits.
      FillInfo(sx, dirfd, name, host, false, false, false, info, false);
      info.size = 0;
      return Kind::kEntry;
    }
  }
  // The attribute list was read with the metadata: the bits are read only where they are.
  const bool storedBits = posix == nullptr || !*posix || (*posix)->dosAttributes;
  if (S_ISLNK(sx.stx_mode)) {
    // The target is opened as a path only (nothing is read, no device is opened): its status,
    // and for a file where it lies.
    const int target = openat(dirfd, name, O_PATH | O_CLOEXEC);
    struct statx tx;
    // A link whose target cannot be opened or examined is skipped as broken; GetFileInfo turns
    // that reason into file-not-found.
    if (target < 0 || StatAt(target, "", AT_EMPTY_PATH, tx) != 0) {
      if (target >= 0) close(target);
      reason = SkippedEntry::kBrokenLink;
      return Kind::kSkip;
    }
    Kind kind = Kind::kEntry;
    if (S_ISDIR(tx.stx_mode)) {
      // A link to a folder is a reparse point with the link's own times.
      FillInfo(sx, dirfd, name, host, true, true, false, info);
    } else if (!S_ISREG(tx.stx_mode)) {
      reason = SkippedEntry::kNotAFile;
      kind = Kind::kSkip;
    } else if (InsideMappedRoot(CanonicalPathOf(target, host))) {
      FillInfo(tx, dirfd, name, host, false, false, true, info);
    } else {
      // A link to a file outside every mapped root is not read through.
      FillInfo(sx, dirfd, name, host, false, true, false, info);
    }
    // The path descriptor is closed on every branch that opened it, including the skip of a target
    // that is neither file nor folder.
    close(target);
    return kind;
  }
  if (S_ISDIR(sx.stx_mode)) {
    // A folder on another device or at a mount root is reported as a reparse point, which lets a
    // caller tell where another file system begins.
    FillInfo(sx, dirfd, name, host, true, !SameDevice(sx, parent) || IsMountRoot(sx), true, info,
             storedBits);
    return Kind::kEntry;
  }
  if (S_ISREG(sx.stx_mode)) {
    FillInfo(sx, dirfd, name, host, false, false, true, info, storedBits);
    return Kind::kEntry;
  }
  // FIFOs, sockets and devices reach here only when no metadata was kept for them.
  reason = SkippedEntry::kNotAFile;
  return Kind::kSkip;
}

std::string ParentOf(const std::string& host) {
  const size_t slash = host.find_last_of('/');
  // "/a" and a name without any slash both give "/"; "/a/b" gives "/a".
  if (slash == std::string::npos || slash == 0) return "/";
  return host.substr(0, slash);
}

uint32_t HostOf(std::u16string_view path, std::string& host) {
  return EngineToHost(path, host);
}

bool IsVolumeRoot(std::u16string_view path, const std::string& host) {
  std::string root;
  // The host path must equal the volume's host root string exactly; a trailing slash or other
  // spelling of the same folder does not count.
  return GetVolumeHostRoot(path, root) == 0 && root == host;
}

bool HasWildcards(std::u16string_view name) {
  return name.find_first_of(u"*?") != std::u16string_view::npos;
}

// "?" matches any one character and other characters are compared after FoldChar. On a mismatch
// the last "*" takes one more character and matching resumes after it. Example: "a*c" against
// "abbc": 'a' matches, "*" is noted at name index 1, 'c' fails against both 'b's as the star
// grows, then matches the final 'c'.
bool MatchFrom(std::u16string_view p, std::u16string_view n) {
  // Iterative wildcard match with one back-tracking point for the last "*".
  size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || (p[pi] != u'*' && FoldChar(p[pi]) == FoldChar(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

// Gives `dst` the mode, times and stored attribute bits of `src` (a file moved across file
// systems keeps them). A file system that keeps no extended attributes drops the stored bits.
uint32_t CopyFileAttributes(const File& src, const File& dst) {
  struct stat st;
  if (fstat(src.descriptor(), &st) != 0) return WinErrorFromErrno(errno);
  if (fchmod(dst.descriptor(), st.st_mode & 07777) != 0) return WinErrorFromErrno(errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(dst.descriptor(), times) != 0) return WinErrorFromErrno(errno);
  char text[64];
  const ssize_t n = fgetxattr(src.descriptor(), kDosAttribName, text, sizeof text);
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) return WinErrorFromErrno(errno);
  // Only a non-empty attribute text is copied; a target file system that cannot keep it silently
  // goes without it.
  if (n > 0 && fsetxattr(dst.descriptor(), kDosAttribName, text, static_cast<size_t>(n), 0) != 0 &&
      errno != ENOTSUP)
    return WinErrorFromErrno(errno);
  return 0;
}

// Copies the contents of the open file `src` into the open file `dst`.
uint32_t CopyOpenFileData(File& src, File& dst) {
  // Copies in 64 KiB reads until a read returns 0 bytes at the end of the file; Write retries
  // short writes, so each chunk is written whole or the copy stops with its error.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    size_t got = 0, put = 0;
    if (uint32_t err = src.Read(buf.data(), buf.size(), got)) return err;
    if (got == 0) return 0;
    if (uint32_t err = dst.Write(buf.data(), got, put)) return err;
  }
}

// Copies the contents and attributes of the open file `src` into the open file `dst`.
uint32_t CopyOpenFile(File& src, File& dst) {
  if (uint32_t err = CopyOpenFileData(src, dst)) return err;
  return CopyFileAttributes(src, dst);
}

// Copies a regular file to a new file (for a move across file systems); the target is removed
// again on failure.
uint32_t CopyForMove(const std::string& from, const std::string& to) {
  File src;
  // The source is opened shared with nobody, so any other engine handle that reads, writes or
  // denies reading it makes the copy fail with a sharing violation.
  if (uint32_t err = src.OpenHost(from, kGenericRead, kShareNone, kOpenExisting)) return err;
  File dst;
  // CREATE_NEW never overwrites: an existing target gives 80 and is left as it was, and since the
  // function returns before the copy, nothing is removed.
  if (uint32_t err = dst.OpenHost(to, kGenericWrite, kShareNone, kCreateNew)) return err;
  uint32_t err = CopyOpenFile(src, dst);
  // Data reaches the device before the caller removes the source, so a power loss cannot leave the
  // file in neither place.
  if (!err) err = dst.Flush();
  const uint32_t closeErr = dst.Close();
  if (!err) err = closeErr;
  // Reached only after the target was created, so only the partial copy made here is removed.
  if (err) unlink(to.c_str());
  return err;
}

// Copies a regular file over `to` through a replacement beside it (for a replacing move across
// file systems): `to` keeps its old contents until the copy is whole.
uint32_t CopyOver(const std::string& from, const std::string& to) {
  File src;
  if (uint32_t err = src.OpenHost(from, kGenericRead, kShareNone, kOpenExisting)) return err;
  Replacement replacement;
  // Data first, then the final mode, then the source's mode, times and stored bits, so the times
  // set are not changed by later writes; Commit comes last, and until then `to` keeps its old
  // contents.
  if (uint32_t err = replacement.Begin(to, ReplaceMode::kKeepMode)) return err;
  // The copy stays private until it is whole; then it takes the moved file's mode.
  if (uint32_t err = CopyOpenFileData(src, replacement.file())) return err;
  if (uint32_t err = replacement.GiveFinalMode()) return err;
  if (uint32_t err = CopyFileAttributes(src, replacement.file())) return err;
  return replacement.Commit();
}

}  // namespace

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  // FILETIME counts 100-ns ticks since 1601; times before then clamp to 0. Example: seconds 0 and
  // nanoseconds 150 give 11644473600 × 10^7 + 1 = 116444736000000001.
  if (seconds < -kEpochDelta) return 0;
  return static_cast<uint64_t>(seconds + kEpochDelta) * 10000000ULL + nanoseconds / 100;
}

void UnixFromFileTime(uint64_t fileTime, int64_t& seconds, uint32_t& nanoseconds) {
  // The inverse: fileTime 0 gives seconds −11644473600 and nanoseconds 0; below-tick precision was
  // already lost when converting the other way.
  seconds = static_cast<int64_t>(fileTime / 10000000ULL) - kEpochDelta;
  nanoseconds = static_cast<uint32_t>(fileTime % 10000000ULL) * 100;
}

uint64_t FileTimeNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Nanoseconds since the Unix epoch are split into whole seconds and the rest before conversion.
  return FileTimeFromUnix(ns / 1000000000LL, static_cast<uint32_t>(ns % 1000000000LL));
}

uint32_t GetFileInfo(std::u16string_view path, FileInfo& info) {
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  struct statx parent = {};
  const bool root = IsVolumeRoot(path, host);
  if (!root) {
    // The parent's status is needed for Classify's mount-point test; a missing or non-folder
    // parent is path-not-found (3), as Windows reports for a missing folder.
    const int err = StatAt(AT_FDCWD, ParentOf(host).c_str(), 0, parent);
    if (err) return err == ENOENT || err == ENOTDIR ? win::kPathNotFound : WinErrorFromErrno(err);
  }
  SkippedEntry::Reason reason;
  struct statx self;
  // A volume root has no parent to compare with: it is examined following links and must be a
  // folder.
  if (root) {
    if (const int err = StatAt(AT_FDCWD, host.c_str(), 0, self)) return WinErrorForPath(err, host);
    if (!S_ISDIR(self.stx_mode)) return win::kPathNotFound;
    FillInfo(self, AT_FDCWD, host.c_str(), host, true, false, true, info);
    return 0;
  }
  EntryIdentity identity;
  // Classify runs on the whole host path against the current folder, without keeping metadata.
  const Kind kind = Classify(AT_FDCWD, host.c_str(), host, parent, info, identity, reason);
  if (kind == Kind::kGone) return WinErrorForPath(ENOENT, host);
  if (kind == Kind::kSkip)
    return reason == SkippedEntry::kBrokenLink ? win::kFileNotFound : win::kAccessDenied;
  return 0;
}

uint32_t GetFolderIdentity(std::u16string_view path, EntryIdentity& identity) {
  // The identity is zeroed first, so every failure leaves it empty; the status follows links, so a
  // link to a folder gives the folder's identity.
  identity = EntryIdentity{};
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  struct statx sx;
  if (const int err = StatAt(AT_FDCWD, host.c_str(), 0, sx)) return WinErrorForPath(err, host);
  if (!S_ISDIR(sx.stx_mode)) return win::kPathNotFound;
  identity = IdentityOf(sx);
  return 0;
}

uint32_t GetRegularFileSize(std::u16string_view path, uint64_t& size) {
  size = 0;
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  struct statx sx;
  if (const int err = StatAt(AT_FDCWD, host.c_str(), 0, sx)) return WinErrorForPath(err, host);
  // The status follows links, so a link to a regular file gives that file's size; anything else is
  // refused with access denied.
  if (!S_ISREG(sx.stx_mode)) return win::kAccessDenied;
  size = sx.stx_size;
  return 0;
}

uint32_t GetPermissionBits(const File& file, uint32_t& mode) {
  mode = 0;
  if (!file.IsOpen()) return win::kInvalidHandle;
  struct stat st;
  if (fstat(file.descriptor(), &st) != 0) return WinErrorFromErrno(errno);
  // Only the nine read, write and execute bits are reported; set-id and sticky bits are dropped.
  mode = st.st_mode & 0777;
  return 0;
}

uint32_t GetFileInfo(const File& file, FileInfo& info) {
  if (!file.IsOpen()) return win::kInvalidHandle;
  struct statx sx;
  // Status comes from the descriptor itself, but the stored bits are read through the handle's
  // host path, following links; a handle never reports a reparse point.
  if (const int err = StatAt(file.descriptor(), "", AT_EMPTY_PATH, sx))
    return WinErrorFromErrno(err);
  FillInfo(sx, AT_FDCWD, file.hostPath().c_str(), file.hostPath(), file.IsFolder(), false, true,
           info);
  return 0;
}

namespace {

// The mode a file gets for `attributes`: read-only clears every write bit, anything else gives
// the owner write access back.
mode_t ModeForAttributes(mode_t current, uint32_t attributes) {
  // An attribute value equal to kAttrNormal never counts as read-only. Example: 0644 with
  // read-only gives 0444; 0444 without it gives 0644, since only the owner's write bit comes back.
  const bool readOnly = (attributes & kAttrReadOnly) != 0 && attributes != kAttrNormal;
  mode_t mode = current & 07777;
  if (readOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else if (!(mode & S_IWUSR)) {
    mode |= S_IWUSR;
  }
  return mode;
}

uint32_t StoredBitsFor(uint32_t attributes) {
  // kAttrNormal alone stores nothing, and bits outside kAttrStoredBits are never stored.
  return attributes == kAttrNormal ? 0 : (attributes & kAttrStoredBits);
}

// The extended attribute's text for stored bits (not 0).
int StoredBitsText(uint32_t bits, char (&text)[16]) {
  // At most "0x" and eight hex digits, ten characters plus the NUL, so the text always fits 16
  // bytes; ParseStoredBits reads it back.
  return std::snprintf(text, sizeof text, "0x%x", bits);
}

}  // namespace

uint32_t SetFileAttributes(std::u16string_view path, uint32_t attributes) {
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return WinErrorForPath(errno, host);
  // A symbolic link is left untouched and the call still succeeds; a FIFO, socket or device is
  // refused.
  if (S_ISLNK(st.st_mode)) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return win::kAccessDenied;
  const mode_t mode = ModeForAttributes(st.st_mode, attributes);
  // chmod runs only when the mode actually changes.
  if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0)
    return WinErrorFromErrno(errno);

  const uint32_t bits = StoredBitsFor(attributes);
  // When the stored bits already match, the attribute is not rewritten.
  if (bits == ReadStoredBits(host)) return 0;
  int rc;
  if (bits == 0) {
    rc = removexattr(host.c_str(), kDosAttribName);
    // Removing an attribute that is absent counts as done.
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    char text[16];
    const int n = StoredBitsText(bits, text);
    rc = setxattr(host.c_str(), kDosAttribName, text, static_cast<size_t>(n), 0);
  }
  // A file system without extended attributes keeps only read-only, and the call still succeeds.
  if (rc != 0 && errno != ENOTSUP) return WinErrorFromErrno(errno);
  return 0;
}

// Unlike the path form, this one does not compare with the current bits: it always writes or
// removes the attribute.
uint32_t SetFileAttributes(const File& file, uint32_t attributes) {
  if (!file.IsOpen()) return win::kInvalidHandle;
  const int fd = file.descriptor();
  struct stat st;
  if (fstat(fd, &st) != 0) return WinErrorFromErrno(errno);
  const mode_t mode = ModeForAttributes(st.st_mode, attributes);
  if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) return WinErrorFromErrno(errno);
  const uint32_t bits = StoredBitsFor(attributes);
  int rc;
  if (bits == 0) {
    rc = fremovexattr(fd, kDosAttribName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    char text[16];
    const int n = StoredBitsText(bits, text);
    rc = fsetxattr(fd, kDosAttribName, text, static_cast<size_t>(n), 0);
  }
  if (rc != 0 && errno != ENOTSUP) return WinErrorFromErrno(errno);
  return 0;
}

namespace {

void ToTimespec(const uint64_t* fileTime, struct timespec& ts) {
  // A null time becomes UTIME_OMIT, which leaves that time as it is; tv_sec is then ignored.
  if (!fileTime) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    return;
  }
  int64_t sec;
  uint32_t nsec;
  UnixFromFileTime(*fileTime, sec, nsec);
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = nsec;
}

}  // namespace

// The creation time is accepted and ignored. With neither other time given, the call returns once
// the path has been mapped, so a bad path still reports its error.
uint32_t SetFileTimes(std::u16string_view path, const uint64_t* creation,
                      const uint64_t* lastAccess, const uint64_t* lastWrite) {
  (void)creation;
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  if (!lastAccess && !lastWrite) return 0;
  struct timespec ts[2];
  ToTimespec(lastAccess, ts[0]);
  ToTimespec(lastWrite, ts[1]);
  // Flags 0 make utimensat follow a symbolic link and set its target's times.
  if (utimensat(AT_FDCWD, host.c_str(), ts, 0) != 0) return WinErrorForPath(errno, host);
  return 0;
}

uint32_t SetFileTimes(const File& file, const uint64_t* creation, const uint64_t* lastAccess,
                      const uint64_t* lastWrite) {
  (void)creation;
  if (!file.IsOpen()) return win::kInvalidHandle;
  if (!lastAccess && !lastWrite) return 0;
  struct timespec ts[2];
  ToTimespec(lastAccess, ts[0]);
  ToTimespec(lastWrite, ts[1]);
  if (futimens(file.descriptor(), ts) != 0) return WinErrorFromErrno(errno);
  return 0;
}

uint32_t DeleteFile(std::u16string_view path) {
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  if (const int fault = faults::Hit(faults::Op::Delete)) return WinErrorFromErrno(fault);
  struct stat st;
  // lstat sees a link itself, so a link is removed rather than its target; folders are refused
  // with access denied.
  if (lstat(host.c_str(), &st) != 0) return WinErrorForPath(errno, host);
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  // A regular file that any engine handle holds open gives a sharing violation (32) instead of
  // being removed.
  if (S_ISREG(st.st_mode) && FileInUse(host)) return win::kSharingViolation;
  if (unlink(host.c_str()) != 0) return WinErrorForPath(errno, host);
  return 0;
}

uint32_t RemoveDirectory(std::u16string_view path) {
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  if (const int fault = faults::Hit(faults::Op::Delete)) return WinErrorFromErrno(fault);
  // A volume root is never removed, whatever rmdir would do.
  if (IsVolumeRoot(path, host)) return win::kAccessDenied;
  if (rmdir(host.c_str()) != 0) {
    const int err = errno;
    // EEXIST from rmdir means the folder still has entries; every other error is mapped relative
    // to the path.
    return err == EEXIST ? win::kDirNotEmpty : WinErrorForPath(err, host);
  }
  return 0;
}

uint32_t ReplaceFile(std::u16string_view from, std::u16string_view to) {
  std::string src, dst;
  if (uint32_t err = HostOf(from, src)) return err;
  if (uint32_t err = HostOf(to, dst)) return err;
  struct stat st, target;
  if (lstat(src.c_str(), &st) != 0) return WinErrorForPath(errno, src);
  if (S_ISDIR(st.st_mode)) return win::kAccessDenied;
  const bool targetExists = lstat(dst.c_str(), &target) == 0;
  // An existing folder or read-only regular file at the target is refused (5), as Windows refuses
  // to replace them.
  if (targetExists &&
      (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && !(target.st_mode & S_IWUSR))))
    return win::kAccessDenied;
  // Either file held open by an engine handle stops the replacement before anything moves.
  if (FileInUse(src) || FileInUse(dst)) return win::kSharingViolation;
  const uint32_t err = RenameDurably(src, dst);
  // Only a regular source is copied when the rename crosses file systems; for any other kind, or
  // any other result, the rename's result is returned as it stands.
  if (err != win::kNotSameDevice || !S_ISREG(st.st_mode)) return err;
  // A failed copy leaves both source and target untouched.
  if (uint32_t code = CopyOver(src, dst)) return code;
  // The copy stands whole under the target's name; a source that cannot go is reported.
  if (unlink(src.c_str()) != 0) return WinErrorForPath(errno, src);
  return 0;
}

uint32_t MoveFile(std::u16string_view from, std::u16string_view to) {
  std::string src, dst;
  if (uint32_t err = HostOf(from, src)) return err;
  if (uint32_t err = HostOf(to, dst)) return err;
  if (const int fault = faults::Hit(faults::Op::Rename))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return WinErrorForPath(errno, src);
  if (S_ISREG(st.st_mode) && FileInUse(src)) return win::kSharingViolation;
  // RENAME_NOREPLACE refuses an existing target in the same step as the rename.
  int rc = renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // No RENAME_NOREPLACE on this file system: check, then rename.
    struct stat target;
    // Where the flag is not supported, an existing target gives already-exists (183) before the
    // plain rename runs.
    if (lstat(dst.c_str(), &target) == 0) return win::kAlreadyExists;
    rc = rename(src.c_str(), dst.c_str());
  }
  if (rc == 0) return 0;
  const int err = errno;
  // Across file systems only a regular file is copied; folders and links get the mapped EXDEV
  // error.
  if (err == EXDEV && S_ISREG(st.st_mode)) {
    struct stat target;
    if (lstat(dst.c_str(), &target) == 0) return win::kAlreadyExists;
    if (uint32_t code = CopyForMove(src, dst)) return code;
    if (unlink(src.c_str()) != 0) {
      const int unlinkErr = errno;
      // When the source cannot go, the copy is removed again so the file keeps only its old name.
      unlink(dst.c_str());
      return WinErrorFromErrno(unlinkErr);
    }
    return 0;
  }
  // A missing-entry error is reported against the destination path, treated as a folder.
  if (err == ENOENT) return WinErrorForPath(err, dst, ErrnoUse::kFolder);
  return WinErrorFromErrno(err, ErrnoUse::kFolder);
}

uint32_t CreateDirectory(std::u16string_view path, bool ownerOnly) {
  std::string host;
  if (uint32_t err = HostOf(path, host)) return err;
  if (const int fault = faults::Hit(faults::Op::Mkdir))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  // Owner-only folders are created 0700, others 0777, both less the umask; a missing parent gives
  // path-not-found (3).
  if (mkdir(host.c_str(), ownerOnly ? 0700 : 0777) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return win::kPathNotFound;
    return WinErrorFromErrno(err, ErrnoUse::kFolder);
  }
  return 0;
}

uint32_t GetDiskFreeSpace(std::u16string_view path, uint64_t& freeBytes, uint64_t& totalBytes) {
  std::string root;
  if (uint32_t err = GetVolumeHostRoot(path, root)) return err;
  struct statvfs vfs;
  if (statvfs(root.c_str(), &vfs) != 0) {
    const int err = errno;
    return err == ENOENT || err == ENOTDIR ? win::kPathNotFound : WinErrorFromErrno(err);
  }
  // f_bavail counts the blocks open to unprivileged users. Example: 1000 blocks of a 4096-byte
  // fragment give 4096000 free bytes.
  freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return 0;
}

uint32_t GetDriveType(char16_t drive) {
  std::string root;
  // Any drive with a host root reports as fixed; every other letter reports no root folder.
  return GetDriveRoot(drive, root) ? kDriveFixed : kDriveNoRootDir;
}

uint32_t ResolvedHostPath(std::u16string_view path, std::string& resolved) {
  std::string host;
  if (const uint32_t rc = HostOf(path, host)) return rc;
  // Walk back to the longest existing leading part, resolve it, and append the rest.
  std::string head = host;
  std::string tail;
  for (;;) {
    if (char* real = realpath(head.empty() ? "/" : head.c_str(), nullptr)) {
      resolved = real;
      free(real);
      if (!tail.empty()) resolved += (resolved == "/" ? "" : "/") + tail;
      return 0;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) {
      // A relative host path with no slash left is returned as it was mapped.
      resolved = host;
      return 0;
    }
    const std::string name = head.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head.resize(slash);
  }
}

bool HostPathAtOrBelow(const std::string& inner, const std::string& outer) {
  return IsAtOrBelow(inner, outer);
}

uint32_t FoldsNameCase(std::u16string_view path, bool& folds) {
  folds = false;
  std::string host;
  if (const uint32_t rc = HostOf(path, host)) return rc;
  char name[48];
  // The probe name takes the low 32 bits of the steady clock in hex, so repeated probes rarely
  // collide; O_EXCL turns a collision into an error instead of touching an existing file.
  std::snprintf(name, sizeof name, "/.bueng-case-probe-%08lx",
                static_cast<unsigned long>(
                    std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffff));
  const std::string lower = host + name;
  std::string upper = lower;
  // Only the added name part is upper-cased, so the folder path keeps its own case.
  for (size_t i = host.size(); i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  const int fd = open(lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return WinErrorFromErrno(errno);
  close(fd);
  struct stat st {};
  // The fault hook can force folding; otherwise the folder folds case when the upper-case name
  // finds the file just created. The probe is removed afterwards in either case.
  folds = faults::NameCaseFolded() || stat(upper.c_str(), &st) == 0;
  unlink(lower.c_str());
  return 0;
}

uint32_t GetLogicalDrives() {
  return GetMappedDriveMask();
}

bool MatchesPattern(std::u16string_view pattern, std::u16string_view name) {
  // "*" and "*.*" match every name, including names without a dot.
  if (pattern == u"*" || pattern == u"*.*") return true;
  return MatchFrom(pattern, name);
}

uint32_t DirSearch::Start(std::u16string_view pattern, const EntryIdentity* listed) {
  // Clears any earlier results first, so a failure leaves an empty search.
  Close();
  std::u16string full;
  if (uint32_t err = FullPathName(pattern, full)) return err;
  const size_t sep = full.find_last_of(u'\\');
  // The part after the last backslash is the name or pattern, the part up to and including it the
  // folder; a pattern ending in a backslash finds nothing.
  const std::u16string_view name = std::u16string_view(full).substr(sep + 1);
  if (name.empty()) return win::kFileNotFound;
  const std::u16string folder = full.substr(0, sep + 1);
  std::string hostFolder;
  if (uint32_t err = HostOf(folder, hostFolder)) return err;

  // A folder descended into is not followed through a link that took its place, and must be the
  // object that was listed.
  const int dirfd =
      open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (listed ? O_NOFOLLOW : 0));
  if (dirfd < 0) {
    const int err = errno;
    // For a listed folder, a link now at its name shows as ELOOP or ENOTDIR and gives
    // ERROR_FILE_INVALID, as does a different object in the check below.
    if (listed && (err == ELOOP || err == ENOTDIR)) return win::kFileInvalid;
    return err == ENOENT || err == ENOTDIR ? win::kPathNotFound : WinErrorFromErrno(err);
  }
  struct statx parent;
  if (const int err = StatAt(dirfd, "", AT_EMPTY_PATH, parent)) {
    close(dirfd);
    return WinErrorFromErrno(err);
  }
  if (listed && IdentityOf(parent) != *listed) {
    close(dirfd);
    return win::kFileInvalid;
  }
  // The root folder's prefix is empty, so its entries read "/name" instead of "//name".
  const std::string prefix = hostFolder == "/" ? std::string() : hostFolder;

  auto consider = [&](const char* hostName) {
    std::u16string wide;
    // A name that is not valid UTF-8, or that holds a backslash, is still classified but goes to
    // the skipped list as a bad name; a vanished entry is dropped with no report.
    const bool good = Utf8ToUtf16Strict(hostName, wide) && wide.find(u'\\') == std::u16string::npos;
    const std::string host = prefix + "/" + hostName;
    FileInfo info;
    EntryIdentity identity;
    SkippedEntry::Reason reason = SkippedEntry::kBadName;
    std::shared_ptr<const PosixEntry> posix;
    const Kind kind = Classify(dirfd, hostName, host, parent, info, identity, reason,
                               keepPosix_ ? &posix : nullptr);
    if (kind == Kind::kGone) return;
    if (kind == Kind::kSkip || !good) {
      skipped_.push_back(
          {kind == Kind::kSkip ? reason : SkippedEntry::kBadName, std::move(wide), host});
      return;
    }
    FindData d;
    d.attributes = info.attributes;
    d.creationTime = info.creationTime;
    d.lastAccessTime = info.lastAccessTime;
    d.lastWriteTime = info.lastWriteTime;
    d.size = info.size;
    d.identity = identity;
    d.name = std::move(wide);
    d.posix = std::move(posix);
    entries_.push_back(std::move(d));
  };

  // A name without wildcards is examined directly, without reading the folder; its missing entry
  // simply yields no result.
  if (!HasWildcards(name)) {
    std::string hostName;
    if (!Utf16ToUtf8Strict(name, hostName)) {
      close(dirfd);
      return win::kNoUnicodeTranslation;
    }
    consider(hostName.c_str());
    close(dirfd);
  } else {
    // fdopendir takes over the descriptor it is given and closedir closes it, while Classify still
    // needs dirfd; the duplicate keeps the two apart.
    const int listfd = dup(dirfd);
    DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
    if (!dir) {
      const int err = errno;
      if (listfd >= 0) close(listfd);
      close(dirfd);
      return WinErrorFromErrno(err);
    }
    const bool all = name == u"*" || name == u"*.*";
    int readErr = 0;
    for (;;) {
      // readdir returns null both at the end and on error; resetting errno first tells the two
      // apart.
      errno = 0;
      const struct dirent* e = readdir(dir);
      if (!e) {
        readErr = errno;
        break;
      }
      const char* n = e->d_name;
      // "." and ".." are never reported.
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      // Matching uses the non-strict conversion, so a name that is not valid UTF-8 can still match
      // and then be recorded as skipped.
      if (!all && !MatchFrom(name, Utf8ToUtf16(n))) continue;
      consider(n);
    }
    closedir(dir);
    close(dirfd);
    if (readErr) {
      // A read error drops every result collected so far.
      Close();
      return WinErrorFromErrno(readErr);
    }
  }
  // One generic comparison sorts both lists by CompareNames, giving results in the same order on
  // every run.
  auto byName = [](const auto& a, const auto& b) { return CompareNames(a.name, b.name) < 0; };
  std::sort(entries_.begin(), entries_.end(), byName);
  std::sort(skipped_.begin(), skipped_.end(), byName);
  return 0;
}

uint32_t DirSearch::Next(FindData& out) {
  // Once past the last entry every call answers no-more-files until Start or Close resets the
  // position.
  if (next_ >= entries_.size()) return win::kNoMoreFiles;
  out = entries_[next_++];
  return 0;
}

void DirSearch::Close() {
  entries_.clear();
  skipped_.clear();
  next_ = 0;
}

}  // namespace bueng::platform
