// How varnex reaches the engine: it loads libbueng.so with dlopen, as any host does, and keeps
// the interface object and the drive map.
#pragma once
#include <cstdint>
#include <string>

#include "bueng/bueng.h"

namespace varnex {

class Engine {
 public:
  // Loads the library named by BUENG_LIBRARY, else libbueng.so beside the program.
  bool Load(const char* argv0, std::string& error);
  ~Engine();

  BuEngInterface* api() const { return api_; }
  const BuEngInterfaceVtbl& ops() const { return *api_->vtbl; }
  uint32_t version() const;
  // The engine's message text of a code (without its leading letter).
  std::string Explain(uint32_t code) const;
  // Maps a drive in the engine; the mapping joins BUENG_DRIVES for whatever this process or
  // its children read from there.
  uint32_t SetDriveRoot(const std::u16string& root, const std::string& hostFolder) const;
  // The engine path of an absolute host path, and back, through the engine's drive map.
  uint32_t HostToEnginePath(const std::string& host, std::u16string& engine) const;
  uint32_t EngineToHostPath(const std::u16string& engine, std::string& host) const;

 private:
  void* lib_ = nullptr;
  BuEngInterface* api_ = nullptr;
  BuEngGetVersionFn getVersion_ = nullptr;
  BuEngSetDriveRootFn setDriveRoot_ = nullptr;
  BuEngHostToEnginePathFn hostToEngine_ = nullptr;
  BuEngEngineToHostPathFn engineToHost_ = nullptr;
};

// Converts between the host's UTF-8 and the engine's UTF-16.
std::u16string ToEngineText(const std::string& utf8);
std::string ToHostText(const char16_t* utf16);
// Parses "0x1F", "31" or "1f"-style hexadecimal with a 0x prefix; false when it is no number.
bool ParseCode(const std::string& text, uint32_t& code);
// Prints "varnex: <what>: <engine message>" for a failed code and returns exit status 1.
int Fail(const Engine& engine, const std::string& what, uint32_t code);

}  // namespace varnex
