// The message of an error code: family letter, number, and text from the string tables.
#pragma once
#include <cstddef>
#include <cstdint>

namespace bueng {

// Writes the message of an HRESULT-form value ("A105: ...", "W2: ...", "H0-16389: ...",
// "U...: Undefined error code (0x...)") into buf, cut to capacity - 1 units and terminated.
void FormatCodeMessage(char16_t* buf, size_t capacity, uint32_t hresult);
// The same message cut at its first colon ("A105").
void CodeLabel(char16_t* buf, size_t capacity, uint32_t hresult);
// The help text of a code: always empty.
void CodeHelp(char16_t* buf, size_t capacity, uint32_t hresult);

}  // namespace bueng
