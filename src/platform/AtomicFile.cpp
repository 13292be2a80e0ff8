#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Makes the rename itself durable.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

uint32_t ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes,
                               bool ownerOnly) {
  if (hostPath.empty() || hostPath.back() == '/') return win::kInvalidName;
  struct stat old {};
  const bool exists = ::stat(hostPath.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return win::kAccessDenied;

  // One temporary name per target: the sharing check keeps a second writer out, and a file left
  // by a crash is simply overwritten by the next rewrite.
  const std::string temp = hostPath + ".tmp~";
  File file;
  if (uint32_t err = file.OpenHost(temp, kGenericWrite, kShareNone, kCreateAlways)) return err;
  uint32_t err = 0;
  mode_t mode = 0;
  if (ownerOnly)
    mode = S_IRUSR | S_IWUSR;
  else if (exists)
    mode = old.st_mode & 07777;
  if ((ownerOnly || exists) && ::fchmod(file.descriptor(), mode) != 0)
    err = WinErrorFromErrno(errno);
  size_t written = 0;
  if (!err) err = file.Write(bytes.data(), bytes.size(), written);
  if (!err) err = file.Flush();
  if (!err) {
    if (const int fault = faults::Hit(faults::Op::Rename))
      err = WinErrorFromErrno(fault, ErrnoUse::kFolder);
    else if (::rename(temp.c_str(), hostPath.c_str()) != 0)
      err = WinErrorForPath(errno, hostPath, ErrnoUse::kFolder);
  }
  if (err) {
    ::unlink(temp.c_str());
    file.Close();
    return err;
  }
  file.Close();
  SyncFolder(ParentOf(hostPath));
  return 0;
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
