#include "DiskName.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "Engine.h"

namespace varnex {
namespace {

[[maybe_unused]] static constexpr const char kModule[] = "DiskName";

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The name in `folder` that is no valid UTF-8 and reads as `engineForm` with each malformed
// sequence as U+FFFD; "" when there is none or more than one.
std::string MalformedNameIn(const std::string& folder, const std::string& engineForm) {
  std::error_code ec;
  std::string found;
  for (const auto& e : fs::directory_iterator(folder.empty() ? "/" : folder, ec)) {
    const std::string name = e.path().filename().string();
    std::u16string engine;
    if (ToEngineTextStrict(name, engine)) continue;
    if (ToHostText(engine.c_str()) != engineForm) continue;
    if (!found.empty()) return {};
    found = name;
  }
  return found;
}

}  // namespace

std::string PathOnDisk(const std::string& host) {
  if (host.empty() || host[0] != '/' || Exists(host)) return host;
  std::vector<std::string> parts;
  for (size_t at = 1; at <= host.size();) {
    const size_t slash = std::min(host.find('/', at), host.size());
    parts.push_back(host.substr(at, slash - at));
    at = slash + 1;
  }
  std::string path;
  for (size_t i = 0; i < parts.size();) {
    // The longest run of components from i that is one name on disk, joined by '\'.
    bool matched = false;
    for (size_t j = parts.size(); j > i && !matched; --j) {
      std::string name = parts[i];
      for (size_t k = i + 1; k < j; ++k) name += "\\" + parts[k];
      std::string candidate = path + "/" + name;
      if (!Exists(candidate)) {
        const std::string disk = MalformedNameIn(path, name);
        if (disk.empty()) continue;
        candidate = path + "/" + disk;
      }
      path = candidate;
      i = j;
      matched = true;
    }
    if (!matched) return host;
  }
  return path;
}

}  // namespace varnex
