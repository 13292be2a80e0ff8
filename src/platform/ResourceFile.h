// Reading the engine's resource files (message texts of language libraries) from the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace bueng::platform {

// Reads the whole regular file at hostPath (UTF-8) into bytes. Returns 0, or the Windows error
// code of the failure (2 not found, 3 a folder of the path missing, ...; 5 for something that is
// not a regular file, 8 for a file larger than maxBytes); bytes are then empty.
[[nodiscard]] uint32_t ReadResourceFile(const std::string& hostPath, size_t maxBytes,
                                        std::string& bytes);

}  // namespace bueng::platform
