// The name a file has on disk when the engine could not express it: a name holding '\' (the
// engine's separator) or bytes that are no UTF-8 (which the engine holds as U+FFFD) comes back
// from the engine in a form that names another path, or none.
#pragma once
#include <string>

namespace varnex {

// The host path as it lies on disk for `host`, the engine's form of a path: components the
// engine split at a '\' inside a name are joined again, and a component with U+FFFD is matched
// to the one name of its folder that is no valid UTF-8 and reads so. `host` itself when it
// exists or no such reading is found.
std::string PathOnDisk(const std::string& host);

}  // namespace varnex
