/*
 * Reads whole host files, renames finished files durably, and replaces files through a temporary
 * sibling that is renamed over the target. A Replacement begins with Begin (by path) or BeginBelow
 * (within a folder descriptor, optionally taken from a FolderCache), which creates an exclusive
 * temporary named with 12 random hex digits. The caller writes through file(), optionally calls
 * GiveFinalMode, then calls Commit or CommitNew; Finish flushes the data, renames, flushes the
 * folder and closes, or abandons on failure. Abandon and the destructor remove the temporary while
 * one is active. FolderLock serialises read-change-replace cycles with flock on the folder, and
 * faults::Hit seams turn injected errno values into errors before syncs, renames and mkdir.
 */
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <openssl/rand.h>

#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformFs.h"
#include "platform/VolumeMap.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

// Examples: "a/b" gives "a", "file" gives ".", "/x" gives "/", and "a/" gives "a".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in the folder durable.
uint32_t SyncFolder(const std::string& folder) {
  if (const int fault = faults::Hit(faults::Op::Sync)) return WinErrorFromErrno(fault);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno, ErrnoUse::kFolder);
  const int rc = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename stands all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) return WinErrorFromErrno(err);
  return 0;
}

// Renames `from` to `to` only while no entry is at `to`: 80 when one is.
uint32_t RenameNoReplace(const std::string& from, const std::string& to) {
  // AT_FDCWD makes relative paths resolve against the current directory, as rename does.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return win::kFileExists;
  // EINVAL and ENOSYS mean the flag is unsupported by the file system or kernel; any other error
  // is final.
  if (errno != EINVAL && errno != ENOSYS) return WinErrorForPath(errno, to, ErrnoUse::kFolder);
  // A file system without that rename: a link fails in the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno == EEXIST ? win::kFileExists : WinErrorForPath(errno, to, ErrnoUse::kFolder);
  ::unlink(from.c_str());
  // Between the link and the unlink, both names refer to the same file.
  return 0;
}

// A random suffix of 12 hexadecimal digits for a temporary name.
bool RandomSuffix(char (&suffix)[16]) {
  unsigned char random[6];
  // RAND_bytes answers 1 on success; 6 bytes print as 12 hex digits plus a NUL, which is 13 of the
  // 16 chars.
  if (RAND_bytes(random, sizeof random) != 1) return false;
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5]);
  return true;
}

// The process's umask, read without changing it (umask(2) would, for every thread at once);
// where the kernel does not tell it, the narrowest one.
mode_t CurrentUmask() {
  // The "e" in the mode opens the stream close-on-exec, so a child process does not inherit it.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  // With the 077 fallback, kKeepMode gives new files 0666 & ~077 = 0600.
  if (!status) return 077;
  char line[256];
  unsigned mask = 077;
  while (std::fgets(line, sizeof line, status)) {
    // The space in the format matches the tab, so a line such as "Umask:\t0022" yields 022; other
    // lines fail the match and are skipped.
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(status);
  return static_cast<mode_t>(mask & 0777);
}

}  // namespace

// The size is checked before anything is read; a file that grows after GetSize is read only up to
// the old size. The result of Close is answered, so a close error is reported too.
uint32_t ReadWholeFile(const std::string& hostPath, size_t maxBytes, std::string& bytes) {
  bytes.clear();
  File file;
  if (uint32_t err = file.OpenHost(hostPath, kGenericRead, kShareRead, kOpenExisting)) return err;
  uint64_t size = 0;
  if (uint32_t err = file.GetSize(size)) return err;
  if (size > maxBytes) return win::kNotEnoughMemory;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  // The loop absorbs short reads. If a read fails, bytes is emptied; if the file shrank, bytes is
  // cut to what was read.
  while (done < bytes.size()) {
    size_t got = 0;
    if (uint32_t err = file.Read(bytes.data() + done, bytes.size() - done, got)) {
      bytes.clear();
      return err;
    }
    if (got == 0) break;  // the file shrank while it was read
    done += got;
  }
  bytes.resize(done);
  return file.Close();
}

// Only the folder of `to` is flushed; the folder that lost `from` is not.
uint32_t RenameDurably(const std::string& from, const std::string& to) {
  if (const int fault = faults::Hit(faults::Op::Rename))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (::rename(from.c_str(), to.c_str()) != 0) return WinErrorForPath(errno, to, ErrnoUse::kFolder);
  return SyncFolder(ParentOf(to));
}

