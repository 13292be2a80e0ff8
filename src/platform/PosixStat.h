// Reading what a Linux file is beyond its bytes, for backups that keep Linux metadata: one entry
// of an open folder, never through a link. Extended attributes: the "user." namespace always;
// "security.", "system.posix_acl_access" and "system.posix_acl_default" only when the engine runs
// as root (effective uid 0), since only root may set them again. "user.DOSATTRIB" is the carrier
// of the engine's own attributes and is never copied into the record. Symbolic links, FIFOs,
// devices and sockets carry no user attributes on Linux: only files and folders are asked.
#pragma once
#include <cstdint>
#include <string>

#include "platform/PosixMetadata.h"

struct statx;

namespace bueng::platform {

// One entry's record and the link count of its inode (hard links: more than 1).
struct PosixEntry {
  PosixMetadata meta;
  uint32_t linkCount = 1;
  // The entry may hold "user.DOSATTRIB" (listed, or its attributes could not be listed): a walk
  // reads the engine's attribute bits only then.
  bool dosAttributes = true;
};

// Fills `entry` for `name` in the folder open as `dirfd` (a descriptor of a folder, never
// following `name` when it is a link). 0, or the Windows code of the failed status read (2: the
// entry vanished). Attributes that cannot be listed or read leave the list without them. `known`:
// the entry's status read already (without following it), so it is not read again.
[[nodiscard]] uint32_t ReadPosixEntry(int dirfd, const char* name, PosixEntry& entry,
                                      const struct ::statx* known = nullptr);
// The same for a host path (its last component is not followed).
[[nodiscard]] uint32_t ReadPosixEntry(const std::string& hostPath, PosixEntry& entry);

}  // namespace bueng::platform
