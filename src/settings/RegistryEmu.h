// The registry emulation: the engine's settings as typed registry values (key path and value
// name), held in one process-wide in-memory map instead of the system registry. Lookups ignore
// the letter case of key paths and value names. Nothing is loaded from or saved to disk.
//
// Sizes are in bytes. Used only under the engine lock: the map has no lock of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bueng {

inline constexpr uint32_t kRegString = 1;  // wide text stored with its terminator
inline constexpr uint32_t kRegBinary = 3;  // byte block
inline constexpr uint32_t kRegDword = 4;   // 32-bit value

// Key path + "/" + value name must stay under this many characters; longer keys are refused.
inline constexpr size_t kRegMaxKeyUnits = 520;

// A given buffer is first cleared for the given size. False when the value is missing or not a
// string, or when it is larger than a given buffer (the size is then left as it was). With a
// null buffer the call is a size query: true with *size set to the stored size.
bool RegReadString(const char16_t* keyPath, const char16_t* valueName, char16_t* buffer,
                   uint32_t* size);
// *value is set to 0 first; false when missing or not a DWORD.
bool RegReadDword(const char16_t* keyPath, const char16_t* valueName, uint32_t* value);
// As RegReadString for binary values.
bool RegReadBinary(const char16_t* keyPath, const char16_t* valueName, void* buffer,
                   uint32_t* size);
// When the value is missing or not a DWORD, stores `def` as a DWORD and returns it in *value;
// otherwise the stored value. Always true.
bool RegReadDwordDefault(const char16_t* keyPath, const char16_t* valueName, uint32_t* value,
                         uint32_t def);

// Writers replace an existing entry of any type or insert a new one. They are always true for the
// engine's own key paths; false only for a null argument or a key of kRegMaxKeyUnits or more.
bool RegWriteString(const char16_t* keyPath, const char16_t* valueName, const char16_t* text);
bool RegWriteDword(const char16_t* keyPath, const char16_t* valueName, uint32_t value);
bool RegWriteBinary(const char16_t* keyPath, const char16_t* valueName, const void* data,
                    uint32_t size);
// False when missing; otherwise removes the value.
bool RegDeleteValue(const char16_t* keyPath, const char16_t* valueName);

// Convenience reads into owned values (false when missing or of another type).
bool RegGetString(const char16_t* keyPath, const char16_t* valueName, std::u16string& out);
bool RegGetBinary(const char16_t* keyPath, const char16_t* valueName, std::string& out);

// One stored value as the enumeration shows it: key path and value name as last written.
struct RegValueView {
  std::u16string_view keyPath;
  std::u16string_view valueName;
  uint32_t type;
  const uint8_t* data;  // string: UTF-16 units with terminator; DWORD: 4 bytes little-endian
  uint32_t size;
};

// Visits every value whose key path equals `keyPath` or lies below it (ignoring case), in the
// map's order (folded key path, then value name). The visitor must not change the registry.
void RegEnumerate(std::u16string_view keyPath, const std::function<void(const RegValueView&)>& fn);

// Empties the map (the state at library load).
void RegClearAll();

}  // namespace bueng
