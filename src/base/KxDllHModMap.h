// String tables ("modules" of the resource manager) and the cache of language libraries.
//
// A language library is a message resource file in the library folder: UTF-8 text, one message a
// line, "number<TAB>text" (docs/formats/message-resources.md). The cache loads each library once;
// a library that cannot be loaded is remembered as missing and not tried again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/CallContext.h"

namespace bueng {

// Message number -> text. A number that the table does not hold reads as an empty text.
class StringTable {
 public:
  virtual ~StringTable() = default;
  virtual std::u16string_view Find(uint16_t number) const = 0;
};

// A string table held in memory: loaded from a resource file, or built by a host or a test.
class MapStringTable final : public StringTable {
 public:
  MapStringTable() = default;
  MapStringTable(std::initializer_list<std::pair<const uint16_t, std::u16string>> entries)
      : texts_(entries) {}
  std::u16string_view Find(uint16_t number) const override;
  void Set(uint16_t number, std::u16string text) { texts_[number] = std::move(text); }
  bool Contains(uint16_t number) const { return texts_.count(number) != 0; }
  size_t size() const { return texts_.size(); }

 private:
  std::unordered_map<uint16_t, std::u16string> texts_;
};

// Limits of a message resource file.
inline constexpr size_t kMaxResourceFileBytes = 4u << 20;
inline constexpr size_t kMaxResourceTextUnits = 4097;

// Parses the bytes of a message resource file into `table`. A malformed file (bad UTF-8, a line
// that is not a number, a tab and a text, a number above 65535 or given twice, an unknown escape,
// a text longer than 4097 units) records ERROR_INVALID_DATA (13) with the line number as first
// text and leaves `table` empty.
[[nodiscard]] uint32_t ParseMessageResource(CallContext& ctx, std::string_view bytes,
                                            MapStringTable& table);

// The file name that stands for a library name of the registration table: the name with a final
// ".dll" (any case) replaced by ".msg" ("kxr_DeDe.dll" -> "kxr_DeDe.msg"). Empty for a name that
// is not a plain file name (empty, or holding '/', '\' or a NUL).
std::string ResourceFileName(std::u16string_view libraryName);

// The cache from library name to its loaded table.
class LibraryCache {
 public:
  // The table of library `name`, loading "<folder>/<file name>" on first use (without a folder
  // nothing is loaded). Null when the library is missing; `error` then receives the Windows error
  // of the failed load, otherwise 0.
  const StringTable* Get(const std::u16string& name, const std::string& folder, uint32_t& error);
  // Forgets every library (loaded or missing).
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    std::unique_ptr<MapStringTable> table;  // null: missing
    uint32_t error = 0;
  };
  std::map<std::u16string, Entry> entries_;
};

}  // namespace bueng
