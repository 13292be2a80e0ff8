// The engine's own string table (English, compiled in) and the list of engine codes that the
// interface hands to the host.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "base/KxDllHModMap.h"

namespace bueng {

// An inclusive range of engine codes.
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

// The engine codes of the 0x2000xxxx family that the engine records and lists for the host
// (763 codes in 65 ranges, ascending).
std::span<const CodeRange> ListedEngineCodeRanges();
bool IsListedEngineCode(uint32_t code);

// The message number of an engine code: 20000 plus its low 16 bits, modulo 65536.
inline uint16_t EngineMessageNumber(uint32_t code) {
  return static_cast<uint16_t>(20000u + (code & 0xFFFFu));
}

// The English text of message `number` in the engine's own table; empty when it holds none.
// Texts of engine codes may hold the insertion markers "%1" to "%4" (the context's texts).
std::u16string_view EngineMessageText(uint16_t number);

// The same table as the engine's own module for the resource manager.
const StringTable& EngineStringTable();

}  // namespace bueng
