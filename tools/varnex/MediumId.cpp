/*
 * Reads, checks and creates the medium id file. ReadMediumId opens the file without following a
 * link, accepts only a small regular file, reads it with a bound and hands the bytes to Parse.
 * Parse insists on an id line and then an optional path line. CreateMediumId draws 16 random
 * bytes, which become 32 hex digits. It writes the file without replacing one that is already
 * there; when another run placed one first, that file is read instead. LocationOf turns a found or
 * created id into the name of the medium's data folder.
 */
#include "MediumId.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PrivateFile.h"

namespace varnex {
namespace {

constexpr size_t kIdDigits = 32;
constexpr size_t kMaxFileBytes = 1024;
constexpr size_t kMaxPathBytes = 259;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so the byte 0x3c gives "3c".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool IsId(const std::string& text) {
  if (text.size() != kIdDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An engine path as the medium had it: a drive ("X:\...") or a share ("\\server\..."), printable,
// so that the location it gives names one folder below the base folder and no other.
bool IsEnginePath(const std::string& text) {
  // At least three bytes, so the prefix tests on text[0] to text[2] stay in range.
  if (text.size() < 3 || text.size() > kMaxPathBytes) return false;
  // OR-ing 0x20 folds an upper-case ASCII letter to lower case, so "C:\" and "c:\" both pass.
  const bool drive =
      ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':' && text[2] == '\\';
  const bool share = text[0] == '\\' && text[1] == '\\';
  if (!drive && !share) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool Parse(const std::string& bytes, MediumId& medium) {
  medium = MediumId{};
  size_t at = 0;
  int line = 0;
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    // A last line without '\n' fails the whole file, so a cut-short write is never taken.
    if (end == std::string::npos) return false;
    const std::string text = bytes.substr(at, end - at);
    at = end + 1;
    if (line == 0 && text.rfind("id ", 0) == 0 && IsId(text.substr(3))) {
      medium.id = text.substr(3);
    } else if (line == 1 && text.rfind("path ", 0) == 0 && IsEnginePath(text.substr(5))) {
      medium.path = text.substr(5);
    } else {
      return false;
    }
    ++line;
  }
  // Empty bytes give no lines, so the id stays empty and the file counts as bad.
  return !medium.id.empty();
}

std::string Describe(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace

MediumIdState ReadMediumId(const std::string& root, MediumId& medium, std::string& error) {
  const std::string file = root + "/" + kMediumIdName;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return MediumIdState::kMissing;
    error = Describe(file, errno);
    return MediumIdState::kBad;
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= kMaxFileBytes;
  if (ok) {
    char buffer[kMaxFileBytes + 1];
    ssize_t got = 0;
    // Each read asks for one byte more than the limit. The loop stops once the text passes the
    // limit, so a file grown since fstat fails the check below.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= kMaxFileBytes)
      bytes.append(buffer, static_cast<size_t>(got));
    // got == 0 means end of file; a negative got is a read error.
    ok = got == 0 && bytes.size() <= kMaxFileBytes;
  }
  ::close(fd);
  if (!ok || !Parse(bytes, medium)) {
    error = file + " is not a medium id file";
    return MediumIdState::kBad;
  }
  return MediumIdState::kFound;
}

bool CreateMediumId(const std::string& root, const std::string& path, MediumId& medium,
                    std::string& error) {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    error = "no random bytes for a medium id";
    return false;
  }
  MediumId made{Hex(random, 16), path};
  const std::string bytes = "id " + made.id + "\n" + (path.empty() ? "" : "path " + path + "\n");
  // An id is never replaced: a medium given one meanwhile by another run keeps it.
  std::string failed;
  const int placed = WritePrivateFile(root, kMediumIdName, bytes, false, failed);
  // EEXIST means another run placed the file first, and its id is used instead of ours.
  if (placed == EEXIST) {
    MediumIdState state = ReadMediumId(root, medium, error);
    return state == MediumIdState::kFound;
  }
  if (placed != 0) {
    error = Describe(failed, placed);
    return false;
  }
  if (const int err = SyncFolder(root)) {
    error = Describe(root, err);
    return false;
  }
  // medium is set only after the file and the folder are flushed.
  medium = made;
  return true;
}

std::string LocationOf(const MediumId& medium) {
  // An id with no path gives "medium-" followed by the 32 digits.
  return medium.path.empty() ? "medium-" + medium.id : medium.path;
}

}  // namespace varnex
