// A medium's identity: a small file in its root ("varnex-medium", 0600) that holds a random id,
// so that a medium keeps its data folder (its location) wherever it is mounted. A medium that
// held backups before it had an id also keeps the location of the path it had then, so that
// the history its sets have in that data folder is still found.
//
// The file is one of other people's ground: it is opened without following a link, only as a
// regular file of a few bytes, and every line must be as written here.
//
//   id 0123456789abcdef0123456789abcdef
//   path <the medium's engine path when it got its id>     (only for media backed up before)
#pragma once
#include <string>

namespace varnex {

inline constexpr char kMediumIdName[] = "varnex-medium";

struct MediumId {
  std::string id;    // 32 lowercase hexadecimal digits
  std::string path;  // the engine path (UTF-8) whose data folder the medium keeps; may be empty
};

enum class MediumIdState { kFound, kMissing, kBad };

// Reads the id file in the medium folder `root`. kBad, with `error`, for a link, a file of another
// kind, or contents other than the lines above.
MediumIdState ReadMediumId(const std::string& root, MediumId& medium, std::string& error);

// Gives the medium an id (a random one; `path` as given): the file is written beside its name
// under a unique name (created exclusively, never through a link, 0600), flushed, and takes the
// name only while none stands there; then the folder is flushed. When another run gave the
// medium its id first, that id is read instead. False, with `error`, when neither happened.
bool CreateMediumId(const std::string& root, const std::string& path, MediumId& medium,
                    std::string& error);

// The location of a medium with an id: its earlier path when it has one, else "medium-<id>".
std::string LocationOf(const MediumId& medium);

}  // namespace varnex
