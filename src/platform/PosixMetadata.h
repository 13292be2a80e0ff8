// What a Linux file is beyond its bytes and its Windows-style attributes: its kind, mode, owner,
// nanosecond times, extended attributes, link target and hard-link identity. Read from the file
// system when a backup keeps Linux metadata, stored in a catalog entry, applied by restores.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bueng::platform {

// The kind of object an entry was on disk (independent of the host's S_IF* values).
enum class PosixKind : uint8_t {
  kRegular = 1,
  kFolder = 2,
  kSymlink = 3,
  kFifo = 4,
  kCharDevice = 5,
  kBlockDevice = 6,
  kSocket = 7,
};

struct PosixTime {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  uint32_t nanoseconds = 0;  // 0..999999999
  bool operator==(const PosixTime&) const = default;
};

struct PosixXattr {
  std::string name;  // with its namespace, e.g. "user.comment"
  std::vector<uint8_t> value;
  bool operator==(const PosixXattr&) const = default;
};

struct PosixMetadata {
  PosixKind kind = PosixKind::kRegular;
  uint32_t mode = 0;  // the 12 permission bits (suid, sgid, sticky, rwx x3)
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string userName;   // for display and name-based restores; empty when unknown
  std::string groupName;  // likewise
  PosixTime accessTime;
  PosixTime modifyTime;
  uint64_t device = 0;     // character and block devices: the device number (major/minor)
  std::string linkTarget;  // symbolic links: the target as stored, never resolved
  // Files sharing an inode within one backup share a nonzero group number (the entry number of
  // the first of them in the catalog); 0: not hard-linked, or the only link in the backup.
  uint64_t linkGroup = 0;
  std::vector<PosixXattr> xattrs;  // sorted by name
  bool operator==(const PosixMetadata&) const = default;
};

}  // namespace bueng::platform