uint32_t PublishFile(const std::string& from, const std::string& to) {
  File file;
  // Opening with no sharing and write access lets Flush push the file's data to the device before
  // the name changes, and the file is closed before the rename.
  if (uint32_t err = file.OpenHost(from, kGenericRead | kGenericWrite, kShareNone, kOpenExisting))
    return err;
  if (uint32_t err = file.Flush()) return err;
  if (uint32_t err = file.Close()) return err;
  if (const int fault = faults::Hit(faults::Op::Rename))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (uint32_t err = RenameNoReplace(from, to)) return err;
  if (uint32_t err = SyncFolder(ParentOf(to))) return err;
  const std::string fromFolder = ParentOf(from);
  // Example: "/a/x.part" to "/a/x" flushes "/a" once, while "/t/x" to "/a/x" flushes "/a" and then
  // "/t".
  return fromFolder == ParentOf(to) ? 0 : SyncFolder(fromFolder);
}

uint32_t Replacement::Begin(const std::string& hostTarget, ReplaceMode mode) {
  // Any earlier replacement held by this object is dropped first, so the object can be reused.
  Abandon();
  if (hostTarget.empty() || hostTarget.back() == '/') return win::kInvalidName;
  struct stat old {};
  // lstat examines a link itself rather than what it points to.
  const bool exists = ::lstat(hostTarget.c_str(), &old) == 0;
  // A symbolic link at the target's name is replaced by the file, never written through.
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return win::kAccessDenied;
  if (exists && S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) return win::kAccessDenied;
  // A link to a file its owner made read-only stands for that file: replacing the link would
  // change what the read-only name shows.
  struct stat pointed {};
  // stat follows the link, so a dangling link fails here and is replaced like any other link.
  if (exists && S_ISLNK(old.st_mode) && ::stat(hostTarget.c_str(), &pointed) == 0 &&
      S_ISREG(pointed.st_mode) && !(pointed.st_mode & S_IWUSR)) {
    return win::kAccessDenied;
  }
  // Examples: replacing a regular 0644 file keeps 0644 unless kOwnerOnly; a new file or a link
  // under kKeepMode with umask 022 gets 0644; kKeepModeElseOwnerOnly for a new file, and
  // kOwnerOnly always, give 0600. keepOwner_ stays false on this path.
  const bool keepOld = mode != ReplaceMode::kOwnerOnly && exists && S_ISREG(old.st_mode);
  uint32_t finalMode = 0600;
  if (keepOld)
    finalMode = old.st_mode & 07777;
  else if (mode == ReplaceMode::kKeepMode)
    finalMode = 0666 & ~CurrentUmask();

  // A unique name beside the target: a leftover of a crash, or a name planted by someone else,
  // is never opened, only passed over.
  const std::string folder = ParentOf(hostTarget);
  const size_t slash = hostTarget.find_last_of('/');
  const std::string name = slash == std::string::npos ? hostTarget : hostTarget.substr(slash + 1);
  uint32_t err = 0;
  // A name that already exists is passed over; after 16 collisions the last error, kFileExists, is
  // answered.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) return win::kNotEnoughMemory;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    // Example: "dir/f" gives "dir/.f.<12 hex>.tmp~", and a bare "f" gives ".f.<12 hex>.tmp~" with
    // no folder prefix.
    std::string temp =
        (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + "." + name +
        "." + suffix + ".tmp~";
    err = file_.CreateExclusiveHost(temp, 0600);
    if (err == win::kFileExists || err == win::kAlreadyExists) continue;
    if (err) return err;
    // temp_ is set only on success, and active() depends on it.
    temp_ = std::move(temp);
    target_ = hostTarget;
    finalMode_ = finalMode;
    return 0;
  }
  return err;
}

// resolve_ is left as it is; an empty fd_ already makes the cache miss.
void FolderCache::Clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_.clear();
  folder_.clear();
}

