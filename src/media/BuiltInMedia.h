// The built-in local-media handler. Below the media root each file is kept under "Drive_" + its
// drive letter + its folder and name (C:\Users\a\notes.txt as <root>\Drive_C\Users\a\notes.txt);
// every backup replaces the previous copy, so the medium holds one version of each file, and the
// newest catalog lies in the root as "backup.vdb".
// RemoveFile removes a folder (a path ending in a backslash, or one found to be a folder) only
// when it is empty; a folder that still holds something, or that is gone, is no failure.
//
// Copies are written beside their final name and renamed into place, so a failed or interrupted
// copy never leaves a shortened file under the final name; a copy that replaces an older one is on
// the device before it takes the name, new copies are flushed with the whole medium before the
// catalog copy is written, and the catalog copy itself is flushed before it takes its name.
// Sources at or below the media root, the data folder or the base folder are refused (the medium
// is never copied into itself). On a medium that folds the case of names, a second name in a
// folder that differs from a copied one only in case is refused instead of overwriting it.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "media/LocalMedia.h"
#include "platform/PlatformFile.h"

namespace bueng {

// The medium's name for an engine path: "Drive_" + drive letter + folder + name. A path without a
// drive letter: E_FAIL (0x80004005).
[[nodiscard]] uint32_t MediaPathFor(std::u16string_view path, std::u16string& mediaPath);

// Opens the medium's copy of the file at the engine path `path` for reading, beneath the media
// root: a symbolic link or special file in its place, or a folder link on the way, is refused (5),
// never followed. Missing: 2, or 3 when a folder of the copy is.
[[nodiscard]] uint32_t OpenMediumCopy(std::u16string_view mediaRoot, std::u16string_view path,
                                      platform::File& copy);

// A built-in handler for one session (it keeps what BeginBackup learnt about the medium).
std::unique_ptr<LocalMediaHandler> MakeBuiltInMediaHandler();

}  // namespace bueng
