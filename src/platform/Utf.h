// UTF-8 <-> UTF-16 conversion. Invalid input becomes U+FFFD; nothing here can fail.
#pragma once
#include <string>
#include <string_view>

namespace bueng {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Strict forms: false when the input is not valid UTF-8 / UTF-16 (the output is then unspecified).
bool Utf8ToUtf16Strict(std::string_view utf8, std::u16string& out);
bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string& out);

// Length of a terminated UTF-16 text, reading at most `limit` units (limit when no terminator).
size_t WLen(const char16_t* text, size_t limit = SIZE_MAX);

}  // namespace bueng
