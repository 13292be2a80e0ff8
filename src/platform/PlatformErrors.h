// The one table from errno values to the Windows error codes that the engine records.
#pragma once
#include <cstdint>
#include <string>

namespace bueng::platform {

// What the failing call was doing: it decides between the two "exists" codes.
enum class ErrnoUse {
  kFile,    // opening or creating a file: EEXIST is ERROR_FILE_EXISTS (80)
  kFolder,  // creating a folder, moving onto a name: EEXIST is ERROR_ALREADY_EXISTS (183)
};

// The Windows error for an errno value (0 for 0; ERROR_GEN_FAILURE for values the table lacks).
[[nodiscard]] uint32_t WinErrorFromErrno(int err, ErrnoUse use = ErrnoUse::kFile);

// As WinErrorFromErrno, but a missing entry (ENOENT) whose parent folder is missing too becomes
// ERROR_PATH_NOT_FOUND (3) instead of ERROR_FILE_NOT_FOUND (2). `hostPath` is the path that failed.
[[nodiscard]] uint32_t WinErrorForPath(int err, const std::string& hostPath,
                                       ErrnoUse use = ErrnoUse::kFile);

}  // namespace bueng::platform
