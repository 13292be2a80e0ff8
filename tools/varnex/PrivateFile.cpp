/*
 * Writes small files so that a name never shows partial contents. The bytes go to a new temporary
 * file in the same folder, named with a random suffix, and are flushed with fsync. Only then do
 * they get the final name, by rename when replacing or by link when not, and the temporary name is
 * then removed. SyncFolder, a separate call, makes the new name itself durable.
 */
#include "PrivateFile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace varnex {

int WritePrivateFile(const std::string& folder, const std::string& name, std::string_view bytes,
                     bool replace, std::string& failed) {
  // Six random bytes from OpenSSL give a 12-hex-digit suffix, so concurrent writers do not
  // collide.
  unsigned char random[6];
  if (RAND_bytes(random, sizeof random) != 1) {
    failed = folder;
    return EIO;
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5]);
  const std::string target = folder + "/" + name;
  // The temporary lives in the target's own folder, since rename and link work only within one
  // file system.
  const std::string temporary = folder + "/." + name + "." + suffix + ".tmp~";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    failed = temporary;
    return errno;
  }
  int err = 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0)
    err = errno ? errno : EIO;
  // A close failure is reported only when write and fsync succeeded, so the first error wins.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    failed = temporary;
    return err;
  }
  // Without `replace`, a link under the final name fails when a file stands there.
  if ((replace ? ::rename(temporary.c_str(), target.c_str())
               : ::link(temporary.c_str(), target.c_str())) != 0) {
    err = errno;
    failed = target;
  }
  // After a link the data has two names, so the temporary name is dropped. After a successful
  // rename it is already gone.
  if (!replace || err != 0) ::unlink(temporary.c_str());
  return err;
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace varnex
