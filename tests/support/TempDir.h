// A temporary folder for one test, removed with everything in it afterwards.
#pragma once
#include <map>
#include <string>

namespace bueng::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Host path of a name below the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder (creating parent folders) with the given bytes.
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  void mkdir(const std::string& name) const;

 private:
  std::string path_;
};

// The regular files below a host folder with their contents, by relative path ("d/b.txt");
// empty when the folder does not exist.
std::map<std::string, std::string> FilesBelow(const std::string& root);

}  // namespace bueng::test
