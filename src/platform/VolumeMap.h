// The volume map: which host folder each drive letter (or UNC share) of an engine path stands for.
#pragma once
#include <cstdint>

namespace bueng::platform {

// Maps `root` (a drive letter "D", "D:" or "D:\", or a share "\\server\share") to the host folder
// `hostFolder` (UTF-8); a null or empty folder removes the mapping. Returns 0 or an error code
// (0x20000069 for a malformed root).
uint32_t SetDriveRoot(const char16_t* root, const char* hostFolder);

}  // namespace bueng::platform
