#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/rand.h>

#include "platform/Faults.h"
#include "platform/PlatformErrors.h"
#include "platform/PlatformFile.h"
#include "platform/WinError.h"

namespace bueng::platform {
namespace {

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
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename stands all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) return WinErrorFromErrno(err);
  return 0;
}

// Renames `from` to `to` only while no entry is at `to`: 80 when one is.
uint32_t RenameNoReplace(const std::string& from, const std::string& to) {
  if (const int fault = faults::Hit(faults::Op::Rename))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return win::kFileExists;
  if (errno != EINVAL && errno != ENOSYS) return WinErrorForPath(errno, to, ErrnoUse::kFolder);
  // A file system without that rename: a link fails in the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno == EEXIST ? win::kFileExists : WinErrorForPath(errno, to, ErrnoUse::kFolder);
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

uint32_t ReadWholeFile(const std::string& hostPath, size_t maxBytes, std::string& bytes) {
  bytes.clear();
  File file;
  if (uint32_t err = file.OpenHost(hostPath, kGenericRead, kShareRead, kOpenExisting)) return err;
  uint64_t size = 0;
  if (uint32_t err = file.GetSize(size)) return err;
  if (size > maxBytes) return win::kNotEnoughMemory;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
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

uint32_t RenameDurably(const std::string& from, const std::string& to) {
  if (const int fault = faults::Hit(faults::Op::Rename))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (::rename(from.c_str(), to.c_str()) != 0) return WinErrorForPath(errno, to, ErrnoUse::kFolder);
  return SyncFolder(ParentOf(to));
}

uint32_t Replacement::Begin(const std::string& hostTarget, ReplaceMode mode) {
  Abandon();
  if (hostTarget.empty() || hostTarget.back() == '/') return win::kInvalidName;
  struct stat old {};
  const bool exists = ::lstat(hostTarget.c_str(), &old) == 0;
  // A symbolic link at the target's name is replaced by the file, never written through.
  if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return win::kAccessDenied;
  if (exists && S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) return win::kAccessDenied;
  uint32_t finalMode = 0666;
  if (mode == ReplaceMode::kOwnerOnly)
    finalMode = 0600;
  else if (exists && S_ISREG(old.st_mode))
    finalMode = old.st_mode & 07777;

  // A unique name beside the target: a leftover of a crash, or a name planted by someone else,
  // is never opened, only passed over.
  const std::string folder = ParentOf(hostTarget);
  const size_t slash = hostTarget.find_last_of('/');
  const std::string name = slash == std::string::npos ? hostTarget : hostTarget.substr(slash + 1);
  uint32_t err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) return win::kNotEnoughMemory;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    std::string temp =
        (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + "." + name +
        "." + suffix + ".tmp~";
    err = file_.CreateExclusiveHost(temp, finalMode);
    if (err == win::kFileExists || err == win::kAlreadyExists) continue;
    if (err) return err;
    temp_ = std::move(temp);
    target_ = hostTarget;
    // The umask may have narrowed the mode of the new file; a replacement keeps the old mode.
    if (mode == ReplaceMode::kKeepMode && exists && S_ISREG(old.st_mode) &&
        ::fchmod(file_.descriptor(), static_cast<mode_t>(finalMode)) != 0) {
      err = WinErrorFromErrno(errno);
      Abandon();
      return err;
    }
    return 0;
  }
  return err;
}

uint32_t Replacement::Commit() {
  return Finish(true);
}

uint32_t Replacement::CommitNew() {
  return Finish(false);
}

uint32_t Replacement::Finish(bool replace) {
  if (!active()) return win::kInvalidHandle;
  uint32_t err = file_.Flush();
  if (!err) {
    if (replace) {
      if (const int fault = faults::Hit(faults::Op::Rename))
        err = WinErrorFromErrno(fault, ErrnoUse::kFolder);
      else if (::rename(temp_.c_str(), target_.c_str()) != 0)
        err = WinErrorForPath(errno, target_, ErrnoUse::kFolder);
    } else {
      err = RenameNoReplace(temp_, target_);
    }
  }
  if (err) {
    Abandon();
    return err;
  }
  // The new file has the target's name now: nothing is left to remove.
  temp_.clear();
  err = SyncFolder(ParentOf(target_));
  const uint32_t closeErr = file_.Close();
  return err ? err : closeErr;
}

void Replacement::Abandon() {
  if (!active()) return;
  (void)file_.Close();
  ::unlink(temp_.c_str());
  temp_.clear();
}

uint32_t ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes,
                               ReplaceMode mode) {
  Replacement replacement;
  if (uint32_t err = replacement.Begin(hostPath, mode)) return err;
  size_t written = 0;
  if (uint32_t err = replacement.file().Write(bytes.data(), bytes.size(), written)) return err;
  return replacement.Commit();
}

uint32_t FolderLock::Acquire(const std::string& hostFile) {
  Release();
  const std::string folder = ParentOf(hostFile);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorForPath(errno, folder, ErrnoUse::kFolder);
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

uint32_t CreateParentFolders(const std::string& hostPath, bool ownerOnly) {
  const std::string parent = ParentOf(hostPath);
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : win::kPathNotFound;
  if (parent != "/" && parent != ".") {
    if (uint32_t err = CreateParentFolders(parent, ownerOnly)) return err;
  }
  if (const int fault = faults::Hit(faults::Op::Mkdir))
    return WinErrorFromErrno(fault, ErrnoUse::kFolder);
  if (::mkdir(parent.c_str(), ownerOnly ? 0700 : 0777) != 0 && errno != EEXIST)
    return WinErrorForPath(errno, parent, ErrnoUse::kFolder);
  return 0;
}

}  // namespace bueng::platform