uint32_t Replacement::BeginBelow(const std::string& hostRoot, const std::string& relative,
                                 Resolve resolve, TargetState& state, bool& folderFailed,
                                 FolderCache* cache, RootCreation root) {
  Abandon();
  // The outputs are reset first, so a failed call never reports an earlier call's state.
  state = TargetState{};
  folderFailed = false;
  std::vector<std::string> parts;
  if (!SplitRelativePath(relative, parts)) return win::kInvalidName;
  if (hostRoot.empty()) return win::kInvalidName;
  // Example: "a/b/c.txt" gives folder part "a/b" and name "c.txt"; "c.txt" gives an empty folder
  // part.
  const size_t lastSlash = relative.find_last_of('/');
  const std::string folderPart =
      lastSlash == std::string::npos ? "" : relative.substr(0, lastSlash);
  std::string hostSoFar = hostRoot;
  if (!folderPart.empty()) hostSoFar += "/" + folderPart;
  // A hit needs all four keys to match the previous file's folder.
  if (cache && cache->fd_ >= 0 && cache->root_ == hostRoot && cache->folder_ == folderPart &&
      cache->resolve_ == resolve) {
    // The replacement takes its own duplicate, so the cache's descriptor survives CloseFolder.
    dirFd_ = ::fcntl(cache->fd_, F_DUPFD_CLOEXEC, 0);
    if (dirFd_ >= 0) {
      name_ = parts.back();
      if (BeginInFolder(hostSoFar, state) == 0) return 0;
      // The folder may have gone meanwhile: resolve it again.
      Abandon();
      state = TargetState{};
    }
  }
  // On a miss or a stale entry, the cache is emptied so its keys never describe another folder.
  if (cache) cache->Clear();

  // The root is the user's folder: created when missing, links in it followed as laid out.
  folderFailed = true;
  BeneathFolder folder;
  if (const uint32_t err = folder.Open(hostRoot, folderPart, resolve, true, nullptr, root))
    return err;
  folderFailed = false;
  // dirFd_ is a duplicate, so it outlives the local folder object.
  dirFd_ = ::fcntl(folder.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (dirFd_ < 0) return WinErrorFromErrno(errno);
  name_ = parts.back();
  if (cache) {
    // If this duplicate fails, the cache stays cleared and the replacement still proceeds.
    cache->fd_ = ::fcntl(dirFd_, F_DUPFD_CLOEXEC, 0);
    if (cache->fd_ >= 0) {
      cache->root_ = hostRoot;
      cache->folder_ = folderPart;
      cache->resolve_ = resolve;
    }
  }
  return BeginInFolder(hostSoFar, state);
}

uint32_t Replacement::BeginInFolder(const std::string& hostSoFar, TargetState& state) {
  const std::string host = hostSoFar + "/" + name_;

  struct stat old {};
  // The name is examined inside the opened folder without following a link; ENOENT leaves state at
  // its defaults, meaning a new file.
  if (::fstatat(dirFd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    state.exists = true;
    state.regular = S_ISREG(old.st_mode);
    state.link = S_ISLNK(old.st_mode);
    state.readOnly = state.regular && !(old.st_mode & S_IWUSR);
    if (state.regular) state.size = static_cast<uint64_t>(old.st_size);
  } else if (errno != ENOENT) {
    const uint32_t err = WinErrorForPath(errno, host);
    CloseFolder();
    return err;
  }
  // The temporary name keeps a part of the target's name that leaves room for its suffix.
  const std::string stem = name_.substr(0, std::min<size_t>(name_.size(), 200));
  uint32_t err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    if (!RandomSuffix(suffix)) {
      err = win::kNotEnoughMemory;
      break;
    }
    std::string tempName = "." + stem + "." + suffix + ".tmp~";
    const std::string tempHost = hostSoFar + "/" + tempName;
    // The file is created by name inside dirFd_; the host path serves only messages and temp_.
    err = file_.CreateExclusiveAt(dirFd_, tempName, tempHost, 0600);
    if (err == win::kFileExists || err == win::kAlreadyExists) continue;
    if (err) break;
    temp_ = tempHost;
    tempName_ = std::move(tempName);
    target_ = host;
    // A replacement ends with the mode and the owner of the file it replaces.
    finalMode_ = state.regular ? (old.st_mode & 07777) : 0600;
    keepOwner_ = state.regular;
    finalUid_ = old.st_uid;
    finalGid_ = old.st_gid;
    return 0;
  }
  // On failure the folder is closed; temp_ stays empty, so the replacement is inactive.
  CloseFolder();
  return err;
}

uint32_t Replacement::OpenTarget(File& file) const {
  // Only a BeginBelow replacement that has not been committed or abandoned has a folder and a
  // name.
  if (dirFd_ < 0 || name_.empty()) return win::kInvalidHandle;
  return file.OpenRegularAt(dirFd_, name_, target_);
}

void Replacement::SetFinalMode(uint32_t mode) {
  // The mask drops set-user, set-group and sticky bits: 04755 becomes 0755. keepOwner_ is cleared,
  // so the file stays the engine user's.
  finalMode_ = mode & 0777;
  keepOwner_ = false;
}

void Replacement::CloseFolder() {
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
  // Clearing the names keeps Finish and Abandon from using a stale folder.
  name_.clear();
  tempName_.clear();
}

uint32_t SyncFileSystemOf(const std::string& hostPath) {
  if (const int fault = faults::Hit(faults::Op::Sync)) return WinErrorFromErrno(fault);
  // O_DIRECTORY requires hostPath to be a folder; syncfs then flushes that folder's whole file
  // system.
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return WinErrorForPath(errno, hostPath, ErrnoUse::kFolder);
  const int rc = ::syncfs(fd);
  const int syncErrno = errno;
  if (rc == 0 && faults::Tracking()) faults::NoteSyncedAll(fd);
  ::close(fd);
  return rc != 0 ? WinErrorFromErrno(syncErrno) : 0;
}

uint32_t Replacement::GiveFinalMode() {
  if (!active()) return win::kInvalidHandle;
  // Once given, later calls change nothing, so a mode the caller set afterwards (read-only, say)
  // survives Commit.
  if (finalGiven_) return 0;
  const int fd = file_.descriptor();
  const auto mode = static_cast<mode_t>(finalMode_);
  // The mode is set through the open descriptor, so no path is resolved.
  if (::fchmod(fd, mode) != 0) return WinErrorFromErrno(errno);
  if (keepOwner_) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return WinErrorFromErrno(errno);
    // chown is tried only when the owner differs. EPERM is tolerated, leaving the file with the
    // engine's user.
    if (made.st_uid != finalUid_ || made.st_gid != finalGid_) {
      // A user who may not give a file away keeps it as their own.
      if (::fchown(fd, finalUid_, finalGid_) != 0 && errno != EPERM)
        return WinErrorFromErrno(errno);
      // fchown clears set-user and set-group bits: give the mode back once more.
      if (::fchmod(fd, mode) != 0) return WinErrorFromErrno(errno);
    }
  }
  finalGiven_ = true;
  return 0;
}

