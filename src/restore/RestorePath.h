// The one gate for the paths a restore writes to. Paths come from return files, servers and
// hosts and are untrusted: an absolute target is "X:\..." or "\\server\share\..." (after a
// "\\?\" or "\\?\UNC\" prefix is taken off); a part joined below a destination folder is a plain
// relative path: no empty, "." or ".." component, no NUL, not beginning as a drive does ("C:",
// "C:x"), and '/' separates as '\' does. Any other ':' is an ordinary character of a name: every
// target is a Linux folder, the backup takes such names as they are, and a restore brings them
// back. A target below a destination folder resolves beneath that folder on disk even where a
// component is a symbolic link; a target at its own place follows only links of the restoring
// user or of root (platform::Replacement::BeginBelow does the resolving).
#pragma once
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"

namespace bueng {

class CallContext;

// The path without a "\\?\" prefix; "\\?\UNC\server\share" becomes "\\server\share".
std::u16string StripLongPathPrefix(std::u16string_view path);

// Whether `part` may be joined below a folder (see above); an empty part may not.
bool IsPlainRelativePath(std::u16string_view part);

// Whether `path` is an absolute target: a drive or share root followed by a plain relative
// path (with `rootAllowed`, the root alone too, with or without its backslash).
bool IsAbsoluteTarget(std::u16string_view path, bool rootAllowed);

// Where a restored file is written on the host: a relative path below a root folder.
struct RestoreTarget {
  std::string hostRoot;  // UTF-8, no trailing slash (but "/" itself)
  std::string relative;  // '/'-separated plain names
  platform::Resolve resolve = platform::Resolve::kBeneath;
};

// A file `part` below the destination folder `folder`: both checked, resolved beneath the folder.
// A refused path: 123 (ERROR_INVALID_NAME) with folder and part as texts; the volume map's codes.
[[nodiscard]] uint32_t TargetBelow(CallContext& ctx, std::u16string_view folder,
                                   std::u16string_view part, RestoreTarget& target);
// A file at the absolute path `path` (its original place): below its volume's root, folders
// followed as they are laid out, but a symbolic link only when it belongs to the restoring user
// or to root (another user's link makes the file fail with 5 when it is written). A refused
// path: 123 with the path; the volume map's codes.
[[nodiscard]] uint32_t TargetAt(CallContext& ctx, std::u16string_view path, RestoreTarget& target);

}  // namespace bueng
