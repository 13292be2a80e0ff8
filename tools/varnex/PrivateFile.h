// Small files varnex keeps for itself (the drive map in the base folder, a medium's id): written
// beside their name under a unique temporary name (created exclusively, 0600, never through a
// link), flushed, and only then given their name, so that the name holds the old or the new
// contents whole, never a part.
#pragma once
#include <string>
#include <string_view>

namespace varnex {

// Writes `bytes` to `folder`/`name`: over the file there with `replace`, else only while no file
// stands there (EEXIST when one does, the file left as it was). 0, or the errno of the step that
// failed with `failed` the path it concerns. The folder is not flushed (SyncFolder).
int WritePrivateFile(const std::string& folder, const std::string& name, std::string_view bytes,
                     bool replace, std::string& failed);

// Flushes the folder, so that a name given in it survives a crash; 0 or the errno.
int SyncFolder(const std::string& folder);

}  // namespace varnex