uint32_t Replacement::Commit() {
  return Finish(true);
}

uint32_t Replacement::CommitNew() {
  return Finish(false);
}

uint32_t Replacement::Finish(bool replace) {
  if (!active()) return win::kInvalidHandle;
  uint32_t err = GiveFinalMode();
  // Under DeferSync the data is not flushed; the caller's later SyncFileSystemOf covers it.
  if (!err && !deferSync_) err = file_.Flush();
  // Any failure cancels the deferral, and Abandon below resets it too.
  if (err) deferSync_ = false;
  if (!err) {
    if (const int fault = faults::Hit(faults::Op::Rename)) {
      err = WinErrorFromErrno(fault, ErrnoUse::kFolder);
    } else if (dirFd_ >= 0) {
      // Within the folder opened at the start: no path is resolved again.
      if (::renameat2(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(),
                      replace ? 0 : RENAME_NOREPLACE) != 0) {
        // The fallback for a missing RENAME_NOREPLACE is link then unlinkat, which fails with
        // EEXIST on a taken name.
        if (!replace && (errno == EINVAL || errno == ENOSYS)) {
          if (::linkat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), 0) == 0)
            ::unlinkat(dirFd_, tempName_.c_str(), 0);
          else
            err = errno == EEXIST ? win::kFileExists
                                  : WinErrorForPath(errno, target_, ErrnoUse::kFolder);
        } else {
          // EEXIST is mapped to kFileExists only for CommitNew; a plain rename replaces.
          err = !replace && errno == EEXIST ? win::kFileExists
                                            : WinErrorForPath(errno, target_, ErrnoUse::kFolder);
        }
      }
    } else if (replace) {
      // A Begin replacement is renamed by path, and the target is replaced in one step.
      if (::rename(temp_.c_str(), target_.c_str()) != 0)
        err = WinErrorForPath(errno, target_, ErrnoUse::kFolder);
    } else {
      err = RenameNoReplace(temp_, target_);
    }
  }
  if (err) {
    // After a failure the temporary is removed and the target keeps its old contents.
    Abandon();
    return err;
  }
  // The new file has the target's name now: nothing is left to remove.
  temp_.clear();
  // A deferred commit skips the folder flush as well and only closes the folder.
  if (deferSync_) {
    deferSync_ = false;
    CloseFolder();
  } else if (dirFd_ >= 0) {
    if (const int fault = faults::Hit(faults::Op::Sync)) {
      err = WinErrorFromErrno(fault);
    } else if (::fsync(dirFd_) != 0 && errno != EINVAL && errno != EROFS) {
      err = WinErrorFromErrno(errno);
    }
    CloseFolder();
  } else {
    err = SyncFolder(ParentOf(target_));
  }
  const uint32_t closeErr = file_.Close();
  // A close error is answered only when everything before it succeeded. temp_ is already empty, so
  // the destructor removes nothing.
  return err ? err : closeErr;
}

