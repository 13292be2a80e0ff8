// A temporary folder mapped as a drive letter of the volume map for the life of one test.
#pragma once
#include <string>

#include "platform/Utf.h"
#include "platform/VolumeMap.h"
#include "support/TempDir.h"

namespace bueng::test {

class MappedDrive {
 public:
  explicit MappedDrive(char16_t letter = u'T') : letter_(letter) {
    const char16_t root[] = {letter_, 0};
    (void)platform::SetDriveRoot(root, dir_.path().c_str());
  }
  ~MappedDrive() {
    const char16_t root[] = {letter_, 0};
    (void)platform::SetDriveRoot(root, nullptr);
  }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  // The engine path of a name below the folder ("a/b.txt" -> "T:\a\b.txt"); "" is the root.
  std::u16string operator()(const std::string& relative = "") const {
    std::u16string path{letter_, u':', u'\\'};
    for (char16_t c : Utf8ToUtf16(relative)) path.push_back(c == u'/' ? u'\\' : c);
    return path;
  }
  // The host path of a name below the folder.
  std::string host(const std::string& relative) const { return dir_ / relative; }
  const TempDir& dir() const { return dir_; }
  char16_t letter() const { return letter_; }

 private:
  TempDir dir_;
  char16_t letter_;
};

}  // namespace bueng::test
