// The locale-independent case fold used to match registry keys and profile names: the simple
// lower-case mapping of one UTF-16 unit (Basic Latin, Latin-1, Latin Extended-A, Greek, Cyrillic).
#pragma once
#include <string>
#include <string_view>

namespace bueng {

constexpr char16_t FoldNameUnit(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs capital and small letters as even/odd, except in 0x139..0x148 and
    // 0x179..0x17E where the capital is odd.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    const bool oddCapital = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddCapital ? (c & 1) != 0 : (c & 1) == 0) return static_cast<char16_t>(c + 1);
  }
  return c;
}

inline std::u16string FoldName(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldNameUnit(c);
  return out;
}

inline bool NameEqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldNameUnit(a[i]) != FoldNameUnit(b[i])) return false;
  return true;
}

}  // namespace bueng
