// The drives varnex remembers in its base folder, so that a path has the same engine path in
// every run: the mappings --drive gave and those varnex made for file systems of named paths.
// They live in "varnex-drives" (one LETTER=FOLDER a line, 0600, replaced atomically) and are
// applied before the --drive options of a run, which take precedence and are remembered in turn.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "Cli.h"
#include "Engine.h"

namespace varnex {

// A drive letter (or share) and its host folder.
using DriveMapping = std::pair<std::string, std::string>;

// Maps the drives remembered in `base` in the engine. A mapping whose folder is gone is left
// out with a warning (unless `quiet`).
void ApplyRememberedDrives(const Engine& engine, const std::string& base, bool quiet);

// Adds `mappings` to those remembered in `base` (replacing the same letter and the same folder);
// the base folder is created private when missing. False after printing why.
bool RememberDrives(const std::string& base, const std::vector<DriveMapping>& mappings);

// A drive is one file system: when the existing host path `path` lies on another file system
// than the root folder of its drive, that file system's mount point is
// mapped as a drive of its own under the first free letter from D to Z and remembered in `base`.
// False after printing why (no free letter, the map cannot be written).
bool MapFileSystemOf(const Engine& engine, const std::string& base, const std::string& path,
                     const std::string& command);

}  // namespace varnex
