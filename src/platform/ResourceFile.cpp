/*
 * Reads a whole regular file into a string under a size limit, maps each failure to a Windows
 * error code, and leaves the string empty on any failure.
 */
#include "platform/ResourceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformErrors.h"
#include "platform/WinError.h"

namespace bueng::platform {
uint32_t ReadResourceFile(const std::string& hostPath, size_t maxBytes, std::string& bytes) {
  bytes.clear();
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; fstat then turns every
  // non-regular file away.
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return WinErrorForPath(errno, hostPath);
  uint32_t result = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = WinErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = win::kAccessDenied;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    result = win::kNotEnoughMemory;
  } else {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // Reads only the size fstat reported: bytes appended meanwhile are not read, and a file that
    // shrank gives its shorter content with result 0.
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = WinErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;  // the file shrank while it was read
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (result != 0) bytes.clear();
  return result;
}

}  // namespace bueng::platform
