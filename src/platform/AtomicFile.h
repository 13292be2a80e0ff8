// Whole-file reads and atomic whole-file rewrites of small settings files (profile and registry
// files), on host paths (UTF-8). A rewrite writes a temporary file in the target's folder, flushes
// it to the device and renames it over the target, so that the target holds either its old or its
// new contents, never a mixture, whatever fails or crashes on the way. Every call answers 0 or a
// Windows error code; the fault seams of the layer (Faults.h) apply to its opens, writes and
// renames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bueng::platform {

// Reads the whole regular file. Missing: 2 (3 when a folder of the path is missing); not a
// regular file: 5; larger than maxBytes: 8.
uint32_t ReadWholeFile(const std::string& hostPath, size_t maxBytes, std::string& bytes);

// Replaces the file's contents by `bytes`. With `ownerOnly` the file ends with mode 0600 (and the
// temporary file has it before any byte is written); otherwise an existing file keeps its mode
// and a new one gets 0666 less the umask. On failure the temporary file is removed and the target
// is unchanged. Another rewrite of the same file in progress: 32.
uint32_t ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes, bool ownerOnly);

// Creates the missing folders leading to the file (mode 0700 with `ownerOnly`, else 0777 less the
// umask).
uint32_t CreateParentFolders(const std::string& hostPath, bool ownerOnly);

}  // namespace bueng::platform