void Replacement::Abandon() {
  // Flags are reset first, so the next Begin starts from defaults.
  deferSync_ = false;
  finalMode_ = 0600;
  keepOwner_ = false;
  finalGiven_ = false;
  if (!active()) {
    CloseFolder();
    return;
  }
  (void)file_.Close();
  // The temporary is closed before it is removed, by name in the folder for BeginBelow and by path
  // for Begin.
  if (dirFd_ >= 0)
    ::unlinkat(dirFd_, tempName_.c_str(), 0);
  else
    ::unlink(temp_.c_str());
  temp_.clear();
  CloseFolder();
}

uint32_t ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes,
                               ReplaceMode mode) {
  Replacement replacement;
  if (uint32_t err = replacement.Begin(hostPath, mode)) return err;
  size_t written = 0;
  // On an early return, the destructor abandons the replacement and removes the temporary.
  if (uint32_t err = replacement.file().Write(bytes.data(), bytes.size(), written)) return err;
  return replacement.Commit();
}

uint32_t FolderLock::Acquire(const std::string& hostFile) {
  // One object holds at most one folder open.
  Release();
  const std::string folder = ParentOf(hostFile);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorForPath(errno, folder, ErrnoUse::kFolder);
  // EINTR retries the wait. On unsupported locks the loop breaks while keeping fd, so held() is
  // true with nothing excluded.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    // A file system without such locks excludes nothing, as the sharing of File does there.
    if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) break;
    ::close(fd);
    return WinErrorFromErrno(err);
  }
  fd_ = fd;
  return 0;
}

void FolderLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // the lock goes with the open
  fd_ = -1;
}

bool IsReplacementTemporaryName(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp~";
  constexpr size_t kDigits = 12;
  // "." + at least one character of the target's name + "." + digits + ".tmp~"
  if (name.size() < 1 + 1 + 1 + kDigits + kEnd.size() || name.front() != '.') return false;
  if (name.substr(name.size() - kEnd.size()) != kEnd) return false;
  // digitsAt is size − 17, and the char before it must be the dot that ends the name part.
  const size_t digitsAt = name.size() - kEnd.size() - kDigits;
  if (name[digitsAt - 1] != '.') return false;
  for (const char c : name.substr(digitsAt, kDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

size_t RemoveStaleTemporaries(const std::string& hostFolder, uint64_t before) {
  BeneathFolder folder;
  // A folder that cannot be opened yields 0 removed.
  if (folder.Open(hostFolder, "", Resolve::kFollow, false) != 0) return 0;
  return folder.RemoveStaleTemporaries(before);
}

size_t RemoveStaleTemporaries(std::u16string_view folder, uint64_t before) {
  std::string host;
  // A path that cannot be converted counts as nothing removed.
  if (EngineToHost(folder, host) != 0) return 0;
  return RemoveStaleTemporaries(host, before);
}

uint32_t CreateParentFolders(const std::string& hostPath, bool ownerOnly) {
  const std::string parent = ParentOf(hostPath);
  struct stat st {};
  // Recursion stops at the first ancestor that exists; an ancestor that is not a folder gives
  // kPathNotFound.
  if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : win::kPathNotFound;
  // Example: "/a/b/c" with "/a" missing recurses on "/a/b", then on "/a", which stops at "/"; it
  // then makes "/a" and afterwards "/a/b".
  if (parent != "/" && parent != ".") {
    if (uint32_t err = CreateParentFolders(parent, ownerOnly)) return err;
  }
  if (const int fault = faults::Hit(faults::Op::Mkdir))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  // EEXIST is tolerated, since another creator may have made the folder meanwhile.
  if (::mkdir(parent.c_str(), ownerOnly ? 0700 : 0777) != 0 && errno != EEXIST)
    return WinErrorForPath(errno, parent, ErrnoUse::kFolder);
  return 0;
}

}  // namespace bueng::platform
