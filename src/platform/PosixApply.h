// Gives a restored object what it was on Linux (platform::PosixMetadata): mode, owner, nanosecond
// times and extended attributes on an open descriptor, and the objects without data (symbolic
// links, FIFOs, device nodes, hard links) made beneath a folder descriptor, never following
// anything. A new object is made beside its name under a unique temporary name and renamed over
// it, as files are replaced, so a failure leaves what stood there.
//
// What may be given depends on who runs: the owner and group, set-user and set-group bits,
// "security.*", "trusted.*" and "system.posix_acl_*" attributes and device nodes only as root
// (without root the two set-id bits are dropped, never kept on a file that would then run as
// the restoring user). What could not be given is answered in the `missed` bits: the
// object stands either way.
#pragma once
#include <cstdint>
#include <string>

#include "platform/PlatformFile.h"
#include "platform/PosixMetadata.h"

namespace bueng::platform {

// What of the metadata could not be given (bits).
inline constexpr uint32_t kPosixMissedMode = 1;
inline constexpr uint32_t kPosixMissedOwner = 2;
inline constexpr uint32_t kPosixMissedTimes = 4;
inline constexpr uint32_t kPosixMissedXattrs = 8;

struct PosixApplyOptions {
  // Owner and group from the stored names when they resolve on this machine, else by number
  // (the default is by number).
  bool byName = false;
  // Whether the process may give files away (root); tests set it to see the other way.
  bool asRoot = false;
};

// Whether the process runs with an effective user id of 0.
bool RunningAsRoot();
// The options for this process: `asRoot` from RunningAsRoot().
PosixApplyOptions DefaultPosixApplyOptions(bool byName = false);

// Gives the open file or folder `fd` the owner (as root), the mode, the extended attributes and
// the access and modify times of `meta`, in that order (a change of owner clears set-id bits and
// capabilities, and the times come last so nothing changes them afterwards). Answers the missed
// bits.
uint32_t ApplyPosixMetadata(int fd, const PosixMetadata& meta, const PosixApplyOptions& options);

// Makes the object without data that `meta` describes (a symbolic link to meta.linkTarget, a
// FIFO, a character or block device) as `name` in the folder `dirFd`: beside it under a unique
// name, given its owner, mode and times, then renamed over `name` (with `replace`; without it a
// name that is taken answers 80 and is left as it is). The link's target is stored as it is and
// never resolved. A device without root and a socket: 50 (not supported), nothing made. Answers
// 0 or a Windows error code; `missed` tells what could not be given.
[[nodiscard]] uint32_t CreatePosixObject(int dirFd, const std::string& name,
                                         const PosixMetadata& meta, bool replace,
                                         const PosixApplyOptions& options, uint32_t& missed);

// Makes `name` in the folder `dirFd` another name of the file `fromName` in the folder
// `fromDirFd` (a hard link; the file itself, never a link at that name, is linked), beside it and
// renamed over it with `replace` (without it a taken name answers 80).
[[nodiscard]] uint32_t CreateHardLink(int fromDirFd, const std::string& fromName, int dirFd,
                                      const std::string& name, bool replace);

// Gives the copy `to` of the open file `from` (a medium copy) the access and modify times with
// nanoseconds and the extended attributes of `from` that may be given, and as root its owner
// and group. The copy's mode is the caller's (at most the source's bits). Answers the missed bits.
uint32_t CopyPosixMetadata(const File& from, File& to, const PosixApplyOptions& options);

}  // namespace bueng::platform
