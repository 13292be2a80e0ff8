// How varnex reaches the engine: it loads libbueng.so with dlopen, as any host does, and keeps
// the interface object and the drive map.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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
  // Maps a drive in the engine.
  uint32_t SetDriveRoot(const std::u16string& root, const std::string& hostFolder) const;
  // Warns of the items of BUENG_DRIVES that map nothing (the engine leaves them out silently).
  // Runs before any --drive option is applied: it maps the listed drives once more.
  void CheckDriveList() const;
  // The engine path of an absolute host path, and back, through the engine's drive map.
  uint32_t HostToEnginePath(const std::string& host, std::u16string& engine) const;
  uint32_t EngineToHostPath(const std::u16string& engine, std::string& host) const;
  // Whether the list file selects `path`, and the rule (-1 for none) or built-in exclusion
  // (a BUENG_BUILTIN_ value, 0 for none) that decided it.
  uint32_t ExplainSelection(const std::u16string& listFile, const std::u16string& path,
                            bool& selected, int32_t& ruleIndex, uint32_t& builtIn) const;
  // Whether the catalog file at `path` is sound (its seal and header): 0, or what is wrong.
  uint32_t VerifyCatalog(const std::u16string& path) const;
  // Sets one of the engine's named settings (BuEngSetEngineValue, BuEngSetEngineText): 0, or the
  // engine's code (BUENG_E_NOT_AVAILABLE from an engine without the export).
  uint32_t SetEngineValue(const char16_t* name, uint32_t value) const;
  uint32_t SetEngineText(const char16_t* name, const std::string& text) const;
  // The Linux metadata among an entry's variables; false when they hold none.
  bool ReadPosixMetadata(const uint8_t* variables, uint32_t length, BuEngPosixMetadata& out) const;

 private:
  void* lib_ = nullptr;
  BuEngInterface* api_ = nullptr;
  BuEngGetVersionFn getVersion_ = nullptr;
  BuEngSetDriveRootFn setDriveRoot_ = nullptr;
  BuEngHostToEnginePathFn hostToEngine_ = nullptr;
  BuEngEngineToHostPathFn engineToHost_ = nullptr;
  BuEngExplainSelectionFn explainSelection_ = nullptr;
  BuEngVerifyCatalogFn verifyCatalog_ = nullptr;
  BuEngReadPosixMetadataFn readPosixMetadata_ = nullptr;  // absent from older engines
  BuEngSetEngineValueFn setEngineValue_ = nullptr;        // absent from older engines
  BuEngSetEngineTextFn setEngineText_ = nullptr;          // absent from older engines
};

// Converts between the host's UTF-8 and the engine's UTF-16; what cannot be converted becomes
// U+FFFD, and the strict forms then answer false.
bool ToEngineTextStrict(const std::string& utf8, std::u16string& out);
bool ToHostTextStrict(std::u16string_view utf16, std::string& out);
std::u16string ToEngineText(const std::string& utf8);
std::string ToHostText(const char16_t* utf16);
// Parses "0x1F", "31" or "1f"-style hexadecimal with a 0x prefix; false when it is no number.
bool ParseCode(const std::string& text, uint32_t& code);
// Prints "varnex: <what>: <engine message>" for a failed code and returns exit status 1.
int Fail(const Engine& engine, const std::string& what, uint32_t code);

}  // namespace varnex
