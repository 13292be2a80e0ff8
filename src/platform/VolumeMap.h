// The volume map: which host folder each drive letter (or UNC share) of an engine path stands for,
// and the one place where engine paths ("C:\a\b", "\\?\C:\a", "\\server\share\x",
// "\\?\UNC\server\share\x") become host paths and back.
//
// The map is filled at first use from the environment variable BUENG_DRIVES ("C=/;D=/srv/data;
// \\server\share=/mnt/share") and changed by SetDriveRoot. An unmapped drive behaves as a missing
// drive: translation answers ERROR_PATH_NOT_FOUND (3).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng::platform {

// True for the ASCII letters that name drives ("a" to "z", "A" to "Z").
constexpr bool IsDriveLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The upper-case form of a drive letter; any other unit is returned as it is.
constexpr char16_t UpperDriveLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// Maps `root` (a drive letter "D", "D:" or "D:\", or a share "\\server\share") to the host folder
// `hostFolder` (UTF-8); a null or empty folder removes the mapping. Returns 0 or an error code
// (0x20000069 for a malformed root or a folder that is not an absolute path).
[[nodiscard]] uint32_t SetDriveRoot(const char16_t* root, const char* hostFolder);

// Applies a list of mappings in the form of BUENG_DRIVES: "C=/;D=/srv/data;\\server\share=/x"
// (an empty folder removes a mapping). Malformed items are skipped; answers how many were applied.
[[nodiscard]] uint32_t SetDriveRoots(const char* driveList);

// Resolves an engine path into its full form without a long-path prefix ("C:\a\b",
// "\\server\share\a"): "/" reads as "\", repeated separators and "." go, ".." removes the
// component before it but never climbs above the drive or share root, a trailing separator is
// kept. A relative path is resolved against the current folder of the process (which must lie on a
// mapped volume). Purely textual otherwise: nothing needs to exist. Returns 0 or a Windows error
// (123 for an empty or malformed path, 3 when a relative path has no current folder to go by).
[[nodiscard]] uint32_t FullPathName(std::u16string_view path, std::u16string& full);

// Translates an engine path (resolved as by FullPathName) into the host path, UTF-8, without a
// trailing slash. Returns 0, 3 (the drive or share is not mapped), 161 (a share path without a
// share name), 123 (malformed) or 1113 (a name holds an unpaired surrogate).
[[nodiscard]] uint32_t EngineToHost(std::u16string_view path, std::string& host);

// Translates an absolute host path into an engine path through the mapped root that is the longest
// prefix of it ("." and ".." are resolved textually first). Returns 0, 3 (under no mapped root),
// 123 (relative, or a name holds a backslash) or 1113 (not valid UTF-8).
[[nodiscard]] uint32_t HostToEngine(std::string_view host, std::u16string& engine);

// The host folder of a drive letter (either case); false when the drive is not mapped.
bool GetDriveRoot(char16_t drive, std::string& hostFolder);

// Bit n set when drive 'A' + n is mapped.
[[nodiscard]] uint32_t GetMappedDriveMask();

// The host folder of the volume (drive or share) that an engine path lies on. Same codes as
// EngineToHost.
[[nodiscard]] uint32_t GetVolumeHostRoot(std::u16string_view path, std::string& hostRoot);

}  // namespace bueng::platform
