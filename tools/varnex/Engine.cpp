#include "Engine.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Utf.h"

namespace varnex {

bool Engine::Load(const char* argv0, std::string& error) {
  std::string path;
  if (const char* named = std::getenv("BUENG_LIBRARY"); named && *named) {
    path = named;
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    // Beside the program (a build folder), then in ../lib (an installed prefix), then wherever
    // the dynamic loader finds it.
    std::string dir(argv0 ? argv0 : "");
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    for (const std::string& candidate :
         {dir + "/libbueng.so", dir + "/../lib/libbueng.so", std::string("libbueng.so")}) {
      path = candidate;
      if ((lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    }
  }
  if (!lib_) {
    error = std::string("cannot load the engine: ") + dlerror();
    return false;
  }
  getVersion_ = reinterpret_cast<BuEngGetVersionFn>(dlsym(lib_, "BuEngGetVersion"));
  auto getInterface = reinterpret_cast<BuEngGetInterfaceFn>(dlsym(lib_, "BuEngGetInterface"));
  setDriveRoot_ = reinterpret_cast<BuEngSetDriveRootFn>(dlsym(lib_, "BuEngSetDriveRoot"));
  hostToEngine_ = reinterpret_cast<BuEngHostToEnginePathFn>(dlsym(lib_, "BuEngHostToEnginePath"));
  engineToHost_ = reinterpret_cast<BuEngEngineToHostPathFn>(dlsym(lib_, "BuEngEngineToHostPath"));
  if (!getVersion_ || !getInterface || !setDriveRoot_ || !hostToEngine_ || !engineToHost_ ||
      getInterface(&api_) != 0 || !api_) {
    error = "the library at " + path + " is not a bueng engine";
    return false;
  }
  // Drive C is the host's root folder unless the environment maps the drives itself.
  const char* drives = std::getenv("BUENG_DRIVES");
  if (!drives || !*drives) SetDriveRoot(u"C", "/");
  return true;
}

Engine::~Engine() {
  if (lib_) dlclose(lib_);
}

uint32_t Engine::version() const {
  uint32_t v = 0;
  getVersion_(&v);
  return v;
}

std::string Engine::Explain(uint32_t code) const {
  char16_t text[1024];
  uint32_t needed = 0;
  ops().GetErrorText(api_, code, text, 1024, &needed);
  std::string out = ToHostText(text);
  // The engine's texts begin with the letter L before the code's label.
  if (!out.empty() && out[0] == 'L') out.erase(0, 1);
  return out;
}

uint32_t Engine::SetDriveRoot(const std::u16string& root, const std::string& hostFolder) const {
  if (const uint32_t rc = setDriveRoot_(root.c_str(), hostFolder.c_str())) return rc;
  // Later items of the list win, so appending keeps the environment in step with the engine.
  std::string list;
  if (const char* drives = std::getenv("BUENG_DRIVES"); drives && *drives)
    list = std::string(drives) + ";";
  list += ToHostText(root.c_str()) + "=" + hostFolder;
  setenv("BUENG_DRIVES", list.c_str(), 1);
  return 0;
}

uint32_t Engine::HostToEnginePath(const std::string& host, std::u16string& engine) const {
  char16_t buffer[BUENG_MAX_PATH];
  uint32_t needed = 0;
  uint32_t rc = hostToEngine_(host.c_str(), buffer, BUENG_MAX_PATH, &needed);
  if (rc == BUENG_E_BUFFER_TOO_SMALL) {
    std::u16string big(needed, u'\0');
    rc = hostToEngine_(host.c_str(), big.data(), needed, &needed);
    if (rc == 0) engine.assign(big.c_str());
    return rc;
  }
  if (rc == 0) engine = buffer;
  return rc;
}

uint32_t Engine::EngineToHostPath(const std::u16string& engine, std::string& host) const {
  uint32_t needed = 0;
  char buffer[1024];
  uint32_t rc = engineToHost_(engine.c_str(), buffer, sizeof buffer, &needed);
  if (rc == BUENG_E_BUFFER_TOO_SMALL) {
    std::string big(needed, '\0');
    rc = engineToHost_(engine.c_str(), big.data(), needed, &needed);
    if (rc == 0) host.assign(big.c_str());
    return rc;
  }
  if (rc == 0) host = buffer;
  return rc;
}

std::u16string ToEngineText(const std::string& utf8) {
  return bueng::Utf8ToUtf16(utf8);
}

std::string ToHostText(const char16_t* utf16) {
  return utf16 ? bueng::Utf16ToUtf8(utf16) : std::string();
}

bool ParseCode(const std::string& text, uint32_t& code) {
  if (text.empty()) return false;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (*end != 0 || v > 0xFFFFFFFFull || text[0] == '-') return false;
  code = static_cast<uint32_t>(v);
  return true;
}

int Fail(const Engine& engine, const std::string& what, uint32_t code) {
  std::fprintf(stderr, "varnex: %s: %s\n", what.c_str(), engine.Explain(code).c_str());
  return 1;
}

}  // namespace varnex
