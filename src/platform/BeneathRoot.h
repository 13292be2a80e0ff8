// Folders and files below a root folder that someone else may write: a medium on a USB disk or a
// shared folder, or a restore's destination. Every folder on the way is resolved beneath the root
// without following a symbolic link (openat2 with RESOLVE_BENEATH; where the kernel has no
// openat2, each component is opened without following links), names are then used relative to
// the folder opened, and only regular files are opened: a link or a special file planted below
// the root is refused (5), never followed, and never blocks a read.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformFile.h"

namespace bueng::platform {

// How the folders of a path below a root folder resolve: as laid out on disk (symbolic links
// followed); as laid out, but following a symbolic link only when it belongs to the effective
// user or to root (another user's link, also one met inside a followed link's target, is access
// denied: a user who may write a folder of the path cannot send a root process's writes
// elsewhere); or never leaving the root, even where a component on disk is a symbolic link.
enum class Resolve { kFollow, kFollowTrusted, kBeneath };

// The host form of a relative engine path ('\' or '/' between names): UTF-8 with '/' between
// the names. False for an empty, "." or ".." name, a NUL, or text that is not valid UTF-16: such
// a path could name something other than what it seems to. (A colon is an ordinary character of
// a Linux name; the restore path gate refuses only a part that begins as a drive does.)
bool HostRelativePath(std::u16string_view part, std::string& out);

// Splits a '/'-separated relative path into its names; false when one is empty, "." or "..".
bool SplitRelativePath(std::string_view relative, std::vector<std::string>& names);

// What stands at a name in a folder, read without following a link.
enum class EntryKind { kMissing, kRegular, kFolder, kLink, kOther };
struct BeneathEntry {
  EntryKind kind = EntryKind::kMissing;
  uint64_t size = 0;
  uint32_t mode = 0;  // the permission bits
};

// One name listed in a folder, with what stands there (a link is reported as a link).
struct ListedName {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// How a missing root folder is made when folders are created below it: with every missing folder
// above it (a restore destination the user named), or only itself (a medium: when its parent is
// missing, the disk it lies on is not mounted, and a chain of folders would land on the wrong
// file system), refused with 3 then.
enum class RootCreation { kWithParents, kItselfOnly };

// Makes the folder `hostPath` (0700 less the umask) as `how` says; one that exists is left as it
// is. A missing parent with kItselfOnly: 3.
[[nodiscard]] uint32_t CreateRootFolder(const std::string& hostPath, RootCreation how);

// A folder opened beneath a root folder; closed when it goes out of scope.
class BeneathFolder {
 public:
  BeneathFolder() = default;
  ~BeneathFolder() { Close(); }
  BeneathFolder(BeneathFolder&& other) noexcept;
  BeneathFolder& operator=(BeneathFolder&& other) noexcept;
  BeneathFolder(const BeneathFolder&) = delete;
  BeneathFolder& operator=(const BeneathFolder&) = delete;

  // Opens the folder `relative` ('/'-separated plain names; empty for the root itself) below the
  // folder `hostRoot`, which is taken as laid out on disk. With `create`, missing folders of
  // `relative` are made (0700; `created` tells whether one was). A path that would leave the root
  // or a symbolic link where a folder must be (with kBeneath): 5; a missing folder: 3; an invalid
  // name: 123. With `create`, a missing root is made as `root` says (CreateRootFolder).
  [[nodiscard]] uint32_t Open(const std::string& hostRoot, std::string_view relative,
                              Resolve resolve, bool create, bool* created = nullptr,
                              RootCreation root = RootCreation::kWithParents);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // The folder's host path, for messages.
  const std::string& hostPath() const { return host_; }

  // What stands at `name` in the folder (a link is reported as a link).
  [[nodiscard]] uint32_t Inspect(const std::string& name, BeneathEntry& entry) const;
  // The names in the folder ("." and ".." left out), in no particular order. A folder that
  // cannot be read: its error.
  [[nodiscard]] uint32_t List(std::vector<ListedName>& names) const;
  // Opens the regular file `name` for reading, never through a link, never blocking on a FIFO or
  // device (those are refused with 5). Missing: 2.
  // Without `shared`, see File::OpenRegularAt.
  [[nodiscard]] uint32_t OpenRegular(const std::string& name, File& file, bool shared = true) const;
  // Removes the entry `name` (a file, or a link itself, never what it points to); missing: 2.
  [[nodiscard]] uint32_t Remove(const std::string& name) const;
  // Removes the empty folder `name` (a link at the name is refused: 5); not empty: 145.
  [[nodiscard]] uint32_t RemoveFolder(const std::string& name) const;
  // Removes the temporary files that replacements left here when their process died: regular
  // files with such a name, last changed before `before` (a file time). Returns how many.
  size_t RemoveStaleTemporaries(uint64_t before) const;

 private:
  [[nodiscard]] uint32_t RemoveEntry(const std::string& name, bool folder) const;
  int fd_ = -1;
  std::string host_;
};

}  // namespace bueng::platform
